// Clearing secrets: a key copy on the stack is dead once cleared, so a plain
// memset of it may be dropped by the optimiser. Not installed.
#ifndef KIVO_WIPE_INTERNAL_H_
#define KIVO_WIPE_INTERNAL_H_

#include <stddef.h>
#include <string.h>

namespace kivo::internal {

// Zeroes `size` bytes at `buf` in a way the compiler keeps.
inline void wipe_secret(void *buf, size_t size) {
  if (buf != nullptr) explicit_bzero(buf, size);
}

}  // namespace kivo::internal

#endif  // KIVO_WIPE_INTERNAL_H_
