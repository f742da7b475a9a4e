// Thread pools: workers are managed threads that run one job at a time. The
// dispatcher takes a free worker from the pool's idle stack and hands it the
// job through the worker's state word; a worker spins a few microseconds for
// its next job before it sleeps on its launch semaphore (and not at all while
// the pools' awake threads fill the processors), and the semaphore is
// released only for a worker that sleeps.
#include "kivo_thread_pool.h"

#include <atomic>
#include <new>

#include "kivo_deadline.h"
#include "kivo_critical_section.h"
#include "kivo_event.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_semaphore.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_handle.h"

namespace {

using kivo::internal::CriticalSection;
using kivo::internal::CriticalSectionLock;

constexpr uint32_t kPollMs = 10;

// Busy wait before sleeping: long enough to cover the hand-over of a steady
// stream of short jobs, short enough that a worker whose next job is far off
// wastes little.
constexpr uint64_t kSpinNs = 3000;
// Pauses between two looks at the clock.
constexpr int kPausesPerClockRead = 16;

// The worker's state word. Only the worker leaves kJob; only a dispatcher
// (or destroy) leaves kFree and kSleeping.
enum : uint32_t {
  kFree = 0,      // in the idle stack (or being taken), no job
  kSleeping = 1,  // free, and asleep on sem_launch: a hand-over must release it
  kJob = 2,       // a job is stored or running: accepted, so it will run
  kQuit = 3,      // the pool is going away
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Holds the pool's section, trying it for a while before blocking on it: the
// section is held only for a few instructions, and a blocked thread would
// cost two system calls and a context switch per job.
class KIVO_SCOPED_CAPABILITY SpinLock {
 public:
  explicit SpinLock(CriticalSection *cs) KIVO_ACQUIRE(cs) : cs_(cs) {
    for (int i = 0; i < kLockSpins; ++i) {
      if (cs_->try_enter()) return;
      for (int k = 0; k < 8; ++k) cpu_relax();
    }
    cs_->enter();
  }
  ~SpinLock() KIVO_RELEASE() { cs_->leave(); }
  SpinLock(const SpinLock &) = delete;
  SpinLock &operator=(const SpinLock &) = delete;

