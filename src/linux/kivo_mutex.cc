// Mutexes: a default POSIX mutex behind a handle. A private mutex owns a
// separate allocation; a named one points into its shared segment.
#include "kivo_mutex.h"

#include <errno.h>
#include <pthread.h>

#include "kivo_internal.h"
#include "kivo_lock_handle.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

// Named mutexes are robust: a holder that dies (SIGKILL included) leaves the
// mutex to the next locker instead of blocking everybody for good.
bool init_shared(pthread_mutex_t *mutex, const char *segment_name) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) {
    KIVO_ERROR("fail to initial mutex attr for mutex %s", segment_name);
    return false;
  }
  bool ok = false;
  if (pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) != 0 ||
      pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) != 0)
    KIVO_ERROR("fail to set share attr for mutex %s", segment_name);
  else if (pthread_mutex_init(mutex, &attr) != 0)
    KIVO_ERROR("fail to initial mutex %s", segment_name);
  else
    ok = true;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

constexpr ki::NamedLockKind<pthread_mutex_t> kNamedMutex{"MUTEX_%s", "BRHMUTEX", "mutex",
                                                         init_shared};
constexpr char kEmptyCheck[] = "RVOF(kivo_str_len( name ) > 0,KIVO_INVALID_HANDLE) failed";
constexpr char kFormatCheck[] =
    "RVOF(kivo_str_printf( mutex_name, KIVO_NAME_MAX, MUTEX_MEMORY_NAME_PATTERN, name ) > "
    "0,KIVO_INVALID_HANDLE) failed";

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(mutex)

kivo_handle_t kivo_mutex_create(bool flag, const char *name) {
  (void)flag;
  if (name == nullptr) return ki::private_lock_create(KIVO_HANDLE_TYPE_MUTEX, pthread_mutex_init);
  return ki::named_lock_create(KIVO_HANDLE_TYPE_MUTEX, kNamedMutex, name, kEmptyCheck,
                               kFormatCheck);
}

kivo_handle_t kivo_mutex_open(const char *name) {
  return ki::named_lock_open(KIVO_HANDLE_TYPE_MUTEX, kNamedMutex, name, kEmptyCheck, kFormatCheck);
}

void kivo_mutex_destroy(kivo_handle_t handle) {
  ki::lock_handle_destroy(handle, KIVO_HANDLE_TYPE_MUTEX, pthread_mutex_destroy);
}

int32_t kivo_mutex_lock(kivo_handle_t handle) {
  pthread_mutex_t *mutex = ki::lock_of<pthread_mutex_t>(handle, KIVO_HANDLE_TYPE_MUTEX);
  if (mutex == nullptr) return -1;
  int rc = pthread_mutex_lock(mutex);
  if (rc == EOWNERDEAD) {
    // The holder died with it: what it guarded may be half-changed, but the
    // lock itself is ours and usable again.
    rc = pthread_mutex_consistent(mutex);
    KIVO_WARN("mutex %p: its holder died, made consistent (rc = %d)", handle, rc);
  }
  return rc;
}

int32_t kivo_mutex_unlock(kivo_handle_t handle) {
  pthread_mutex_t *m = ki::lock_of<pthread_mutex_t>(handle, KIVO_HANDLE_TYPE_MUTEX);
  if (m == nullptr) return -1;
  return pthread_mutex_unlock(m);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_MUTEX, kivo_mutex_destroy);
