// CRC-16/MODBUS, the Internet checksum and the binary GCD.
#include "kivo_algorithm.h"
#include "kivo_handle.h"

#include <string.h>

namespace {

// Slicing-by-8 tables of the reflected polynomial 0xA001: entry k of table j
// is the CRC of byte k followed by j zero bytes.
struct CrcTables {
  uint16_t t[8][256] = {};
  constexpr CrcTables() {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
      t[0][i] = c;
    }
    for (int j = 1; j < 8; ++j)
      for (int i = 0; i < 256; ++i)
        t[j][i] = static_cast<uint16_t>((t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xFF]);
  }
};

constexpr CrcTables kCrc;

}  // namespace

KIVO_TRACE_ONLY_MODULE(algorithm)

uint16_t kivo_algorithm_crc_16(const void *data, uint16_t len) {
  uint16_t crc = 0xFFFF;
  if (data == nullptr) return crc;
  const auto *p = static_cast<const uint8_t *>(data);
  size_t n = len;
  const auto &t = kCrc.t;
  for (; n >= 8; n -= 8, p += 8) {
    unsigned x = crc ^ (p[0] | (unsigned{p[1]} << 8));
    crc = static_cast<uint16_t>(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; n > 0; --n, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
  return crc;
}

uint16_t kivo_algorithm_inet_chksum(const void *data, int len) {
  // 64 bits hold the sum of any int-sized input without losing a carry.
  uint64_t sum = 0;
  const auto *p = static_cast<const uint8_t *>(data);
  size_t n = (data == nullptr || len < 0) ? 0 : static_cast<size_t>(len);
  // The one's-complement sum does not depend on how words are grouped, so
  // 32-bit loads give the same folded result as 16-bit ones.
  for (; n >= 4; n -= 4, p += 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    sum += w;
  }
  if (n >= 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
    n -= 2;
    p += 2;
  }
  if (n == 1) {
    // Padded with a zero byte as in network order.
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    memcpy(&w, last, 2);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint64_t kivo_gcd_u64(uint64_t a, uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  int shift = __builtin_ctzll(a | b);
  a >>= __builtin_ctzll(a);
  do {
    b >>= __builtin_ctzll(b);
    if (a > b) {
      uint64_t t = a;
      a = b;
      b = t;
    }
    b -= a;
  } while (b != 0);
  return a << shift;
}
