// How receive buffers of the message layers (RPC endpoints, IPC
// connections) grow and when they give memory back. One rule for all, so a
// peer that once sent a large frame never pins its size for the rest of the
// connection, and a frame header alone never makes the receiver reserve the
// whole size it announces.
//
//   // Before taking the first bytes of a body of `size` bytes:
//   if (buffer_should_release(cap, size)) { free(buf); buf = nullptr; cap = 0; }
//   // Whenever `need` bytes of the body must fit (need <= size):
//   if (need > cap) cap = buffer_grow_to(cap, need, size);  // then realloc
#ifndef KIVO_BUFFER_POLICY_H_
#define KIVO_BUFFER_POLICY_H_

#include <stddef.h>
#include <stdint.h>

namespace kivo::internal {

// Frames above this size count as large: their buffer is released once a
// small frame follows.
constexpr size_t kBufferLargeBytes = size_t{1} << 20;

// The first step of a buffer that grows: most frames fit, and the few that
// do not double from here.
constexpr size_t kBufferFirstBytes = size_t{64} << 10;

// Whether a buffer of capacity `cap` that held an earlier frame should be
// released before a frame of `next_size` bytes is received into it.
inline bool buffer_should_release(size_t cap, size_t next_size) {
  return cap > kBufferLargeBytes && next_size <= kBufferLargeBytes;
}

// The capacity to grow to when `need` bytes must fit, for a frame of
// `limit` bytes whose bytes arrive as they come: doubling from the first
// step, at least `need`, never more than `limit` (so memory follows the
// bytes actually received, not the size a header announces).
inline size_t buffer_grow_to(size_t cap, size_t need, size_t limit) {
  size_t next = cap < kBufferFirstBytes ? kBufferFirstBytes : cap;
  while (next < need && next <= (SIZE_MAX >> 1)) next <<= 1;
  if (next < need) next = need;
  if (next > limit) next = limit < need ? need : limit;
  return next;
}

}  // namespace kivo::internal

#endif  // KIVO_BUFFER_POLICY_H_
