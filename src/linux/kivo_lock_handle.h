// The handle shared by mutexes and read-write locks: the POSIX lock lives in
// a private allocation, or inside the shared segment of a named lock.
#ifndef KIVO_LOCK_HANDLE_H_
#define KIVO_LOCK_HANDLE_H_

#include "kivo.h"
#include "kivo_handle.h"
#include "kivo_mem.h"

namespace kivo::internal {

template <typename Lock>
struct LockHandle {
  kivo_handle_header_t header;
  kivo_handle_t segment;  // null for a private lock
  Lock *lock;             // never null in a live object
};

// A private lock made with default attributes by `init`; null on failure,
// with nothing left allocated.
template <typename Lock, typename Attr>
kivo_handle_t private_lock_create(uint16_t handle_type, int (*init)(Lock *, const Attr *)) {
  auto *p = handle_new<LockHandle<Lock>>(handle_type);
  RVON(p, KIVO_INVALID_HANDLE);
  p->lock = static_cast<Lock *>(kivo_mem_alloc(sizeof(Lock)));
  if (p->lock == nullptr || init(p->lock, nullptr) != 0) {
    kivo_mem_free(p->lock);
    handle_delete(p);
    return KIVO_INVALID_HANDLE;
  }
  return p;
}

// Destroys the POSIX lock, then releases its segment or its allocation.
template <typename Lock>
void lock_handle_destroy(kivo_handle_t handle, uint16_t handle_type, int (*destroy)(Lock *)) {
  auto *p = KIVO_HANDLE_PEEK(LockHandle<Lock>, handle, handle_type);
  if (p == nullptr) return;
  destroy(p->lock);
  if (p->segment != nullptr)
    kivo_close_handle(p->segment);
  else
    kivo_mem_free(p->lock);
  handle_delete(p);
}

// The POSIX lock of a handle of kind `handle_type`; null for a null handle
// (silently: callers report it in their own words) or another kind.
template <typename Lock>
Lock *lock_of(kivo_handle_t handle, uint16_t handle_type, const char *file = __builtin_FILE(),
              int line = __builtin_LINE(), const char *func = __builtin_FUNCTION()) {
  auto *p = handle_peek<LockHandle<Lock>>(handle, handle_type, file, line, func);
  return p != nullptr ? p->lock : nullptr;
}

// Named locks keep their state in shared memory segments, which this build
// does not provide yet.
inline kivo_handle_t named_lock_unavailable(const char *kind, const char *name) {
  KIVO_ERROR("named %s %s is not available: no shared memory segments", kind, name);
  return KIVO_INVALID_HANDLE;
}

}  // namespace kivo::internal

#endif  // KIVO_LOCK_HANDLE_H_
