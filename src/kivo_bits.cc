// Part of kivo_util.h: bit fields in byte buffers, whole-buffer shifts and rotations, bit dumps.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

// Reads, sets, copies, shifts and prints runs of bits inside the caller's byte buffers. Except in
// kivo_bit_set_le_lsb0, bit 0 is the 0x80 bit of byte 0, so bit 10 is mask 0x20 of byte 1. The
// shifts and kivo_bit_copy move their data through copy_bits_safe, which detours overlapping bytes
// through a temporary copy before copy_bits does the work. Totals are kept in 64 bits, since eight
// times an int length can overflow an int.
constexpr uint8_t kMsbBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
constexpr uint8_t kLeadingOnes[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

inline bool get_bit(const uint8_t *p, int64_t k) { return (p[k >> 3] & kMsbBit[k & 7]) != 0; }

inline void put_bit(uint8_t *p, int64_t k, bool v) {
  if (v)
    p[k >> 3] |= kMsbBit[k & 7];
  else
    p[k >> 3] &= static_cast<uint8_t>(~kMsbBit[k & 7]);
}

// Copies between ranges that do not overlap. The destination is brought to
// a byte boundary bit by bit, then filled a byte at a time.
void copy_bits(uint8_t *dst, int64_t d, const uint8_t *src, int64_t s, int64_t n) {
  // With d = 5, s = 0 and n = 20, three single bits bring d to 8, leaving s = 3 and 17 bits: two
  // whole bytes and one bit over.
  for (; n > 0 && (d & 7) != 0; --n) put_bit(dst, d++, get_bit(src, s++));
  int64_t bytes = n / 8;
  if ((s & 7) == 0) {
    memcpy(dst + (d >> 3), src + (s >> 3), static_cast<size_t>(bytes));
  } else {
    // Every byte read here holds at least one of the bits being copied.
    int sh = static_cast<int>(s & 7);
    // An output byte straddles two source bytes: with sh = 3 it joins the low five bits of sp[i]
    // to the high three of sp[i + 1].
    const uint8_t *sp = src + (s >> 3);
    uint8_t *dp = dst + (d >> 3);
    for (int64_t i = 0; i < bytes; ++i)
      dp[i] = static_cast<uint8_t>((sp[i] << sh) | (sp[i + 1] >> (8 - sh)));
  }
  d += bytes * 8;
  s += bytes * 8;
  n -= bytes * 8;
  if (n > 0 && (s & 7) == 0) {
    // A final partial byte keeps its trailing bits.
    uint8_t m = kLeadingOnes[n];
    dst[d >> 3] = static_cast<uint8_t>((src[s >> 3] & m) | (dst[d >> 3] & ~m));
    return;
  }
  for (; n > 0; --n) put_bit(dst, d++, get_bit(src, s++));
}

// Copies `n` bits, reading from a copy of the source bytes when they share
// bytes with the destination, so no source bit is overwritten before it is
// read. False when that copy cannot be allocated.
bool copy_bits_safe(uint8_t *d, int64_t dst_bit, const uint8_t *s, int64_t src_bit, int64_t n) {
  // Half-open byte ranges with the end rounded up: 8 bits from bit 12 touch bytes 1 and 2, so
  // s_first = 1 and s_end = 3.
  int64_t s_first = src_bit / 8, s_end = (src_bit + n + 7) / 8;
  int64_t d_first = dst_bit / 8, d_end = (dst_bit + n + 7) / 8;
  auto s_lo = reinterpret_cast<uintptr_t>(s + s_first);
  auto s_hi = reinterpret_cast<uintptr_t>(s + s_end);
  auto d_lo = reinterpret_cast<uintptr_t>(d + d_first);
  auto d_hi = reinterpret_cast<uintptr_t>(d + d_end);
  // Sharing a byte counts as overlap even when the bits themselves differ.
  if (!(s_lo < d_hi && d_lo < s_hi)) {
    copy_bits(d, dst_bit, s, src_bit, n);
    return true;
  }
  size_t bytes = static_cast<size_t>(s_end - s_first);
  auto *tmp = static_cast<uint8_t *>(kivo_mem_alloc(bytes));
  if (tmp == nullptr) return false;
  memcpy(tmp, s + s_first, bytes);
  copy_bits(d, dst_bit, tmp, src_bit % 8, n);
  kivo_mem_free(tmp);
  return true;
}

// Fill 0 or 1 shifts that bit in; other values rotate. The bytes 12 34 (hex) moved left by 4
// become 23 40, 23 4F or 23 41. A failed allocation returns KIVO_ERRLN with the buffer unchanged,
// as both allocations come before the first write.
int shift_bits(void *buf, int buf_len, int shift, int fill, bool left) {
  if (buf_len < 0 || shift < 0 || (buf == nullptr && buf_len > 0)) return KIVO_ERRLN;
  auto *p = static_cast<uint8_t *>(buf);
  int64_t total = int64_t{buf_len} * 8;
  int64_t s = shift;
  if (total == 0 || s == 0) return 0;
  bool rotate = fill != 0 && fill != 1;
  if (rotate) {
    s %= total;
    if (s == 0) return 0;
  } else if (s >= total) {
    // Everything is shifted out; the buffer holds only fill bits.
    memset(p, fill ? 0xFF : 0x00, static_cast<size_t>(buf_len));
    return 0;
  }
  int64_t n = total - s;
  // The bytes needed to hold s bits. In a rotation they save the bits about to leave, which the
  // move below overwrites.
  int64_t c = (s + 7) / 8;
  auto *fill_bytes = static_cast<uint8_t *>(kivo_mem_alloc(static_cast<size_t>(c)));
  if (fill_bytes == nullptr) return KIVO_ERRLN;
  if (!rotate)
    memset(fill_bytes, fill ? 0xFF : 0x00, static_cast<size_t>(c));
  else
    memcpy(fill_bytes, left ? p : p + buf_len - c, static_cast<size_t>(c));
  bool ok;
  if (left) {
    ok = copy_bits_safe(p, 0, p, s, n);
    if (ok) copy_bits(p, n, fill_bytes, 0, s);
  } else {
    ok = copy_bits_safe(p, s, p, 0, n);
    // The saved bits end on a byte boundary, so they start after the padding of the first saved
    // byte: at bit 5 for s = 3. In a plain fill all bits are equal and the offset makes no
    // difference.
    if (ok) copy_bits(p, 0, fill_bytes, (8 - s % 8) % 8, s);
  }
  kivo_mem_free(fill_bytes);
  return ok ? 0 : KIVO_ERRLN;
}

// A stream on a duplicate of `fd`, so closing it leaves the caller's open.
FILE *open_dup_stream(int fd) {
  int copy = dup(fd);
  if (copy < 0) {
    int err = errno;
    KIVO_ERROR("dup failed, error = %d (%s)", err, strerror(err));
    return nullptr;
  }
  // On success the stream owns the duplicate and fclose closes it; on failure it has to be closed
  // here.
  FILE *fp = fdopen(copy, "w");
  if (fp == nullptr) close(copy);
  return fp;
}

}  // namespace