 private:
  static constexpr int kLockSpins = 200;
  CriticalSection *cs_;
};

struct Worker {
  kivo_handle_t handle;
  // Counted in awake_workers; only the worker's own thread changes it.
  bool awake;
  kivo_handle_t sem_launch;
  std::atomic<uint32_t> state;
  kivo_thread_proc_t proc;
  void *arg1;
  void *arg2;
  Worker *next;
  // Every worker the pool made, idle or busy, so destroy reaches them all.
  Worker *next_made;
};

struct Pool {
  kivo_handle_header_t header;
  Worker *thread_list KIVO_GUARDED_BY(crit_sect);
  uint32_t max_thread_count;
  uint32_t created KIVO_GUARDED_BY(crit_sect);
  CriticalSection crit_sect;
  Worker *made KIVO_GUARDED_BY(crit_sect);
  bool closing KIVO_GUARDED_BY(crit_sect);
  // Workers in thread_list, readable without the lock by a spinning
  // dispatcher.
  std::atomic<uint32_t> idle;
  // Counts workers coming back to thread_list, for a dispatcher that waits
  // for an awake one.
  std::atomic<uint32_t> returns;
  // Threads waiting for a worker to come back; a returning worker sets
  // evt_returned only when there are any.
  std::atomic<uint32_t> waiters;
  kivo_handle_t evt_returned;
};

void work_thread_destory(Worker *thread) {
  RON(thread);
  // Stops and joins the thread; destroy has let its last job end.
  if (thread->handle) kivo_close_handle(thread->handle);
  kivo_semaphore_destroy(thread->sem_launch);
  thread->~Worker();
  kivo_mem_free(thread);
}

Worker *work_thread_create() {
  void *mem = kivo_mem_alloc(sizeof(Worker));
  Worker *w = mem ? new (mem) Worker() : nullptr;
  RVON(w, nullptr);
  do {
    w->sem_launch = kivo_semaphore_create(nullptr, 0);
    BOF(w->sem_launch != KIVO_INVALID_HANDLE);
    return w;
  } while (0);
  work_thread_destory(w);
  return nullptr;
}

// Pool workers not asleep on their semaphore (running a job or spinning), in
// all pools of the process. A spin only pays while a processor of the
// process's mask is left for it and for the thread that dispatches: with more
// threads awake it only delays them.
std::atomic<int32_t> awake_workers{0};

void set_awake(Worker *w, bool awake) {
  if (w->awake == awake) return;
  w->awake = awake;
  awake_workers.fetch_add(awake ? 1 : -1, std::memory_order_relaxed);
}

// Whether a thread may spin now: the awake workers and one dispatching
// thread fit on the processors.
bool spin_allowed() {
  return awake_workers.load(std::memory_order_relaxed) < kivo::internal::process_cpu_count();
}

// Tries `ready` for up to kSpinNs; true as soon as it holds.
template <typename Ready>
bool spin_until(Ready ready) {
  const uint64_t end = kivo::internal::monotonic_now_ns() + kSpinNs;
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (kivo::internal::monotonic_now_ns() >= end) return ready();
  }
}

// Waits until the worker leaves kFree: spins, then sleeps on sem_launch. A
// wait cut short by a signal only loops: the state word, not the semaphore,
// says whether a job is there. Returns with the worker counted awake.
uint32_t wait_for_job(Worker *w) {
  set_awake(w, true);
  auto has_job = [w] { return w->state.load(std::memory_order_acquire) != kFree; };
  if (spin_allowed() ? spin_until(has_job) : has_job())
    return w->state.load(std::memory_order_acquire);
  set_awake(w, false);
  uint32_t s = kFree;
  if (w->state.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) {
    while ((s = w->state.load(std::memory_order_acquire)) == kSleeping)
      (void)kivo_semaphore_wait(w->sem_launch, KIVO_WAIT_FOREVER);
  }
  set_awake(w, true);
  return s;
}

// Hands the stored job (or the quit request) to a free worker; false when the
// worker is already told to quit.
bool publish(Worker *w, uint32_t to) {
  uint32_t s = w->state.load(std::memory_order_relaxed);
  do {
    if (s != kFree && s != kSleeping) return false;
  } while (!w->state.compare_exchange_weak(s, to, std::memory_order_acq_rel));
  if (s == kSleeping) kivo_semaphore_release(w->sem_launch, 1, nullptr);
  return true;
}

// Waits up to `ms` for a worker to come back to the pool, returning early
// once `done()` holds. Spins first while a worker is running and a processor
// is free for the spin: a short job ends within microseconds.
template <typename Done>
void wait_returned(Pool *tp, uint32_t ms, Done done) {
  if (awake_workers.load(std::memory_order_relaxed) > 0 && spin_allowed() && spin_until(done))
    return;
  tp->waiters.fetch_add(1);
  if (!done()) (void)kivo_event_wait(tp->evt_returned, ms);
  tp->waiters.fetch_sub(1);
}

// A job that throws is logged and ends as if it had returned: the worker
// goes back to the pool.
void run_job(kivo_thread_proc_t proc, void *arg1, void *arg2) try { proc(arg1, arg2); }
KIVO_CATCH_ALL()

void *work_thread_proc(void *pool, void *worker) {
  auto *tp = static_cast<Pool *>(pool);
  auto *w = static_cast<Worker *>(worker);
  const char *name = kivo_thread_get_name();
  KIVO_DEBUG("[%s] enter", name);
  KIVO_DEBUG("[%s] set ready event", name);
  uint32_t s = wait_for_job(w);
  KIVO_DEBUG("[%s] reset ready event", name);
  if (s == kQuit) {
    set_awake(w, false);
    KIVO_DEBUG("[%s] exit", name);
    kivo_systick_sleep(1);
    return nullptr;
  }
  KIVO_DEBUG("[%s] before proc", name);
  run_job(w->proc, w->arg1, w->arg2);
  KIVO_DEBUG("[%s] after proc", name);
  {
    SpinLock g(&tp->crit_sect);
    w->proc = nullptr;
    w->state.store(kFree, std::memory_order_release);
    w->next = tp->thread_list;
    tp->thread_list = w;
    tp->idle.fetch_add(1);
    tp->returns.fetch_add(1, std::memory_order_release);
  }
  if (tp->waiters.load() > 0) kivo_event_set(tp->evt_returned);
  KIVO_DEBUG("[%s] finish", name);
  return nullptr;
}

// An idle worker, or a new one while the pool is below its maximum. With
// `deferred`, a sleeping worker is left in place while another is running a
// job and may spin: waking a sleeper costs more than the few microseconds
// until the running one comes back awake. Then *deferred is set and
// *returns_seen holds the count of returns to wait past.
Worker *take_worker(Pool *tp, bool *deferred, uint32_t *returns_seen) {
  SpinLock g(&tp->crit_sect);
  Worker *thread = nullptr;
  if (tp->closing) return nullptr;
  KIVO_DEBUG("[0] thread = %p, thread_list = %p", (void *)thread, (void *)tp->thread_list);
  if (tp->thread_list) {
    if (deferred != nullptr &&
        tp->thread_list->state.load(std::memory_order_relaxed) == kSleeping &&
        tp->created > tp->idle.load(std::memory_order_relaxed) && spin_allowed()) {
      *deferred = true;
      *returns_seen = tp->returns.load(std::memory_order_relaxed);
      return nullptr;
    }
    thread = tp->thread_list;
    tp->thread_list = thread->next;
    thread->next = nullptr;
    tp->idle.fetch_sub(1, std::memory_order_relaxed);
  } else if (tp->created < tp->max_thread_count) {
    thread = work_thread_create();
    if (thread) {
      ++tp->created;
      thread->next_made = tp->made;
      tp->made = thread;
    }
  }
  KIVO_DEBUG("[1] thread = %p, thread_list = %p", (void *)thread, (void *)tp->thread_list);
  return thread;
}

// A worker whose thread could not be started goes back to the idle stack
// (without a thread), so it holds no place of the maximum: the next
// dispatcher that takes it tries the start again.
void give_back_unstarted(Pool *tp, Worker *w) {
  {
    SpinLock g(&tp->crit_sect);
    w->state.store(kFree, std::memory_order_release);
    if (tp->closing) return;  // destroy frees it from its list of made workers
    w->next = tp->thread_list;
    tp->thread_list = w;
    tp->idle.fetch_add(1);
    tp->returns.fetch_add(1, std::memory_order_release);
  }
  if (tp->waiters.load() > 0) kivo_event_set(tp->evt_returned);
}

// A hint only: take_worker decides under the lock.
bool can_take(Pool *tp) { return tp->idle.load() > 0; }

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_THREAD_POOL, kivo_thread_pool_destroy);

