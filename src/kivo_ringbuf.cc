// Byte ring buffer. One byte of the storage always stays free, so head ==
// tail means empty and head one byte behind tail means full.
#include "kivo_ringbuf.h"

#include <string.h>

#include <algorithm>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

// Keeps a first-in, first-out queue of bytes with a fixed capacity in one allocated block. Writing
// copies in at head and moves it on, reading copies out at tail and moves that, and both wrap at
// the end of the block. No byte count is stored: the used and unused counts are worked out from
// the two pointers and the size on each call. Reads and writes may be partial, so callers must
// look at the returned count.
struct RingBuf {
  kivo_handle_header_t header;
  // Owned by the object. Both head and tail stay within buf to buf + size - 1.
  uint8_t *buf;
  uint8_t *head;  // write position
  uint8_t *tail;  // read position
  uint32_t size;  // capacity + 1
};

uint32_t capacity_of(const RingBuf *rb) { return rb->size - 1; }

// With capacity 7, head at 5 and tail at 2 hold 3 bytes and leave 7 - 3 = 4. Once wrapped, head at
// 2 and tail at 5 leave 5 - 2 - 1 = 2.
uint32_t unused_of(const RingBuf *rb) {
  if (rb->head >= rb->tail) return capacity_of(rb) - (uint32_t)(rb->head - rb->tail);
  return (uint32_t)(rb->tail - rb->head) - 1;
}

// Advances `pos` by `n` bytes, wrapping at the end of the storage.
uint8_t *advance(const RingBuf *rb, uint8_t *pos, uint32_t n) {
  // The sum is 64 bits wide because position plus count can exceed 32 bits in a very large buffer.
  uint64_t offset = (uint64_t)(pos - rb->buf) + n;
  // One subtraction is enough, as n is at most the capacity. With size 8, offset 6 plus 5 is 11
  // and wraps to 3.
  if (offset >= rb->size) offset -= rb->size;
  return rb->buf + offset;
}

// Length of the contiguous run from `pos` to the end of the storage.
uint32_t run_to_end(const RingBuf *rb, const uint8_t *pos) {
  return rb->size - (uint32_t)(pos - rb->buf);
}

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_RINGBUF, kivo_ringbuf_destroy);

extern "C" {

// The module table needs this pair of functions, though there is nothing to set up or release.
bool kivo_ringbuf_init(void) try { return true; }
KIVO_CATCH_ALL(false)

void kivo_ringbuf_uninit(void) try {}
KIVO_CATCH_ALL()

kivo_handle_t kivo_ringbuf_create(uint32_t capacity) {
  // capacity + 1 bytes of storage must fit the 32-bit size.
  RVOF(capacity < UINT32_MAX, KIVO_INVALID_HANDLE);
  RingBuf *rb = ki::handle_new<RingBuf>(KIVO_HANDLE_TYPE_RINGBUF);
  RVON(rb, KIVO_INVALID_HANDLE);
  // Capacity 0 is accepted: the single byte stays free, and the buffer counts as both empty and
  // full.
  rb->size = capacity + 1;
  rb->buf = static_cast<uint8_t *>(kivo_mem_alloc(rb->size));
  if (!rb->buf) {
    ki::handle_delete(rb);
    return KIVO_INVALID_HANDLE;
  }
  rb->head = rb->tail = rb->buf;
  return rb;
}

void kivo_ringbuf_destroy(kivo_handle_t rb) {
  if (rb == nullptr) return;
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF);
  kivo_mem_free(r->buf);
  ki::handle_delete(r);
}

// Only the pointers move; the old bytes stay in the storage until overwritten.
void kivo_ringbuf_reset(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF);
  r->head = r->tail = r->buf;
}

uint32_t kivo_ringbuf_capacity(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, 0);
  return capacity_of(r);
}

uint32_t kivo_ringbuf_bytes_unused(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, 0);
  return unused_of(r);
}

uint32_t kivo_ringbuf_bytes_used(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, 0);
  return capacity_of(r) - unused_of(r);
}

bool kivo_ringbuf_is_full(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, false);
  return unused_of(r) == 0;
}

bool kivo_ringbuf_is_empty(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, true);
  return unused_of(r) == capacity_of(r);
}

uint8_t *kivo_ringbuf_head(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, nullptr);
  return r->head;
}

uint8_t *kivo_ringbuf_tail(kivo_handle_t rb) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, nullptr);
  return r->tail;
}

uint32_t kivo_ringbuf_write(kivo_handle_t rb, const void *src, uint32_t n) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, 0);
  uint32_t bytes_unused = unused_of(r);
  RVOF(bytes_unused > 0, 0);
  uint32_t m = std::min(n, bytes_unused);
  // Reached only with n == 0, since a full buffer has already returned.
  if (m == 0) return 0;
  // With size 8, head at 6 and tail at 3, a write of 5 is cut to the 4 unused bytes: 2 go to the
  // end, 2 to the start, and head lands on 2, one behind tail.
  uint32_t first = std::min(m, run_to_end(r, r->head));
  const uint8_t *from = static_cast<const uint8_t *>(src);
  memcpy(r->head, from, first);
  if (m > first) memcpy(r->buf, from + first, m - first);
  r->head = advance(r, r->head, m);
  return m;
}

uint32_t kivo_ringbuf_read(kivo_handle_t rb, void *dst, uint32_t n) {
  KIVO_HANDLE_CHECK(RingBuf, r, rb, KIVO_HANDLE_TYPE_RINGBUF, 0);
  uint32_t bytes_used = capacity_of(r) - unused_of(r);
  RVOF(bytes_used > 0, 0);
  uint32_t m = std::min(n, bytes_used);
  if (m == 0) return 0;
  uint32_t first = std::min(m, run_to_end(r, r->tail));
  uint8_t *to = static_cast<uint8_t *>(dst);
  memcpy(to, r->tail, first);
  if (m > first) memcpy(to + first, r->buf, m - first);
  // Moving tail is what frees the space, so it follows the copying.
  r->tail = advance(r, r->tail, m);
  return m;
}

}  // extern "C"
