// The storage cipher behind the tls_decrypt and tls_encrypt entries.
#ifndef TLS_CIPHER_H_
#define TLS_CIPHER_H_

#include <stdint.h>

uint32_t tlsu_cipher_encrypt(const char *key_text, const uint8_t *in, uint32_t in_len, uint8_t *out,
                             uint32_t out_size);
uint32_t tlsu_cipher_decrypt(const char *key_text, const uint8_t *in, uint32_t in_len, uint8_t *out,
                             uint32_t out_size);

#endif  // TLS_CIPHER_H_
