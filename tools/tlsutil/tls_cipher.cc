// Authenticated encryption of stored items: AES-256-GCM with a fresh random
// nonce per item and a key derived from the caller's key text by
// HKDF-SHA256. Layout of an item:
//   [0]       format byte (TLSU_CIPHER_VERSION), also authenticated
//   [1..12]   nonce
//   [13..]    ciphertext, as long as the plaintext
//   last 16   tag
// Any change to an item, a cut, or another key text fails the tag check, so
// a reader gets an error instead of wrong bytes.
#include "tls_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <string.h>

#include "kivo_tlsu_interface.h"

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kHeader = 1 + kNonce;
constexpr size_t kKey = 32;
static_assert(kHeader + kTag == TLSU_CIPHER_OVERHEAD);

// Fixed labels: they separate this key from any other use of the same text.
constexpr char kSalt[] = "libTlsUtil storage salt";
constexpr char kInfo[] = "libTlsUtil storage key v1";

bool derive_key(const char *key_text, uint8_t key[kKey]) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(key_text),
                                        strlen(key_text)),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(kSalt),
                                        sizeof(kSalt) - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(kInfo),
                                        sizeof(kInfo) - 1),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, key, kKey, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// One GCM pass; `tag` is written when encrypting and checked when not.
bool gcm(bool encrypt, const uint8_t key[kKey], const uint8_t *nonce, const uint8_t *aad,
         const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &n, aad, 1) == 1;
  // Large items go in pieces: one update takes an int length.
  size_t done = 0;
  while (ok && done < len) {
    size_t piece = len - done < (1u << 30) ? len - done : (1u << 30);
    ok = EVP_CipherUpdate(ctx, out + done, &n, in + done, static_cast<int>(piece)) == 1;
    done += piece;
  }
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + len, &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

uint32_t tlsu_cipher_encrypt(const char *key_text, const uint8_t *in, uint32_t in_len, uint8_t *out,
                             uint32_t out_size) {
  if (key_text == nullptr || key_text[0] == '\0' || out == nullptr) return 0;
  if (in == nullptr && in_len > 0) return 0;
  if (in_len > UINT32_MAX - TLSU_CIPHER_OVERHEAD || out_size < in_len + TLSU_CIPHER_OVERHEAD)
    return 0;
  uint8_t key[kKey];
  if (!derive_key(key_text, key)) return 0;
  out[0] = TLSU_CIPHER_VERSION;
  bool ok = RAND_bytes(out + 1, kNonce) == 1 &&
            gcm(true, key, out + 1, out, in, in_len, out + kHeader, out + kHeader + in_len);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    OPENSSL_cleanse(out, out_size);
    return 0;
  }
  return in_len + TLSU_CIPHER_OVERHEAD;
}

uint32_t tlsu_cipher_decrypt(const char *key_text, const uint8_t *in, uint32_t in_len, uint8_t *out,
                             uint32_t out_size) {
  if (key_text == nullptr || key_text[0] == '\0' || in == nullptr || out == nullptr) return 0;
  if (in_len < TLSU_CIPHER_OVERHEAD || in[0] != TLSU_CIPHER_VERSION) return 0;
  uint32_t len = in_len - TLSU_CIPHER_OVERHEAD;
  if (out_size < len) return 0;
  uint8_t key[kKey];
  if (!derive_key(key_text, key)) return 0;
  uint8_t tag[kTag];
  memcpy(tag, in + kHeader + len, kTag);
  bool ok = gcm(false, key, in + 1, in, in + kHeader, len, out, tag);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    // Bytes that failed the check are never handed out.
    OPENSSL_cleanse(out, len);
    return 0;
  }
  return len;
}
