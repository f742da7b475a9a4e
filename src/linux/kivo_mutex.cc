// Mutexes: a default POSIX mutex behind a handle. A private mutex owns a
// separate allocation; a named one points into its shared segment.
#include "kivo_mutex.h"

#include <pthread.h>

#include "kivo_internal.h"
#include "kivo_lock_handle.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

extern "C" {

KIVO_TRACE_ONLY_MODULE(mutex)

kivo_handle_t kivo_mutex_create(bool flag, const char *name) {
  (void)flag;
  if (name == nullptr) return ki::private_lock_create(KIVO_HANDLE_TYPE_MUTEX, pthread_mutex_init);
  return ki::named_lock_unavailable("mutex", name);
}

kivo_handle_t kivo_mutex_open(const char *name) {
  RVON(name, KIVO_INVALID_HANDLE);
  return ki::named_lock_unavailable("mutex", name);
}

void kivo_mutex_destroy(kivo_handle_t handle) {
  ki::lock_handle_destroy(handle, KIVO_HANDLE_TYPE_MUTEX, pthread_mutex_destroy);
}

int32_t kivo_mutex_lock(kivo_handle_t handle) {
  pthread_mutex_t *m = ki::lock_of<pthread_mutex_t>(handle, KIVO_HANDLE_TYPE_MUTEX);
  if (m == nullptr) return -1;
  return pthread_mutex_lock(m);
}

int32_t kivo_mutex_unlock(kivo_handle_t handle) {
  pthread_mutex_t *m = ki::lock_of<pthread_mutex_t>(handle, KIVO_HANDLE_TYPE_MUTEX);
  if (m == nullptr) return -1;
  return pthread_mutex_unlock(m);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_MUTEX, kivo_mutex_destroy);
