// Hexadecimal text and bytes. Lengths are widened to 64 bits before they are
// doubled, so a huge 32-bit count cannot wrap past a check.
#include <string.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_str.h"

namespace kivo::internal {

int xdigit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kivo::internal

namespace {

using kivo::internal::xdigit_value;

const char kDigits[] = "0123456789abcdef";

// Reads one pair as "%02x" would, without reading past `left` characters:
// one or two leading hex digits make the value; a pair that does not start
// with a digit is 0.
uint8_t pair_value(const char *p, uint64_t left) {
  int hi = xdigit_value(static_cast<unsigned char>(p[0]));
  if (hi < 0) return 0;
  int lo = left >= 2 ? xdigit_value(static_cast<unsigned char>(p[1])) : -1;
  if (lo < 0) return static_cast<uint8_t>(hi);
  return static_cast<uint8_t>(hi << 4 | lo);
}

}  // namespace

extern "C" {

int kivo_str_to_hex(const uint8_t *str, uint32_t str_len32, char *hex, uint32_t hex_len32) {
  uint64_t str_len = str_len32;
  uint64_t hex_len = hex_len32;
  RVON(str, -1);
  RVON(hex, -2);
  RVOF(str_len * 2 <= hex_len, -2);
  for (uint64_t i = 0; i < str_len; ++i) {
    hex[2 * i] = kDigits[str[i] >> 4];
    hex[2 * i + 1] = kDigits[str[i] & 0x0F];
  }
  // An exact-size buffer gets the digits only: the terminator has no room.
  if (str_len * 2 < hex_len) hex[str_len * 2] = '\0';
  return 0;
}

int kivo_str_from_hex(const char *hex, uint32_t hex_len32, uint8_t *str, uint32_t str_len32) {
  uint64_t hex_len = hex_len32;
  uint64_t str_len = str_len32;
  RVON(str, -1);
  RVON(hex, -2);
  RVOF(str_len * 2 >= hex_len, -2);
  for (uint64_t i = 0; i < hex_len; i += 2) str[i / 2] = pair_value(hex + i, hex_len - i);
  return 0;
}

uint8_t *kivo_str_from_hex2(const char *hex_str) {
  RVON(hex_str, NULL);
  size_t hex_len = strlen(hex_str);
  RVOF(hex_len > 0, NULL);
  // clang-format off
  RVOF(( hex_len % 2 ) == 0, NULL);
  // clang-format on
  auto *str = static_cast<uint8_t *>(kivo_mem_alloc(hex_len / 2 + 1));
  RVON(str, NULL);
  for (size_t i = 0; i < hex_len; ++i) {
    int v = xdigit_value(static_cast<unsigned char>(hex_str[i]));
    if (v < 0) {
      kivo_mem_free(str);
      return nullptr;
    }
    if (i % 2 == 0) {
      str[i / 2] = static_cast<uint8_t>(v << 4);
    } else {
      str[i / 2] |= static_cast<uint8_t>(v);
    }
  }
  return str;
}

}  // extern "C"
