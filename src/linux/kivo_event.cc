// Events: a flag under a mutex and a condition on the monotonic clock, so
// calendar time changes neither lengthen nor shorten a wait.
#include "kivo_event.h"

#include <pthread.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_sync_internal.h"
#include "kivo_deadline.h"
#include "kivo_handle.h"

using kivo::internal::PosixMutex;
using kivo::internal::PosixMutexLock;

namespace ki = kivo::internal;

namespace {

struct Event {
  kivo_handle_header_t header;
  PosixMutex lock;
  pthread_cond_t condition;
  pthread_condattr_t condition_attr;  // kept until destroy
  bool manual_reset;
  bool signaled KIVO_GUARDED_BY(lock);
};

// Waits until the event is signaled or the time-out passes; `e->lock` held.
void wait_signaled(Event *e, const ki::Deadline &deadline) KIVO_REQUIRES(e->lock) {
  if (deadline.is_forever()) {
    while (!e->signaled) pthread_cond_wait(&e->condition, e->lock.native());
    return;
  }
  // One deadline for the whole wait: a spurious wake-up must not restart it.
  const timespec end = deadline.monotonic_timespec();
  while (!e->signaled) {
    if (pthread_cond_timedwait(&e->condition, e->lock.native(), &end) != 0) return;
  }
}

}  // namespace

namespace kivo::internal {

pthread_cond_t *event_condition(kivo_handle_t event) {
  return &static_cast<Event *>(event)->condition;
}

}  // namespace kivo::internal

extern "C" {

KIVO_TRACE_ONLY_MODULE(event)

kivo_handle_t kivo_event_create(bool manual_reset, bool initial_state) {
  Event *e = ki::handle_new<Event>(KIVO_HANDLE_TYPE_EVENT);
  if (e == nullptr) return KIVO_INVALID_HANDLE;
  e->manual_reset = manual_reset;
  int stage = 0;  // how many of the three objects exist
  do {
    if (e->lock.init() != 0) break;
    ++stage;
    if (pthread_condattr_init(&e->condition_attr) != 0) break;
    ++stage;
    if (pthread_condattr_setclock(&e->condition_attr, CLOCK_MONOTONIC) != 0 ||
        pthread_cond_init(&e->condition, &e->condition_attr) != 0)
      break;
    if (initial_state) kivo_event_set(e);
    return e;
  } while (0);
  if (stage > 1) pthread_condattr_destroy(&e->condition_attr);
  if (stage > 0) e->lock.destroy();
  ki::handle_delete(e);
  return KIVO_INVALID_HANDLE;
}

void kivo_event_destroy(kivo_handle_t handle) {
  if (handle == nullptr) return;
  KIVO_HANDLE_CHECK(Event, e, handle, KIVO_HANDLE_TYPE_EVENT);
  pthread_cond_destroy(&e->condition);
  pthread_condattr_destroy(&e->condition_attr);
  e->lock.destroy();
  ki::handle_delete(e);
}

bool kivo_event_set(kivo_handle_t handle) {
  KIVO_HANDLE_CHECK(Event, e, handle, KIVO_HANDLE_TYPE_EVENT, false);
  PosixMutexLock guard(&e->lock);
  e->signaled = true;
  if (e->manual_reset)
    pthread_cond_broadcast(&e->condition);
  else
    pthread_cond_signal(&e->condition);
  return true;
}

bool kivo_event_reset(kivo_handle_t handle) {
  KIVO_HANDLE_CHECK(Event, e, handle, KIVO_HANDLE_TYPE_EVENT, false);
  PosixMutexLock guard(&e->lock);
  e->signaled = false;
  return true;
}

bool kivo_event_wait(kivo_handle_t handle, uint32_t timeout_ms) {
  KIVO_HANDLE_CHECK(Event, e, handle, KIVO_HANDLE_TYPE_EVENT, false);
  // The lock is only ever held for a few instructions (waiters release it
  // inside the condition wait), so a poll takes it too: a set event must
  // not read as unset because another thread was touching it.
  const ki::Deadline deadline = ki::Deadline::after_ms(timeout_ms);  // 0: a single try
  PosixMutexLock guard(&e->lock);
  if (!deadline.is_single_try()) wait_signaled(e, deadline);
  bool signaled = e->signaled;
  if (signaled && !e->manual_reset) e->signaled = false;  // the waiter consumes it
  return signaled;
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_EVENT, kivo_event_destroy);
