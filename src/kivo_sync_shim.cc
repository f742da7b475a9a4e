// Stand-in primitives for the thread modules: plain POSIX objects on the
// monotonic clock.
#include "kivo_sync_shim.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include "kivo_mem.h"
#include "kivo_systick.h"

namespace kivo::sync {
namespace {

// The flag under lock is the event's state, and cond only wakes threads to look at it again. A set
// with no waiter is therefore kept until a wait consumes it or a reset clears it.
struct Event {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  bool manual_reset;
  bool signaled;
};

struct Sem {
  sem_t sem;
};

// Absolute monotonic time ms from now. At 10.7 s, 1500 ms gives 11 s plus 1,200,000,000 ns, which
// the carry turns into 12.2 s; one carry is enough, as both parts are below a second.
timespec deadline_after(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

kivo_handle_t event_create(bool manual_reset, bool initial_state) {
  auto *e = static_cast<Event *>(kivo_mem_alloc(sizeof(Event)));
  if (e == nullptr) return nullptr;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits compare their deadline with the condition's own clock, which must match the one
  // deadline_after reads; the default is the realtime clock.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&e->cond, &attr);
  pthread_condattr_destroy(&attr);
  // The mutex is not initialized yet, so only the memory has to be given back.
  if (rc != 0) {
    kivo_mem_free(e);
    return nullptr;
  }
  pthread_mutex_init(&e->lock, nullptr);
  e->manual_reset = manual_reset;
  e->signaled = initial_state;
  return e;
}

void event_destroy(kivo_handle_t h) {
  auto *e = static_cast<Event *>(h);
  if (e == nullptr) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->lock);
  kivo_mem_free(e);
}

bool event_set(kivo_handle_t h) {
  auto *e = static_cast<Event *>(h);
  pthread_mutex_lock(&e->lock);
  e->signaled = true;
  // A manual-reset event stays set for all waiters, while an auto-reset one lets a single waiter
  // through, so waking more would be wasted.
  if (e->manual_reset)
    pthread_cond_broadcast(&e->cond);
  else
    pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->lock);
  return true;
}

bool event_reset(kivo_handle_t h) {
  auto *e = static_cast<Event *>(h);
  pthread_mutex_lock(&e->lock);
  e->signaled = false;
  pthread_mutex_unlock(&e->lock);
  return true;
}

bool event_wait(kivo_handle_t h, uint32_t timeout_ms) {
  auto *e = static_cast<Event *>(h);
  pthread_mutex_lock(&e->lock);
  if (!e->signaled && timeout_ms != 0) {
    // One deadline for the whole wait: spurious wake-ups must not extend it.
    timespec deadline = deadline_after(timeout_ms);
    while (!e->signaled) {
      if (timeout_ms == kInfinite) {
        pthread_cond_wait(&e->cond, &e->lock);
      } else if (pthread_cond_timedwait(&e->cond, &e->lock, &deadline) != 0) {
        break;
      }
    }
  }
  // Read again after the loop, so a set that lands just as the wait times out still counts as
  // success.
  bool signaled = e->signaled;
  // Clearing the flag before unlocking ensures that one set satisfies only one auto-reset wait.
  if (signaled && !e->manual_reset) e->signaled = false;
  pthread_mutex_unlock(&e->lock);
  return signaled;
}

kivo_handle_t semaphore_create(uint32_t initial_count) {
  auto *s = static_cast<Sem *>(kivo_mem_alloc(sizeof(Sem)));
  if (s == nullptr) return nullptr;
  if (sem_init(&s->sem, 0, initial_count) != 0) {
    kivo_mem_free(s);
    return nullptr;
  }
  return s;
}

void semaphore_destroy(kivo_handle_t h) {
  auto *s = static_cast<Sem *>(h);
  if (s == nullptr) return;
  sem_destroy(&s->sem);
  kivo_mem_free(s);
}

bool semaphore_wait(kivo_handle_t h, uint32_t timeout_ms) {
  auto *s = static_cast<Sem *>(h);
  if (timeout_ms == kInfinite) return sem_wait(&s->sem) == 0;
  if (timeout_ms == 0) return sem_trywait(&s->sem) == 0;
  timespec deadline = deadline_after(timeout_ms);
  int rc;
  // A signal handler can interrupt the wait; retrying with the same absolute deadline does not
  // lengthen it.
  while ((rc = sem_clockwait(&s->sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

void semaphore_release(kivo_handle_t h, uint32_t count) {
  auto *s = static_cast<Sem *>(h);
  for (uint32_t i = 0; i < count; ++i) sem_post(&s->sem);
}

uint32_t tick_get() { return kivo_systick_get(); }

uint32_t tick_elapsed(uint32_t start) { return kivo_systick_elapsed(start); }

void tick_sleep(uint32_t ms) { kivo_systick_sleep(ms); }

}  // namespace kivo::sync