extern "C" {

kivo_handle_t kivo_thread_pool_create(uint32_t max_thread_count) {
  RVOF(max_thread_count > 0, KIVO_INVALID_HANDLE);
  Pool *tp = kivo::internal::handle_new<Pool>(KIVO_HANDLE_TYPE_THREAD_POOL);
  RVON(tp, KIVO_INVALID_HANDLE);
  tp->max_thread_count = max_thread_count;
  do {
    BOF(tp->crit_sect.create());
    tp->evt_returned = kivo_event_create(false, false);
    BOF(tp->evt_returned != KIVO_INVALID_HANDLE);
    return tp;
  } while (0);
  kivo_thread_pool_destroy(tp);
  return nullptr;
}

bool kivo_thread_pool_start_thread_ex(kivo_handle_t pool, uint32_t timeout_ms,
                                      kivo_thread_proc_t proc, void *arg1, void *arg2) {
  auto *tp = KIVO_HANDLE_PEEK(Pool, pool, KIVO_HANDLE_TYPE_THREAD_POOL);
  RVON(tp, false);
  RVON(proc, false);
  const kivo::internal::Deadline deadline = kivo::internal::Deadline::after_ms(timeout_ms);
  Worker *thread = nullptr;
  for (;;) {
    bool deferred = false;
    uint32_t seen = 0;
    thread = take_worker(tp, &deferred, &seen);
    if (deferred) {
      spin_until([tp, seen] { return tp->returns.load(std::memory_order_acquire) != seen; });
      thread = take_worker(tp, nullptr, &seen);
    }
    if (thread) break;
    if (deadline.expired()) break;
    wait_returned(tp, deadline.sleep_ms(kPollMs), [tp] { return can_take(tp); });
  }
  RVON(thread, false);
  if (thread->handle == nullptr) {
    thread->handle = kivo_thread_start(work_thread_proc, tp, thread, 0, "thread_pool_thread");
    if (thread->handle == nullptr) {
      give_back_unstarted(tp, thread);
      KIVO_CHECK_FAILED_("RVOF(thread->handle != ((void*)0),false) failed");
      return false;
    }
    if (!kivo_thread_wait_for_start(thread->handle, KIVO_WAIT_FOREVER)) {
      // The thread exists and will wait for a job like any idle worker.
      give_back_unstarted(tp, thread);
      KIVO_CHECK_FAILED_(
          "RVOF(kivo_thread_wait_for_start( thread->handle, ((uint32_t)-1) ),false) failed");
      return false;
    }
  }
  thread->proc = proc;
  thread->arg1 = arg1;
  thread->arg2 = arg2;
  // Only destroy, racing with this call, makes the hand-over fail.
  return publish(thread, kJob);
}

bool kivo_thread_pool_start_thread(kivo_handle_t pool, kivo_thread_proc_t proc, void *arg1,
                                   void *arg2) {
  return kivo_thread_pool_start_thread_ex(pool, KIVO_THREAD_POOL_DEFAULT_TIMEOUT, proc, arg1, arg2);
}

void kivo_thread_pool_destroy(kivo_handle_t pool) {
  auto *tp = KIVO_HANDLE_PEEK(Pool, pool, KIVO_HANDLE_TYPE_THREAD_POOL);
  RON(tp);
  Worker *made = nullptr;
  if (tp->crit_sect.handle() != KIVO_INVALID_HANDLE) {
    CriticalSectionLock g(&tp->crit_sect);
    made = tp->made;
    tp->made = nullptr;
    tp->thread_list = nullptr;
    tp->closing = true;
  }
  // Without the lock: a busy worker takes it to return to the pool when its
  // job ends. Every accepted job runs before its worker is told to quit; all
  // are told before the first is joined, so they end together.
  for (Worker *w = made; w; w = w->next_made) {
    if (!w->handle) continue;
    while (!publish(w, kQuit))
      wait_returned(tp, kPollMs, [w] { return w->state.load(std::memory_order_acquire) != kJob; });
  }
  while (made) {
    Worker *next = made->next_made;
    work_thread_destory(made);
    made = next;
  }
  tp->crit_sect.destroy();
  kivo_event_destroy(tp->evt_returned);
  kivo::internal::handle_delete(tp);
}

KIVO_TRACE_ONLY_MODULE(thread_pool)

}  // extern "C"
