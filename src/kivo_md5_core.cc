// The MD5 block function and padding (RFC 1321).
#include "kivo_md5_core.h"

#include <string.h>

namespace kivo::internal {

namespace {

// Computes an MD5 digest in streaming form. A context goes through md5_start, then md5_add for
// each piece of input, then md5_finish. The byte count does double duty: its low six bits tell how
// full the partial block is, and its full value becomes the length in the padding. Whenever 64
// bytes are together, transform folds them into the four state words. Finishing overwrites the
// block and the state, so a context must be started again before it hashes another message.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Copying through memcpy lets the input sit at any address; md5_add passes caller memory here with
// no alignment of its own.
inline uint32_t load_le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);  // x86-64 is little-endian, as the word order of MD5
  return v;
}

// Expands to two statements, the last without its semicolon, so it cannot be the body of an
// unbraced if. Only a changes; callers rotate the four names instead of moving values.
#define KIVO_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);                \
  a = rotl(a, s) + b

// Bitwise choice without a branch: y where x has a 1 bit, z where it has a 0.
#define KIVO_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice steered by z: x where z has a 1 bit, y elsewhere.
#define KIVO_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define KIVO_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KIVO_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void transform(uint32_t st[4], const uint8_t *blk) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(blk + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];

  KIVO_MD5_STEP(KIVO_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
  KIVO_MD5_STEP(KIVO_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
  KIVO_MD5_STEP(KIVO_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
  KIVO_MD5_STEP(KIVO_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
  KIVO_MD5_STEP(KIVO_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
  KIVO_MD5_STEP(KIVO_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
  KIVO_MD5_STEP(KIVO_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
  KIVO_MD5_STEP(KIVO_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
  KIVO_MD5_STEP(KIVO_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
  KIVO_MD5_STEP(KIVO_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
  KIVO_MD5_STEP(KIVO_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
  KIVO_MD5_STEP(KIVO_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
  KIVO_MD5_STEP(KIVO_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
  KIVO_MD5_STEP(KIVO_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
  KIVO_MD5_STEP(KIVO_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
  KIVO_MD5_STEP(KIVO_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

  // Each round reads all 16 words once in its own order. Here the index grows by 5 modulo 16: 1,
  // 6, 11, 0.
  KIVO_MD5_STEP(KIVO_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
  KIVO_MD5_STEP(KIVO_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
  KIVO_MD5_STEP(KIVO_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
  KIVO_MD5_STEP(KIVO_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  KIVO_MD5_STEP(KIVO_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
  KIVO_MD5_STEP(KIVO_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
  KIVO_MD5_STEP(KIVO_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
  KIVO_MD5_STEP(KIVO_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  KIVO_MD5_STEP(KIVO_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
  KIVO_MD5_STEP(KIVO_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
  KIVO_MD5_STEP(KIVO_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
  KIVO_MD5_STEP(KIVO_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
  KIVO_MD5_STEP(KIVO_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
  KIVO_MD5_STEP(KIVO_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  KIVO_MD5_STEP(KIVO_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
  KIVO_MD5_STEP(KIVO_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // The index now starts at 5 and grows by 3 modulo 16: 5, 8, 11, 14, 1.
  KIVO_MD5_STEP(KIVO_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
  KIVO_MD5_STEP(KIVO_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
  KIVO_MD5_STEP(KIVO_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
  KIVO_MD5_STEP(KIVO_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
  KIVO_MD5_STEP(KIVO_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
  KIVO_MD5_STEP(KIVO_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  KIVO_MD5_STEP(KIVO_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  KIVO_MD5_STEP(KIVO_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
  KIVO_MD5_STEP(KIVO_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
  KIVO_MD5_STEP(KIVO_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
  KIVO_MD5_STEP(KIVO_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
  KIVO_MD5_STEP(KIVO_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
  KIVO_MD5_STEP(KIVO_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
  KIVO_MD5_STEP(KIVO_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
  KIVO_MD5_STEP(KIVO_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  KIVO_MD5_STEP(KIVO_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // The index starts at 0 and grows by 7 modulo 16: 0, 7, 14, 5.
  KIVO_MD5_STEP(KIVO_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
  KIVO_MD5_STEP(KIVO_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
  KIVO_MD5_STEP(KIVO_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
  KIVO_MD5_STEP(KIVO_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
  KIVO_MD5_STEP(KIVO_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
  KIVO_MD5_STEP(KIVO_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  KIVO_MD5_STEP(KIVO_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
  KIVO_MD5_STEP(KIVO_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
  KIVO_MD5_STEP(KIVO_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  KIVO_MD5_STEP(KIVO_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  KIVO_MD5_STEP(KIVO_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
  KIVO_MD5_STEP(KIVO_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
  KIVO_MD5_STEP(KIVO_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
  KIVO_MD5_STEP(KIVO_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
  KIVO_MD5_STEP(KIVO_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  KIVO_MD5_STEP(KIVO_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The result is added to the old state, not stored over it, which chains this block to those
  // before it. Sums wrap modulo 2^32.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

#undef KIVO_MD5_STEP
#undef KIVO_MD5_F
#undef KIVO_MD5_G
#undef KIVO_MD5_H
#undef KIVO_MD5_I

}  // namespace

void md5_start(Md5Context *ctx) {
  memset(ctx, 0, sizeof *ctx);
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void md5_add(Md5Context *ctx, const void *data, size_t len) {
  // Leaves before data is touched, so a null pointer is fine with a zero length.
  if (len == 0) return;
  const auto *p = static_cast<const uint8_t *>(data);
  // Must be read before count grows, since it is the fill level left by earlier calls.
  size_t used = static_cast<size_t>(ctx->count & 63);
  ctx->count += len;
  if (used != 0) {
    // Tops up the partial block first. With 60 bytes held and 10 arriving, take is 4, the block is
    // hashed and 6 bytes remain.
    size_t take = 64 - used < len ? 64 - used : len;
    memcpy(ctx->block + used, p, take);
    p += take;
    len -= take;
    if (used + take < 64) return;
    transform(ctx->state, ctx->block);
  }
  // Whole blocks are hashed straight from the caller's memory; only the tail is copied, to the
  // start of the block.
  for (; len >= 64; len -= 64, p += 64) transform(ctx->state, p);
  if (len != 0) memcpy(ctx->block, p, len);
}

void md5_finish(Md5Context *ctx) {
  // Taken from count, which padding does not change. The product wraps modulo 2^64, as MD5 defines
  // its length field.
  uint64_t bits = ctx->count * 8;
  size_t used = static_cast<size_t>(ctx->count & 63);
  // There is room for this byte, because used is at most 63 here.
  ctx->block[used++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte message gives used 56 and fits in one block; 56
  // bytes give 57, so this block is zero-filled and hashed, and the length goes into another.
  if (used > 56) {
    memset(ctx->block + used, 0, 64 - used);
    transform(ctx->state, ctx->block);
    used = 0;
  }
  memset(ctx->block + used, 0, 56 - used);
  memcpy(ctx->block + 56, &bits, 8);  // little-endian length
  transform(ctx->state, ctx->block);
  memcpy(ctx->digest, ctx->state, 16);
}

}  // namespace kivo::internal
