// Read-write locks: a default POSIX read-write lock behind a handle. Timed
// locking polls with 1 ms sleeps, measured on the monotonic clock.
//
// A named lock also survives its holders: a process that dies holding it
// (as writer or reader) would block it for good, since the POSIX lock has no
// owner to look at. So each handle marks its holding with a shared record
// lock on a side file next to the segment's name file, which the kernel
// drops when the process dies. A locker that finds the lock busy while no
// live process marks it restores it. Lockers take and mark the lock inside
// a short shared "gate" (another byte of the side file); the restorer holds
// the gate exclusively, so nobody is between taking and marking while it
// looks.
#include "kivo_rwlock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_lock_handle.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_handle.h"
#include "kivo_mem.h"
#include "kivo_shared_path.h"
#include "kivo_shm_internal.h"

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

bool init_shared(pthread_rwlock_t *lock, const char *segment_name);

// Bytes of the side file: the gate and the holders' marks.
constexpr off_t kGate = 0;
constexpr off_t kMarks = 1;
// A busy lock is looked at this often for dead holders.
constexpr uint32_t kRestoreCheckMs = 100;

struct Holders {
  int fd = -1;
  bool creator = false;
  ki::PosixMutex mu;                       // one gate passage of this handle at a time
  uint32_t count KIVO_GUARDED_BY(mu) = 0;  // this handle's holds
  char path[PATH_MAX] = {0};
  char segment[KIVO_NAME_MAX] = {0};
};

// An open-file-description record lock of one byte: per handle, dropped by
// the kernel when the process dies.
bool record_lock(int fd, short type, off_t at) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

Holders *holders_of(kivo_handle_t handle) {
  auto *p = static_cast<ki::LockHandle<pthread_rwlock_t> *>(handle);
  return static_cast<Holders *>(p->holders);
}

// The side file of a named lock's segment: its name file's path plus
// ".holders", outside the pattern of name files.
bool holders_path(const char *segment, char *buf, size_t size) {
  char name_file[PATH_MAX];
  if (!ki::shm_name_path(segment, name_file, sizeof name_file)) return false;
  int n = snprintf(buf, size, "%s.holders", name_file);
  return n > 0 && static_cast<size_t>(n) < size;
}

