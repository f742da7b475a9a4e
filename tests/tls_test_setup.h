// The set-up of the tests that run over the TLS library built beside this
// one: the library started with it, the certificates made at run time, and
// TLS records with their texts kept alive. Test programs that include it
// define KIVO_TLSU_DIR, the directory of the built TLS library.
#ifndef KIVO_TESTS_TLS_TEST_SETUP_H_
#define KIVO_TESTS_TLS_TEST_SETUP_H_

#include <dlfcn.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_tlsu_interface.h"
#include "tls_test_certs.h"

namespace kivo_test {

// Points the loader at the built TLS library: once loaded by path, the bare
// name the library asks for resolves to it.
inline bool init_with_built_tls() {
  dlopen(KIVO_TLSU_DIR "/libTlsUtil.so", RTLD_NOW | RTLD_GLOBAL);
  return kivo_init();
}

// The library started for the whole test program.
class BuiltTlsEnvironment : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(init_with_built_tls()); }
  void TearDown() override { kivo_uninit(); }
};

// One set of certificates for the whole test program.
inline const TestCerts &certs() {
  static TestCerts c;
  return c;
}

// A TLS record with its texts kept alive.
struct Secret {
  std::string cert, key, ca, name;
  tlsu_secret_t s{};
  const void *get() {
    s.cert_file = cert.empty() ? nullptr : cert.c_str();
    s.key_file = key.empty() ? nullptr : key.c_str();
    s.ca_file = ca.empty() ? nullptr : ca.c_str();
    s.peer_name = name.empty() ? nullptr : name.c_str();
    return &s;
  }
};

// A server's record: certificate `who`, and the CA its clients must show a
// certificate of when `require_client`.
inline Secret server_secret(const std::string &who = "server", bool require_client = false) {
  Secret s;
  s.cert = certs().crt(who);
  s.key = certs().key(who);
  if (require_client) s.ca = certs().crt("ca");
  return s;
}

// A client's record: the CA it trusts, the name it expects, and its own
// certificate `who` (none when empty).
inline Secret client_secret(const std::string &ca = "ca", const std::string &name = "localhost",
                            const std::string &who = "") {
  Secret s;
  s.ca = certs().crt(ca);
  s.name = name;
  if (!who.empty()) {
    s.cert = certs().crt(who);
    s.key = certs().key(who);
  }
  return s;
}

// A server on 127.0.0.1 (port 0, at most 4 connections) that keeps the
// connection it accepts in *incoming.
inline kivo_conn_t *server_keeping_incoming(const void *secret, uint32_t timeout_ms,
                                            std::atomic<kivo_conn_t *> *incoming) {
  return kivo_conn_server_create(
      secret, "127.0.0.1", "0", timeout_ms, 4,
      [](kivo_conn_t *conn, void *p) {
        static_cast<std::atomic<kivo_conn_t *> *>(p)->store(conn);
        return 0;
      },
      nullptr, incoming);
}

}  // namespace kivo_test

#endif  // KIVO_TESTS_TLS_TEST_SETUP_H_
