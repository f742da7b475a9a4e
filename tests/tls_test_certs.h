// Certificates made at run time with the OpenSSL API, for the TLS tests and
// benchmarks: a CA, server and client certificates it signs, an unrelated
// second CA with its own server and client, and an expired server
// certificate. Files go into a private temporary directory.
#ifndef KIVO_TESTS_TLS_TEST_CERTS_H_
#define KIVO_TESTS_TLS_TEST_CERTS_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kivo_test {

// Two bare OpenSSL pointers without a destructor. Copies share the same objects, so exactly one
// holder may free them.
struct KeyPair {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
};

inline void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  // No configuration database is given, so an extension value must be complete in its own text.
  // The next call names issuer and subject, which values such as "hash" are worked out from.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // The certificate takes a copy, appended at the end because of -1, so the local extension is
  // freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null), valid
// from `from_s` to `to_s` seconds relative to now.
inline KeyPair make_cert(const char *cn, const KeyPair *issuer, bool is_ca, const char *san,
                         long from_s = -3600, long to_s = 86400L * 30) {
  static long serial = 1;
  KeyPair kp;
  kp.key = EVP_EC_gen("P-256");
  kp.cert = X509_new();
  // The field counts from zero: 2 stands for version 3, the one that allows extensions.
  X509_set_version(kp.cert, 2);
  // The process number keeps serials of parallel runs apart. In process 4321 the first certificate
  // gets 4321001, the next 4321002.
  ASN1_INTEGER_set(X509_get_serialNumber(kp.cert), serial++ + (long)getpid() * 1000);
  X509_gmtime_adj(X509_getm_notBefore(kp.cert), from_s);
  X509_gmtime_adj(X509_getm_notAfter(kp.cert), to_s);
  X509_set_pubkey(kp.cert, kp.key);
  X509_NAME *name = X509_get_subject_name(kp.cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)"kivo test", -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509 *issuer_cert = issuer != nullptr ? issuer->cert : kp.cert;
  X509_set_issuer_name(kp.cert, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    add_ext(kp.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(kp.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(kp.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    // Both uses are allowed, so a certificate may stand at either end of a connection.
    add_ext(kp.cert, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // The identifier is a hash of the public key, which therefore had to be set earlier.
  add_ext(kp.cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (san != nullptr) add_ext(kp.cert, issuer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields above; a later change would
  // make it invalid.
  X509_sign(kp.cert, issuer != nullptr ? issuer->key : kp.key, EVP_sha256());
  return kp;
}

inline void write_pem(const std::string &path, const KeyPair &kp, bool key) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  // The null cipher writes the private key unencrypted, so a reader needs no password.
  if (key)
    PEM_write_PrivateKey(f, kp.key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_X509(f, kp.cert);
  fclose(f);
}

// The whole set, written as NAME.crt / NAME.key into a fresh directory.
class TestCerts {
 public:
  TestCerts() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kivo_certs_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const char *san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    // Both CA pairs stay alive until the last certificate is signed and are freed at the end; save
    // frees the others as it goes.
    KeyPair ca = make_cert("kivo test CA", nullptr, true, nullptr);
    KeyPair other = make_cert("unrelated CA", nullptr, true, nullptr);
    write("ca", ca);
    write("other_ca", other);
    save("server", make_cert("localhost", &ca, false, san));
    save("client", make_cert("client", &ca, false, "DNS:client"));
    save("other_server", make_cert("localhost", &other, false, san));
    save("other_client", make_cert("client", &other, false, "DNS:client"));
    // Valid from ten days ago until one day ago, with the right CA and name, so only the dates can
    // cause a refusal.
    save("expired", make_cert("localhost", &ca, false, san, -86400L * 10, -86400L));
    save("wrong_name", make_cert("elsewhere", &ca, false, "DNS:elsewhere.example"));
    free_pair(ca);
    free_pair(other);
  }
  ~TestCerts() {
    std::error_code ec;
    // The form with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // hands out its paths.
  TestCerts(const TestCerts &) = delete;
  TestCerts &operator=(const TestCerts &) = delete;
  std::string crt(const std::string &name) const { return dir_ + "/" + name + ".crt"; }
  std::string key(const std::string &name) const { return dir_ + "/" + name + ".key"; }

 private:
  static void free_pair(KeyPair &kp) {
    X509_free(kp.cert);
    EVP_PKEY_free(kp.key);
  }
  void write(const std::string &name, const KeyPair &kp) {
    write_pem(crt(name), kp, false);
    write_pem(key(name), kp, true);
  }
  // Writes the pair and frees it. The copy shares its pointers with the caller's, so this must not
  // be given a CA that still has to sign.
  void save(const std::string &name, KeyPair kp) {
    write(name, kp);
    free_pair(kp);
  }
  std::string dir_;
};

}  // namespace kivo_test

#endif  // KIVO_TESTS_TLS_TEST_CERTS_H_
