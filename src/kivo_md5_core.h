// The MD5 computation of RFC 1321 with a 64-bit byte count.
#ifndef KIVO_MD5_CORE_H_
#define KIVO_MD5_CORE_H_

#include <stddef.h>
#include <stdint.h>

namespace kivo::internal {

struct Md5Context {
  uint64_t count;  // bytes hashed so far
  uint32_t state[4];
  uint8_t block[64];
  uint8_t digest[16];
};

void md5_start(Md5Context *ctx);
void md5_add(Md5Context *ctx, const void *data, size_t len);
// Pads, finishes and stores the digest in ctx->digest.
void md5_finish(Md5Context *ctx);

}  // namespace kivo::internal

#endif  // KIVO_MD5_CORE_H_
