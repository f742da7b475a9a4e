// Shared events of the block allocator: a record in a heap block, set,
// reset and waited for by any process that maps the heap.
#include "kivo_shmx.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_shmx_internal.h"
#include "kivo_shmx_layout.h"
#include "kivo_systick.h"

namespace ki = kivo::internal;
using ki::ShmxBlock;
using namespace kivo::internal::shmx;  // NOLINT: the helpers of the heap

namespace {

// Waiters sleep on `wake` (a futex word), not on the condition variable: a
// process killed inside a condition wait leaves the condition's state
// behind, and the next signal would block for ever under the mutex. A dead
// futex waiter holds nothing. The condition stays initialised, so the
// record is what it always was.
struct EventRecord {
  uint32_t fourcc;
  uint32_t wake;  // advanced by every set, under the mutex
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint8_t manual_reset;
  uint8_t signalled;
};
static_assert(offsetof(EventRecord, mutex) == 8 && offsetof(EventRecord, cond) == 48 &&
              offsetof(EventRecord, manual_reset) == 96 && offsetof(EventRecord, signalled) == 97);
static_assert(sizeof(EventRecord) + 3 <= ki::kShmxEventDataSize - 1);

// The record of the event at data offset `offset`, or null (logged at the
// caller's chosen level when the fourcc does not match).
EventRecord *event_at(Shmx *s, uint32_t offset, uint32_t *fourcc_seen) {
  ShmxBlock *b = block_of(s, kivo_shmx_offset_to_ptr(s, offset));
  if (b == nullptr ||
      load_shared_word(b->alloc_size) < ki::kShmxBlockHeader + ki::kShmxEventDataSize)
    return nullptr;
  uint8_t *d = data_of(b);
  uint8_t dist = d[ki::kShmxEventDataSize - 1];
  if (dist > 3) return nullptr;
  uint8_t *at = d + dist;
  if ((reinterpret_cast<uintptr_t>(at) & 3) != 0) return nullptr;
  *fourcc_seen = shared(*reinterpret_cast<uint32_t *>(at)).load(std::memory_order_acquire);
  // Our events lie 8-byte aligned; the platform's mutex wants it.
  if ((reinterpret_cast<uintptr_t>(at) & 7) != 0) return nullptr;
  return reinterpret_cast<EventRecord *>(at);
}

// A holder that died leaves the mutex to us, consistent again.
int event_lock_result(EventRecord *e, int rc) {
  if (rc == EOWNERDEAD) {
    KIVO_WARN("event mutex %p: its holder died, made consistent", static_cast<void *>(e));
    rc = pthread_mutex_consistent(&e->mutex);
  }
  return rc;
}

int event_lock(EventRecord *e) { return event_lock_result(e, pthread_mutex_lock(&e->mutex)); }

int event_trylock(EventRecord *e) { return event_lock_result(e, pthread_mutex_trylock(&e->mutex)); }

// A waiter that was woken but died before it looked would leave an
// auto-reset signal to nobody: waiters look again at least this often.
constexpr uint32_t kEventSliceMs = 200;

long event_futex(uint32_t *word, int op, uint32_t val, const timespec *rel) {
  return syscall(SYS_futex, word, op, val, rel, nullptr, 0);
}

// Marks the event and advances the word; the caller wakes after unlocking.
void event_set_locked(EventRecord *e) {
  e->signalled = 1;
  shared(e->wake).fetch_add(1, std::memory_order_release);
}

// All waiters of a manual-reset event, one of an auto-reset one.
bool event_wake(EventRecord *e, bool manual) {
  if (event_futex(&e->wake, FUTEX_WAKE, manual ? INT32_MAX : 1, nullptr) < 0) {
    int rc = errno;
    KIVO_ERROR("failed to signal the condition variable, error = %d (%s)", rc, strerror(rc));
    return false;
  }
  return true;
}

// The event at `offset`, locked, for a set or a reset; null (logged) when
// there is none or its mutex cannot be had.
EventRecord *event_lock_for_change(kivo_handle_t shmx, uint32_t offset) {
  Shmx *s = as_shmx(shmx);
  void *evt_buf = s != nullptr ? kivo_shmx_offset_to_ptr(shmx, offset) : nullptr;
  if (evt_buf == nullptr) {
    KIVO_DEBUG("RVON(evt_buf,false) failed");  // the public functions' result
    return nullptr;
  }
  uint32_t fourcc = 0;
  EventRecord *e = event_at(s, offset, &fourcc);
  if (e == nullptr || fourcc != ki::kShmxEventFourcc) {
    KIVO_WARN("fourcc [%u] mismatch!", fourcc);
    return nullptr;
  }
  int rc = event_lock(e);
  if (rc != 0) {
    KIVO_ERROR("failed to lock mutex, error = %d (%s)", rc, strerror(rc));
    return nullptr;
  }
  return e;
}

}  // namespace

namespace kivo::internal {

bool shmx_event_mutex_lock(kivo_handle_t shmx, uint32_t offset) {
  Shmx *s = as_shmx(shmx);
  uint32_t fourcc = 0;
  EventRecord *e = s != nullptr ? event_at(s, offset, &fourcc) : nullptr;
  return e != nullptr && event_lock(e) == 0;
}

}  // namespace kivo::internal

