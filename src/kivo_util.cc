// Module entry points, the hexadecimal digit value and byte-order reversal.
#include "kivo_util.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "kivo_internal.h"

// Works in place on caller-owned memory, reversing or exchanging bytes; the init and uninit hooks
// only trace. The reversal and swap functions return early on a null buffer, and most then pass to
// a template whose parameter is the unit size in bytes. Lengths count units, not bytes, except in
// kivo_reverse_by_byte, so the caller must supply a buffer that holds them.
bool kivo_util_init(void) try {
  // The Base64 decoding table is built at compile time.
  KIVO_TRACE("");
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_util_uninit(void) try { KIVO_TRACE(""); }
KIVO_CATCH_ALL()

uint8_t kivo_xdigit_char_to_decimal(char ch) {
  int v = kivo::internal::xdigit_value(static_cast<unsigned char>(ch));
  // A negative lookup result becomes 0, so the return value alone cannot tell such a character
  // from '0'.
  return v < 0 ? 0 : static_cast<uint8_t>(v);
}

namespace {

// Reverses the bytes inside each `unit`-byte unit of `count` units.
template <size_t unit>
void reverse_each(void *buf, uint64_t count) {
  auto *p = static_cast<unsigned char *>(buf);
  // With unit 4, the bytes 01 02 03 04 become 04 03 02 01.
  for (uint64_t i = 0; i < count; ++i, p += unit) std::reverse(p, p + unit);
}

// Exchanges the two halves of each `unit`-byte unit.
template <size_t unit>
void swap_halves(void *buf, uint64_t count) {
  auto *p = static_cast<unsigned char *>(buf);
  // Each half keeps its inner order: with unit 4, 01 02 03 04 becomes 03 04 01 02.
  for (uint64_t i = 0; i < count; ++i, p += unit) std::swap_ranges(p, p + unit / 2, p + unit / 2);
}

}  // namespace

void kivo_reverse_by_byte(void *buf, uint64_t len) {
  if (buf == nullptr) return;
  auto *p = static_cast<unsigned char *>(buf);
  std::reverse(p, p + len);
}

void kivo_reverse_by_word(void *buf, uint64_t count) {
  // A count of 0 must stop here, because count - 1 below would wrap to a huge index.
  if (buf == nullptr || count < 2) return;
  auto *p = static_cast<unsigned char *>(buf);
  for (uint64_t i = 0, j = count - 1; i < j; ++i, --j)
    std::swap_ranges(p + 2 * i, p + 2 * i + 2, p + 2 * j);
}

uint64_t kivo_reverse_word(void *buf, uint64_t count) {
  if (buf == nullptr) return 0;
  reverse_each<2>(buf, count);
  return count;
}

uint64_t kivo_reverse_dword(void *buf, uint64_t count) {
  if (buf == nullptr) return 0;
  reverse_each<4>(buf, count);
  return count;
}

uint64_t kivo_reverse_qword(void *buf, uint64_t count) {
  if (buf == nullptr) return 0;
  reverse_each<8>(buf, count);
  return count;
}

uint64_t kivo_swap_byte(void *buf, uint64_t count) { return kivo_reverse_word(buf, count); }

void kivo_swap_word(void *buf, uint64_t count) {
  if (buf != nullptr) swap_halves<4>(buf, count);
}

void kivo_swap_dword(void *buf, uint64_t count) {
  if (buf != nullptr) swap_halves<8>(buf, count);
}