void kivo_bit_set_le_lsb0(void *buf, int buf_len, int bit_offset, int bit_count, bool value) {
  if (buf == nullptr || buf_len < 0 || bit_offset < 0 || bit_count < 0) return;
  auto *p = static_cast<uint8_t *>(buf);
  int64_t byte = bit_offset / 8;
  int pos = bit_offset % 8;
  int64_t remaining = bit_count;
  for (; remaining > 0 && byte < buf_len; ++byte, pos = 0) {
    // Bit 0 is 0x01 here. Offset 6 with count 4 gives mask 0xC0 in byte 0, then 0x03 in byte 1.
    // Bits past the end of the buffer are dropped.
    unsigned mask = (0xFFu << pos) & 0xFFu;
    if (pos + remaining < 8) mask &= 0xFFu >> (8 - (pos + remaining));
    if (value)
      p[byte] |= static_cast<uint8_t>(mask);
    else
      p[byte] &= static_cast<uint8_t>(~mask);
    remaining -= std::min<int64_t>(remaining, 8 - pos);
  }
}

int kivo_bit_set_be_msb0(void *buf, int buf_len, int bit_offset, int bit_count, bool value) {
  if (buf == nullptr || buf_len < 0 || bit_offset < 0 || bit_count < 0) return KIVO_ERRLN;
  auto *p = static_cast<uint8_t *>(buf);
  int64_t byte = bit_offset / 8;
  int64_t remaining = bit_count;
  // Offset 6 with count 12 takes two single bits in byte 0, all of byte 1, then mask 0xC0 in byte
  // 2. A run past the end is cut and still returns 0.
  if (bit_offset % 8 != 0 && byte < buf_len) {
    for (int pos = bit_offset % 8; pos < 8 && remaining > 0; ++pos, --remaining)
      put_bit(p + byte, pos, value);
    ++byte;
  }
  for (; remaining >= 8 && byte < buf_len; remaining -= 8) p[byte++] = value ? 0xFF : 0x00;
  if (remaining > 0 && remaining < 8 && byte < buf_len) {
    uint8_t m = kLeadingOnes[remaining];
    p[byte] = value ? static_cast<uint8_t>(p[byte] | m) : static_cast<uint8_t>(p[byte] & ~m);
  }
  return 0;
}

