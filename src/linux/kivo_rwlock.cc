// Read-write locks: a default POSIX read-write lock behind a handle. Timed
// locking polls with 1 ms sleeps, measured on the monotonic clock.
#include "kivo_rwlock.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_sync_internal.h"

using kivo::internal::or_empty;

namespace {

struct Rwlock {
  kivo_handle_header_t header;
  kivo_handle_t segment;     // null for a private lock
  pthread_rwlock_t *rwlock;  // never null in a live object
};

kivo_handle_t private_rwlock_create() {
  auto *p = static_cast<Rwlock *>(kivo_mem_alloc(sizeof(Rwlock)));
  RVON(p, KIVO_INVALID_HANDLE);
  p->header.cb = sizeof(Rwlock);
  p->header.handle_type = KIVO_HANDLE_TYPE_RWLOCK;
  p->rwlock = static_cast<pthread_rwlock_t *>(kivo_mem_alloc(sizeof(pthread_rwlock_t)));
  if (p->rwlock == nullptr || pthread_rwlock_init(p->rwlock, nullptr) != 0) {
    kivo_mem_free(p->rwlock);
    kivo_mem_free(p);
    return KIVO_INVALID_HANDLE;
  }
  return p;
}

struct LockOps {
  int (*block)(pthread_rwlock_t *);
  int (*attempt)(pthread_rwlock_t *);
};
constexpr LockOps kWrite{pthread_rwlock_wrlock, pthread_rwlock_trywrlock};
constexpr LockOps kRead{pthread_rwlock_rdlock, pthread_rwlock_tryrdlock};

// The error number of the last try, 0 when the lock is held.
int timed_lock(pthread_rwlock_t *lock, uint32_t timeout_ms, const LockOps &ops) {
  if (timeout_ms == 0xFFFFFFFFu) return ops.block(lock);
  if (timeout_ms == 0) return ops.attempt(lock);
  uint32_t start = kivo::internal::monotonic_ms();
  int rc;
  // Only contention is worth waiting out; other errors will not go away.
  while ((rc = ops.attempt(lock)) == EBUSY || rc == EAGAIN) {
    if (kivo::internal::monotonic_ms() - start > timeout_ms) break;
    kivo::internal::sleep_ms(1);
  }
  return rc;
}

bool lock(kivo_handle_t handle, uint32_t timeout_ms, bool write) {
  auto *p = static_cast<Rwlock *>(handle);
  int rc = -1;
  if (p == nullptr)
    KIVO_ERROR("invalid rwlock handle!");
  else
    rc = timed_lock(p->rwlock, timeout_ms, write ? kWrite : kRead);
  if (rc == 0) return true;
  if (write)
    KIVO_WARN("rwlock = %p, rc = %d, error = %s", handle, rc, strerror(rc));
  else
    KIVO_DEBUG("rwlock = %p, rc = %d, error = %s", handle, rc, strerror(rc));
  return false;
}

}  // namespace

extern "C" {

bool kivo_rwlock_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_rwlock_uninit(void) { KIVO_TRACE(""); }

kivo_handle_t kivo_rwlock_create(const char *name) {
  if (name == nullptr) return private_rwlock_create();
  // Named locks live in shared memory segments, which this build lacks.
  KIVO_ERROR("named rwlock %s is not available: no shared memory segments", name);
  return KIVO_INVALID_HANDLE;
}

kivo_handle_t kivo_rwlock_open(const char *name) {
  RVON(name, KIVO_INVALID_HANDLE);
  KIVO_ERROR("named rwlock %s is not available: no shared memory segments", name);
  return KIVO_INVALID_HANDLE;
}

void kivo_rwlock_destroy(kivo_handle_t handle) {
  auto *p = static_cast<Rwlock *>(handle);
  if (p == nullptr) return;
  pthread_rwlock_destroy(p->rwlock);
  if (p->segment != nullptr)
    kivo_close_handle(p->segment);
  else
    kivo_mem_free(p->rwlock);
  kivo_mem_free(p);
}

bool kivo_rwlock_wrlock(kivo_handle_t handle, uint32_t timeout_ms) {
  return lock(handle, timeout_ms, true);
}

bool kivo_rwlock_rdlock(kivo_handle_t handle, uint32_t timeout_ms) {
  return lock(handle, timeout_ms, false);
}

void kivo_rwlock_unlock(kivo_handle_t handle) {
  auto *p = static_cast<Rwlock *>(handle);
  if (p == nullptr) {
    KIVO_ERROR("invalid rwlock handle!");
    return;
  }
  pthread_rwlock_unlock(p->rwlock);
}

bool kivo_rwlock_wrlock_dbg(const char *file, int32_t line, const char *func, kivo_handle_t handle,
                            uint32_t timeout_ms) {
  KIVO_INFO("[%s:%d:%s] %p %u WWW-", or_empty(file), (int)line, or_empty(func), handle, timeout_ms);
  bool ok = kivo_rwlock_wrlock(handle, timeout_ms);
  KIVO_INFO("[%s:%d:%s] %p %u WWW=%d", or_empty(file), (int)line, or_empty(func), handle,
            timeout_ms, ok ? 1 : 0);
  return ok;
}

bool kivo_rwlock_rdlock_dbg(const char *file, int32_t line, const char *func, kivo_handle_t handle,
                            uint32_t timeout_ms) {
  KIVO_INFO("[%s:%d:%s] %p %u RRR-", or_empty(file), (int)line, or_empty(func), handle, timeout_ms);
  bool ok = kivo_rwlock_rdlock(handle, timeout_ms);
  KIVO_INFO("[%s:%d:%s] %p %u RRR=%d", or_empty(file), (int)line, or_empty(func), handle,
            timeout_ms, ok ? 1 : 0);
  return ok;
}

void kivo_rwlock_unlock_dbg(const char *file, int32_t line, const char *func,
                            kivo_handle_t handle) {
  KIVO_INFO("[%s:%d:%s] %p UUU-", or_empty(file), (int)line, or_empty(func), handle);
  kivo_rwlock_unlock(handle);
  KIVO_INFO("[%s:%d:%s] %p UUU=", or_empty(file), (int)line, or_empty(func), handle);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_RWLOCK, kivo_rwlock_destroy);
