// Mutexes: a default POSIX mutex behind a handle. A private mutex owns a
// separate allocation; a named one points into its shared segment.
#include "kivo_mutex.h"

#include <pthread.h>

#include "kivo_internal.h"
#include "kivo_mem.h"

namespace {

struct Mutex {
  kivo_handle_header_t header;
  kivo_handle_t segment;   // null for a private mutex
  pthread_mutex_t *mutex;  // never null in a live object
};

kivo_handle_t private_mutex_create() {
  auto *p = static_cast<Mutex *>(kivo_mem_alloc(sizeof(Mutex)));
  RVON(p, KIVO_INVALID_HANDLE);
  p->header.cb = sizeof(Mutex);
  p->header.handle_type = KIVO_HANDLE_TYPE_MUTEX;
  p->mutex = static_cast<pthread_mutex_t *>(kivo_mem_alloc(sizeof(pthread_mutex_t)));
  if (p->mutex == nullptr || pthread_mutex_init(p->mutex, nullptr) != 0) {
    kivo_mem_free(p->mutex);
    kivo_mem_free(p);
    return KIVO_INVALID_HANDLE;
  }
  return p;
}

}  // namespace

extern "C" {

bool kivo_mutex_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_mutex_uninit(void) { KIVO_TRACE(""); }

kivo_handle_t kivo_mutex_create(bool flag, const char *name) {
  (void)flag;
  if (name == nullptr) return private_mutex_create();
  // Named mutexes live in shared memory segments, which this build lacks.
  KIVO_ERROR("named mutex %s is not available: no shared memory segments", name);
  return KIVO_INVALID_HANDLE;
}

kivo_handle_t kivo_mutex_open(const char *name) {
  RVON(name, KIVO_INVALID_HANDLE);
  KIVO_ERROR("named mutex %s is not available: no shared memory segments", name);
  return KIVO_INVALID_HANDLE;
}

void kivo_mutex_destroy(kivo_handle_t handle) {
  auto *m = static_cast<Mutex *>(handle);
  if (m == nullptr) return;
  pthread_mutex_destroy(m->mutex);
  if (m->segment != nullptr)
    kivo_close_handle(m->segment);
  else
    kivo_mem_free(m->mutex);
  kivo_mem_free(m);
}

int32_t kivo_mutex_lock(kivo_handle_t handle) {
  if (handle == nullptr) return -1;
  return pthread_mutex_lock(static_cast<Mutex *>(handle)->mutex);
}

int32_t kivo_mutex_unlock(kivo_handle_t handle) {
  if (handle == nullptr) return -1;
  return pthread_mutex_unlock(static_cast<Mutex *>(handle)->mutex);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_MUTEX, kivo_mutex_destroy);
