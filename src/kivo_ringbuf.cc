// Byte ring buffer. One byte of the storage always stays free, so head ==
// tail means empty and head one byte behind tail means full.
#include "kivo_ringbuf.h"

#include <string.h>

#include <algorithm>

#include "kivo_internal.h"
#include "kivo_mem.h"

namespace {

struct RingBuf {
  kivo_handle_header_t header;
  uint8_t *buf;
  uint8_t *head;  // write position
  uint8_t *tail;  // read position
  uint32_t size;  // capacity + 1
};

RingBuf *as_rb(kivo_handle_t h) { return static_cast<RingBuf *>(h); }

uint32_t capacity_of(const RingBuf *rb) { return rb->size - 1; }

uint32_t unused_of(const RingBuf *rb) {
  if (rb->head >= rb->tail) return capacity_of(rb) - (uint32_t)(rb->head - rb->tail);
  return (uint32_t)(rb->tail - rb->head) - 1;
}

// Advances `pos` by `n` bytes, wrapping at the end of the storage.
uint8_t *advance(const RingBuf *rb, uint8_t *pos, uint32_t n) {
  uint64_t offset = (uint64_t)(pos - rb->buf) + n;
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

bool kivo_ringbuf_init(void) { return true; }

void kivo_ringbuf_uninit(void) {}

kivo_handle_t kivo_ringbuf_create(uint32_t capacity) {
  // capacity + 1 bytes of storage must fit the 32-bit size.
  RVOF(capacity < UINT32_MAX, KIVO_INVALID_HANDLE);
  RingBuf *rb = static_cast<RingBuf *>(kivo_mem_alloc(sizeof(RingBuf)));
  RVON(rb, KIVO_INVALID_HANDLE);
  rb->header.cb = sizeof(RingBuf);
  rb->header.handle_type = KIVO_HANDLE_TYPE_RINGBUF;
  rb->size = capacity + 1;
  rb->buf = static_cast<uint8_t *>(kivo_mem_alloc(rb->size));
  if (!rb->buf) {
    kivo_mem_free(rb);
    return KIVO_INVALID_HANDLE;
  }
  rb->head = rb->tail = rb->buf;
  return rb;
}

void kivo_ringbuf_destroy(kivo_handle_t rb) {
  RingBuf *r = as_rb(rb);
  if (!r) return;
  kivo_mem_free(r->buf);
  kivo_mem_free(r);
}

void kivo_ringbuf_reset(kivo_handle_t rb) {
  RingBuf *r = as_rb(rb);
  r->head = r->tail = r->buf;
}

uint32_t kivo_ringbuf_capacity(kivo_handle_t rb) { return capacity_of(as_rb(rb)); }

uint32_t kivo_ringbuf_bytes_unused(kivo_handle_t rb) { return unused_of(as_rb(rb)); }

uint32_t kivo_ringbuf_bytes_used(kivo_handle_t rb) {
  return capacity_of(as_rb(rb)) - unused_of(as_rb(rb));
}

bool kivo_ringbuf_is_full(kivo_handle_t rb) { return unused_of(as_rb(rb)) == 0; }

bool kivo_ringbuf_is_empty(kivo_handle_t rb) {
  return unused_of(as_rb(rb)) == capacity_of(as_rb(rb));
}

uint8_t *kivo_ringbuf_head(kivo_handle_t rb) { return as_rb(rb)->head; }

uint8_t *kivo_ringbuf_tail(kivo_handle_t rb) { return as_rb(rb)->tail; }

uint32_t kivo_ringbuf_write(kivo_handle_t rb, const void *src, uint32_t n) {
  RingBuf *r = as_rb(rb);
  uint32_t bytes_unused = unused_of(r);
  RVOF(bytes_unused > 0, 0);
  uint32_t m = std::min(n, bytes_unused);
  if (m == 0) return 0;
  uint32_t first = std::min(m, run_to_end(r, r->head));
  const uint8_t *from = static_cast<const uint8_t *>(src);
  memcpy(r->head, from, first);
  if (m > first) memcpy(r->buf, from + first, m - first);
  r->head = advance(r, r->head, m);
  return m;
}

uint32_t kivo_ringbuf_read(kivo_handle_t rb, void *dst, uint32_t n) {
  RingBuf *r = as_rb(rb);
  uint32_t bytes_used = capacity_of(r) - unused_of(r);
  RVOF(bytes_used > 0, 0);
  uint32_t m = std::min(n, bytes_used);
  if (m == 0) return 0;
  uint32_t first = std::min(m, run_to_end(r, r->tail));
  uint8_t *to = static_cast<uint8_t *>(dst);
  memcpy(to, r->tail, first);
  if (m > first) memcpy(to + first, r->buf, m - first);
  r->tail = advance(r, r->tail, m);
  return m;
}

}  // extern "C"