extern "C" {

uint32_t kivo_shmx_event_create(kivo_handle_t shmx, bool manual_reset, bool initial_state) try {
  // The record's place is fixed (the first 4-byte aligned address of the
  // data), but the mutex and condition inside want 8-byte alignment. A
  // block without it is put aside with a small spacer block, which moves
  // the next new block by 4 bytes; all that was put aside goes back.
  uint8_t *d = nullptr;
  void *aside[16] = {nullptr};
  for (int i = 0; i < 16 && d == nullptr; i += 2) {
    auto *p = static_cast<uint8_t *>(kivo_shmx_blk_alloc(shmx, ki::kShmxEventDataSize));
    if (p == nullptr) break;
    if ((reinterpret_cast<uintptr_t>(p) & 7) == 0) {
      d = p;
    } else {
      aside[i] = p;
      aside[i + 1] = kivo_shmx_blk_alloc(shmx, 1);  // a 60-byte block
    }
  }
  for (void *p : aside)
    if (p != nullptr) kivo_shmx_blk_free(shmx, p);
  if (d == nullptr) {
    KIVO_ERROR("no block for an event");
    return 0;
  }
  d[ki::kShmxEventDataSize - 1] = 0;  // distance to the record
  auto *e = reinterpret_cast<EventRecord *>(d);
  pthread_mutexattr_t ma;
  pthread_condattr_t ca;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  shared(e->wake).store(0, std::memory_order_relaxed);
  int rc = pthread_mutex_init(&e->mutex, &ma);
  if (rc == 0) rc = pthread_cond_init(&e->cond, &ca);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_destroy(&ca);
  if (rc != 0) {
    KIVO_ERROR("failed to initialise the event, error = %d (%s)", rc, strerror(rc));
    kivo_shmx_blk_free(shmx, d);
    return 0;
  }
  e->manual_reset = manual_reset ? 1 : 0;
  e->signalled = initial_state ? 1 : 0;
  shared(e->fourcc).store(ki::kShmxEventFourcc, std::memory_order_release);
  return kivo_shmx_offset_from_ptr(shmx, d);
}
KIVO_CATCH_ALL(0)

void kivo_shmx_event_destroy(kivo_handle_t shmx, uint32_t offset) try {
  Shmx *s = as_shmx(shmx);
  void *evt_buf = s != nullptr ? kivo_shmx_offset_to_ptr(shmx, offset) : nullptr;
  RON(evt_buf);
  uint32_t fourcc = 0;
  EventRecord *e = event_at(s, offset, &fourcc);
  if (e == nullptr || fourcc != ki::kShmxEventFourcc) {
    KIVO_WARN("fourcc %u mismatch!", fourcc);
    return;
  }
  store_shared_word(e->fourcc, 0);
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  kivo_shmx_blk_free(shmx, evt_buf);
}
KIVO_CATCH_ALL()

bool kivo_shmx_event_set(kivo_handle_t shmx, uint32_t offset) try {
  EventRecord *e = event_lock_for_change(shmx, offset);
  if (e == nullptr) return false;
  event_set_locked(e);
  bool manual = e->manual_reset != 0;
  pthread_mutex_unlock(&e->mutex);
  return event_wake(e, manual);
}
KIVO_CATCH_ALL(false)

bool kivo_shmx_event_reset(kivo_handle_t shmx, uint32_t offset) try {
  EventRecord *e = event_lock_for_change(shmx, offset);
  if (e == nullptr) return false;
  e->signalled = 0;
  pthread_mutex_unlock(&e->mutex);
  return true;
}
KIVO_CATCH_ALL(false)

bool kivo_shmx_event_wait(kivo_handle_t shmx, uint32_t offset, uint32_t timeout_ms) try {
  Shmx *s = as_shmx(shmx);
  void *evt_buf = s != nullptr ? kivo_shmx_offset_to_ptr(shmx, offset) : nullptr;
  RVON(evt_buf, false);
  uint32_t fourcc = 0;
  EventRecord *e = event_at(s, offset, &fourcc);
  if (e == nullptr || fourcc != ki::kShmxEventFourcc) {
    KIVO_WARN("fourcc mismatch! expected = [0x%x], actual = [0x%x]", ki::kShmxEventFourcc, fourcc);
    if (timeout_ms != 0 && timeout_ms != KIVO_WAIT_FOREVER) kivo_systick_sleep(timeout_ms);
    return false;
  }
  const ki::Deadline deadline = ki::Deadline::after_ms(timeout_ms);
  int rc = deadline.is_single_try() ? event_trylock(e) : event_lock(e);
  if (rc == EBUSY) return false;
  if (rc != 0) {
    KIVO_ERROR("failed to lock mutex, error = [%d](%s)", rc, strerror(rc));
    return false;
  }
  bool signalled = e->signalled != 0;
  while (!signalled && !deadline.is_single_try()) {
    // The word is read under the mutex: a set after we let go changes it,
    // and the kernel then does not put us to sleep.
    uint32_t seen = shared(e->wake).load(std::memory_order_acquire);
    pthread_mutex_unlock(&e->mutex);
    uint32_t slice = kEventSliceMs;
    if (!deadline.is_forever()) slice = std::min(slice, deadline.remaining_ms());
    timespec rel{static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000L};
    if (slice > 0) event_futex(&e->wake, FUTEX_WAIT, seen, &rel);
    rc = event_lock(e);
    if (rc != 0) {
      KIVO_ERROR("failed to lock mutex, error = [%d](%s)", rc, strerror(rc));
      return false;
    }
    signalled = e->signalled != 0;
    if (deadline.expired()) break;
  }
  if (signalled && !e->manual_reset) e->signalled = 0;
  pthread_mutex_unlock(&e->mutex);
  return signalled;
}
KIVO_CATCH_ALL(false)

}  // extern "C"