int kivo_bit_copy(void *dst, int dst_bit, const void *src, int src_bit, int bit_count) {
  if (dst_bit < 0 || src_bit < 0 || bit_count < 0) return KIVO_ERRLN;
  // Tested before the pointers, so an empty copy succeeds even with null ones.
  if (bit_count == 0) return 0;
  if (dst == nullptr || src == nullptr) return KIVO_ERRLN;
  return copy_bits_safe(static_cast<uint8_t *>(dst), dst_bit, static_cast<const uint8_t *>(src),
                        src_bit, bit_count)
             ? 0
             : KIVO_ERRLN;
}

int kivo_bit_shift_left(void *buf, int buf_len, int shift, int fill) {
  return shift_bits(buf, buf_len, shift, fill, true);
}

int kivo_bit_shift_right(void *buf, int buf_len, int shift, int fill) {
  return shift_bits(buf, buf_len, shift, fill, false);
}

void kivo_bit_print(int fd, const void *buf, int bit_offset, int bit_count, int group,
                    bool newline) {
  FILE *fp = open_dup_stream(fd);
  if (fp == nullptr) return;
  const auto *p = static_cast<const uint8_t *>(buf);
  // The buffer's length is not known here, so the caller must make sure the whole range is
  // readable.
  if (p != nullptr && bit_offset >= 0) {
    for (int i = 0; i < bit_count; ++i) {
      fputc(get_bit(p, int64_t{bit_offset} + i) ? '1' : '0', fp);
      if (group > 0 && (i + 1) % group == 0) fputc(' ', fp);
    }
  }
  if (newline) fputc('\n', fp);
  fclose(fp);
}

void kivo_bit_print_detail(int fd, const char *name, const void *buf, int len) {
  FILE *fp = open_dup_stream(fd);
  if (fp == nullptr) return;
  fprintf(fp, "[%s] len = %d\n", name != nullptr ? name : "", len);
  const auto *p = static_cast<const uint8_t *>(buf);
  for (int i = 0; p != nullptr && i < len; ++i) {
    fprintf(fp, "[%d]: %02X - ", i, p[i]);
    for (int b = 0; b < 8; ++b) fputc(p[i] & kMsbBit[b] ? '1' : '0', fp);
    fputc('\n', fp);
  }
  fclose(fp);
}