void holders_close(Holders *h) {
  if (h == nullptr) return;
  if (h->fd >= 0) {
    if (h->creator) {
      struct stat a, b;
      if (fstat(h->fd, &a) == 0 && lstat(h->path, &b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino)
        unlink(h->path);
    }
    close(h->fd);
  }
  h->~Holders();
  kivo_mem_free(h);
}

// The creator makes the side file anew (a leftover goes, as the name file's
// does); an opener opens the one there. Null (logged) on failure.
Holders *holders_open(const char *segment, bool creator) {
  void *mem = kivo_mem_alloc(sizeof(Holders));
  if (mem == nullptr) return nullptr;
  auto *h = new (mem) Holders();
  h->creator = creator;
  snprintf(h->segment, sizeof h->segment, "%s", segment);
  if (!holders_path(segment, h->path, sizeof h->path)) {
    KIVO_ERROR("fail to copy name for share memory!");
    holders_close(h);
    return nullptr;
  }
  if (creator) {
    struct stat st;
    if (lstat(h->path, &st) == 0 && S_ISREG(st.st_mode)) unlink(h->path);
    h->fd = ki::shared_file_open(h->path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
  } else {
    h->fd = open(h->path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (h->fd >= 0 && (fstat(h->fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(h->fd);
      h->fd = -1;
      errno = EPERM;
    }
  }
  if (h->fd < 0) {
    int err = errno;
    KIVO_ERROR("Could not open the holders of rwlock %s [%s], errno = %d (%s).", segment, h->path,
               err, strerror(err));
    holders_close(h);
    return nullptr;
  }
  return h;
}

// One try through the gate: the error number of the try, 0 when held (and
// marked).
int holders_attempt(Holders *h, pthread_rwlock_t *lock, bool write) {
  ki::PosixMutexLock guard(&h->mu);
  if (!record_lock(h->fd, F_RDLCK, kGate)) return EBUSY;  // being restored
  int rc = write ? pthread_rwlock_trywrlock(lock) : pthread_rwlock_tryrdlock(lock);
  if (rc == 0 && h->count++ == 0) record_lock(h->fd, F_RDLCK, kMarks);
  record_lock(h->fd, F_UNLCK, kGate);
  return rc;
}

void holders_release(Holders *h) {
  ki::PosixMutexLock guard(&h->mu);
  if (h->count > 0 && --h->count == 0) record_lock(h->fd, F_UNLCK, kMarks);
}

// A busy lock that no live process marks was left by holders that died:
// made fresh again, with a warning.
void holders_restore_if_dead(kivo_handle_t handle, Holders *h, pthread_rwlock_t *lock) {
  ki::PosixMutexLock guard(&h->mu);
  if (h->count > 0) return;  // we hold it ourselves
  if (!record_lock(h->fd, F_WRLCK, kGate)) return;
  if (record_lock(h->fd, F_WRLCK, kMarks)) {
    int rc = pthread_rwlock_trywrlock(lock);
    if (rc == 0) {
      pthread_rwlock_unlock(lock);
    } else if (init_shared(lock, h->segment)) {
      KIVO_WARN("rwlock %p: its holders died, restored (rc = %d)", handle, rc);
    }
    record_lock(h->fd, F_UNLCK, kMarks);
  }
  record_lock(h->fd, F_UNLCK, kGate);
}

// A named lock's timed take: polls through the gate, and looks for dead
// holders when the lock stays busy.
int named_timed_lock(kivo_handle_t handle, Holders *h, pthread_rwlock_t *lock, uint32_t timeout_ms,
                     bool write) {
  const ki::Deadline deadline = ki::Deadline::after_ms(timeout_ms);
  const bool forever = timeout_ms == KIVO_WAIT_FOREVER;
  ki::Deadline next_check = ki::Deadline::after_ms(0);
  int rc;
  while ((rc = holders_attempt(h, lock, write)) == EBUSY || rc == EAGAIN) {
    if (next_check.expired()) {
      holders_restore_if_dead(handle, h, lock);
      next_check = ki::Deadline::after_ms(kRestoreCheckMs);
      if ((rc = holders_attempt(h, lock, write)) != EBUSY && rc != EAGAIN) break;
    }
    if (!forever && deadline.expired()) break;
    kivo_systick_sleep(forever ? 1 : deadline.sleep_ms(1));
  }
  return rc;
}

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
  int rc = -1;
  pthread_rwlock_t *rw = ki::lock_of<pthread_rwlock_t>(handle, KIVO_HANDLE_TYPE_RWLOCK);
  if (rw == nullptr)
    KIVO_ERROR("invalid rwlock handle!");
  else if (Holders *h = holders_of(handle))
    rc = named_timed_lock(handle, h, rw, timeout_ms, write);
  else
    rc = timed_lock(rw, timeout_ms, write ? kWrite : kRead);
  if (rc == 0) return true;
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

// A named lock's handle gets its holders' side file; without it the handle
// is closed again and null returned.
kivo_handle_t with_holders(kivo_handle_t handle, const char *name, bool creator) {
  if (handle == KIVO_INVALID_HANDLE) return handle;
  char segment[KIVO_NAME_MAX];
  ki::named_lock_segment_name(segment, "RWLOCK_%s", name);
  Holders *h = holders_open(segment, creator);
  if (h == nullptr) {
    kivo_rwlock_destroy(handle);
    return KIVO_INVALID_HANDLE;
  }
  static_cast<ki::LockHandle<pthread_rwlock_t> *>(handle)->holders = h;
  return handle;
}

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(rwlock)

kivo_handle_t kivo_rwlock_create(const char *name) {
  if (name == nullptr) return ki::private_lock_create(KIVO_HANDLE_TYPE_RWLOCK, pthread_rwlock_init);
  kivo_handle_t h =
      ki::named_lock_create(KIVO_HANDLE_TYPE_RWLOCK, kNamedRwlock, name, kEmptyCheck, kFormatCheck);
  return with_holders(h, name, true);
}

kivo_handle_t kivo_rwlock_open(const char *name) {
  kivo_handle_t h =
      ki::named_lock_open(KIVO_HANDLE_TYPE_RWLOCK, kNamedRwlock, name, kEmptyCheck, kFormatCheck);
  return with_holders(h, name, false);
}

void kivo_rwlock_destroy(kivo_handle_t handle) {
  if (ki::lock_of<pthread_rwlock_t>(handle, KIVO_HANDLE_TYPE_RWLOCK) != nullptr) {
    auto *p = static_cast<ki::LockHandle<pthread_rwlock_t> *>(handle);
    holders_close(static_cast<Holders *>(p->holders));
    p->holders = nullptr;
  }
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

void kivo_rwlock_unlock(kivo_handle_t handle) {
  pthread_rwlock_t *rw = ki::lock_of<pthread_rwlock_t>(handle, KIVO_HANDLE_TYPE_RWLOCK);
  if (rw == nullptr) {
    KIVO_ERROR("invalid rwlock handle!");
    return;
  }
  pthread_rwlock_unlock(rw);
  if (Holders *h = holders_of(handle)) holders_release(h);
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
