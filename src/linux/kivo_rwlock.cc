// Read-write locks: a default POSIX read-write lock behind a handle. Timed
// locking polls with 1 ms sleeps, measured on the monotonic clock.
#include "kivo_rwlock.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_lock_handle.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;
using ki::or_empty;

namespace {

// The blocking and the single-try call for one side of the lock, so that timed_lock serves readers
// and writers alike. These pthread functions return the error number and do not report through
// errno.
struct LockOps {
  int (*block)(pthread_rwlock_t *);
  int (*attempt)(pthread_rwlock_t *);
};
constexpr LockOps kWrite{pthread_rwlock_wrlock, pthread_rwlock_trywrlock};
constexpr LockOps kRead{pthread_rwlock_rdlock, pthread_rwlock_tryrdlock};

// The error number of the last try, 0 when the lock is held.
int timed_lock(pthread_rwlock_t *lock, uint32_t timeout_ms, const LockOps &ops) {
  if (timeout_ms == KIVO_WAIT_FOREVER) return ops.block(lock);
  // 0 is a single try.
  const ki::Deadline deadline = ki::Deadline::after_ms(timeout_ms);
  int rc;
  // Only contention is worth waiting out; other errors will not go away.
  while ((rc = ops.attempt(lock)) == EBUSY || rc == EAGAIN) {
    // Leaving here keeps the EBUSY or EAGAIN of the last try in rc, so a time-out reaches the
    // caller as a nonzero code.
    if (deadline.expired()) break;
    // A polling thread is not queued on the lock between tries, so others may take it first, even
    // if they came later.
    kivo_systick_sleep(deadline.sleep_ms(1));
  }
  return rc;
}

bool lock(kivo_handle_t handle, uint32_t timeout_ms, bool write) {
  // Stays -1 for an invalid handle, which then takes the failure path below and logs a second
  // line.
  int rc = -1;
  pthread_rwlock_t *rw = ki::lock_of<pthread_rwlock_t>(handle, KIVO_HANDLE_TYPE_RWLOCK);
  if (rw == nullptr)
    KIVO_ERROR("invalid rwlock handle!");
  else
    rc = timed_lock(rw, timeout_ms, write ? kWrite : kRead);
  if (rc == 0) return true;
  // A time-out counts as a failure too: a write try with timeout 0 on a held lock warns with
  // EBUSY, while a read try logs at debug level only.
  if (write)
    KIVO_WARN("rwlock = %p, rc = %d, error = %s", handle, rc, strerror(rc));
  else
    KIVO_DEBUG("rwlock = %p, rc = %d, error = %s", handle, rc, strerror(rc));
  return false;
}

// Logs one line ending in "-" before the attempt and one ending in "=1" or "=0" after it. A "-"
// line with no matching "=" points to a thread still waiting.
bool lock_dbg(const char *file, int32_t line, const char *func, kivo_handle_t handle,
              uint32_t timeout_ms, bool write) {
  const char *tag = write ? "WWW" : "RRR";
  KIVO_INFO("[%s:%d:%s] %p %u %s-", or_empty(file), (int)line, or_empty(func), handle, timeout_ms,
            tag);
  bool ok = lock(handle, timeout_ms, write);
  KIVO_INFO("[%s:%d:%s] %p %u %s=%d", or_empty(file), (int)line, or_empty(func), handle, timeout_ms,
            tag, ok ? 1 : 0);
  return ok;
}

// The default attribute makes a lock private to one process, so sharing must be set before the
// lock is initialised. The attribute object is destroyed on success as well, which does not affect
// the finished lock.
bool init_shared(pthread_rwlock_t *lock, const char *segment_name) {
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) {
    KIVO_ERROR("fail to initial rwlock attr for rwlock %s", segment_name);
    return false;
  }
  bool ok = false;
  if (pthread_rwlockattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) != 0)
    KIVO_ERROR("fail to set share attr for rwlock %s", segment_name);
  else if (pthread_rwlock_init(lock, &attr) != 0)
    KIVO_ERROR("fail to initial rwlock %s", segment_name);
  else
    ok = true;
  pthread_rwlockattr_destroy(&attr);
  return ok;
}

