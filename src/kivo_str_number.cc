// Numbers into text: caller buffers with a length query, no allocation.
#include <stdio.h>
#include <string.h>

#include "kivo_str.h"

namespace {

// Room for 127 digits and one spare byte: more than base 2 needs for 64 bits.
constexpr int kScratch = 128;

}  // namespace

extern "C" {

int kivo_str_print_uint(char *buf, uint64_t size, uint64_t value, int base) {
  if (buf == NULL) {
    RVOF(0 == size, KIVO_ERRLN);
  }
  RVOF(base >= 2 && base <= 36, KIVO_ERRLN);
  char scratch[kScratch];
  int pos = kScratch - 1;
  int n = 0;
  do {
    int digit = static_cast<int>(value % static_cast<uint64_t>(base));
    scratch[pos--] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= static_cast<uint64_t>(base);
    ++n;
  } while (value != 0 && n < kScratch - 1);
  if (size == 0) return n;
  int m = size < static_cast<uint64_t>(n) ? static_cast<int>(size) : n;
  memcpy(buf, scratch + pos + 1, static_cast<size_t>(m));
  if (size > static_cast<uint64_t>(n)) buf[m] = '\0';
  return m;
}

int kivo_str_print_int(char *buf, uint64_t size, int64_t value, int base) {
  if (buf == NULL) {
    RVOF(0 == size, KIVO_ERRLN);
  }
  if (value >= 0) return kivo_str_print_uint(buf, size, static_cast<uint64_t>(value), base);
  // The negation taken as unsigned also covers the most negative value.
  uint64_t magnitude = 0 - static_cast<uint64_t>(value);
  if (size == 0) {
    int n = kivo_str_print_uint(nullptr, 0, magnitude, base);
    return n > 0 ? n + 1 : n;
  }
  if (size == 1) return 0;
  int n = kivo_str_print_uint(buf + 1, size - 1, magnitude, base);
  if (n <= 0) return n;
  buf[0] = '-';
  return n + 1;
}

char *kivo_str_itoa(int32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return kivo_str_dup(text);
}

}  // extern "C"