// Create and open both use this one description, so the two sides agree on it.
constexpr ki::NamedLockKind<pthread_rwlock_t> kNamedRwlock{"RWLOCK_%s", "KIVORWLK", "rwlock",
                                                           init_shared};
// Plain text handed to the named calls: renaming the functions or constants it mentions does not
// update it.
constexpr char kEmptyCheck[] = "RVOF(kivo_str_len( name ) > 0,KIVO_INVALID_HANDLE) failed";
constexpr char kFormatCheck[] =
    "RVOF(kivo_str_printf( rwlock_name, KIVO_NAME_MAX, RWLOCK_MEMORY_NAME_PATTERN, name ) > "
    "0,KIVO_INVALID_HANDLE) failed";

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(rwlock)

kivo_handle_t kivo_rwlock_create(const char *name) {
  // Only a null name gives a private lock; an empty one goes on to the named path.
  if (name == nullptr) return ki::private_lock_create(KIVO_HANDLE_TYPE_RWLOCK, pthread_rwlock_init);
  return ki::named_lock_create(KIVO_HANDLE_TYPE_RWLOCK, kNamedRwlock, name, kEmptyCheck,
                               kFormatCheck);
}

kivo_handle_t kivo_rwlock_open(const char *name) {
  // There is no private fallback here: a null name is passed on as it is.
  return ki::named_lock_open(KIVO_HANDLE_TYPE_RWLOCK, kNamedRwlock, name, kEmptyCheck,
                             kFormatCheck);
}

void kivo_rwlock_destroy(kivo_handle_t handle) {
  ki::lock_handle_destroy(handle, KIVO_HANDLE_TYPE_RWLOCK, pthread_rwlock_destroy);
}

// A thread that already holds the lock, even for reading, gets EBUSY on each try, so a finite
// time-out runs out and the result is false.
bool kivo_rwlock_wrlock(kivo_handle_t handle, uint32_t timeout_ms) {
  return lock(handle, timeout_ms, true);
}

bool kivo_rwlock_rdlock(kivo_handle_t handle, uint32_t timeout_ms) {
  return lock(handle, timeout_ms, false);
}

// Releases a read or a write hold alike; the calling thread must hold the lock. The result of
// pthread_rwlock_unlock is not reported.
void kivo_rwlock_unlock(kivo_handle_t handle) {
  pthread_rwlock_t *rw = ki::lock_of<pthread_rwlock_t>(handle, KIVO_HANDLE_TYPE_RWLOCK);
  if (rw == nullptr) {
    KIVO_ERROR("invalid rwlock handle!");
    return;
  }
  pthread_rwlock_unlock(rw);
}

bool kivo_rwlock_wrlock_dbg(const char *file, int32_t line, const char *func, kivo_handle_t handle,
                            uint32_t timeout_ms) {
  return lock_dbg(file, line, func, handle, timeout_ms, true);
}

bool kivo_rwlock_rdlock_dbg(const char *file, int32_t line, const char *func, kivo_handle_t handle,
                            uint32_t timeout_ms) {
  return lock_dbg(file, line, func, handle, timeout_ms, false);
}

void kivo_rwlock_unlock_dbg(const char *file, int32_t line, const char *func,
                            kivo_handle_t handle) {
  KIVO_INFO("[%s:%d:%s] %p UUU-", or_empty(file), (int)line, or_empty(func), handle);
  // The lock is free before the next line is logged, so another thread's "WWW=1" may appear ahead
  // of this "UUU=".
  kivo_rwlock_unlock(handle);
  KIVO_INFO("[%s:%d:%s] %p UUU=", or_empty(file), (int)line, or_empty(func), handle);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_RWLOCK, kivo_rwlock_destroy);
