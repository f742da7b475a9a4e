// Thread pools: workers are managed threads that wait for one job at a time;
// the dispatcher hands a job over through the worker's ready event and its
// launch semaphore.
#include "kivo_thread_pool.h"

#include <atomic>
#include <new>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_critical_section.h"
#include "kivo_event.h"
#include "kivo_semaphore.h"
#include "kivo_systick.h"
#include "kivo_sync_internal.h"

namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

constexpr uint32_t kPollMs = 10;

struct Worker {
  kivo_handle_t handle;
  kivo_handle_t sem_launch;
  kivo_handle_t evt_ready;
  std::atomic<bool> quit;
  kivo_thread_proc_t proc;
  void *arg1;
  void *arg2;
  Worker *next;
  // Every worker the pool made, idle or busy, so destroy reaches them all.
  Worker *next_made;
};

struct Pool {
  kivo_handle_header_t header;
  Worker *thread_list;
  uint32_t max_thread_count;
  uint32_t created;
  kivo_handle_t crit_sect;
  Worker *made;
  // Set when a worker comes back, so a dispatcher waiting for one need not
  // sleep out its whole poll period.
  kivo_handle_t evt_returned;
};

void work_thread_destory(Worker *thread) {
  RON(thread);
  thread->quit.store(true);
  if (thread->sem_launch) kivo_semaphore_release(thread->sem_launch, 1, nullptr);
  // Stops and joins the thread: a job still running ends first.
  if (thread->handle) kivo_close_handle(thread->handle);
  kivo_semaphore_destroy(thread->sem_launch);
  kivo_event_destroy(thread->evt_ready);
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
    w->evt_ready = kivo_event_create(true, false);
    BOF(w->evt_ready != KIVO_INVALID_HANDLE);
    return w;
  } while (0);
  work_thread_destory(w);
  return nullptr;
}

void *work_thread_proc(void *pool, void *worker) {
  auto *tp = static_cast<Pool *>(pool);
  auto *w = static_cast<Worker *>(worker);
  const char *name = kivo_thread_get_name();
  KIVO_DEBUG("[%s] enter", name);
  w->proc = nullptr;
  if (w->quit.load()) {
    KIVO_DEBUG("[%s] exit", name);
    kivo_systick_sleep(1);
    return nullptr;
  }
  KIVO_DEBUG("[%s] set ready event", name);
  kivo_event_set(w->evt_ready);
  if (!kivo_semaphore_wait(w->sem_launch, kInfinite)) {
    kivo_event_reset(w->evt_ready);
    KIVO_DEBUG("[%s] return on wait fail.", name);
    return nullptr;
  }
  KIVO_DEBUG("[%s] reset ready event", name);
  kivo_event_reset(w->evt_ready);
  if (w->quit.load()) {
    KIVO_DEBUG("[%s] exit", name);
    kivo_systick_sleep(1);
    return nullptr;
  }
  if (w->proc) {
    KIVO_DEBUG("[%s] before proc", name);
    w->proc(w->arg1, w->arg2);
    KIVO_DEBUG("[%s] after proc", name);
  }
  {
    kivo::internal::CriticalSectionHandleLock g(tp->crit_sect);
    w->next = tp->thread_list;
    tp->thread_list = w;
  }
  kivo_event_set(tp->evt_returned);
  KIVO_DEBUG("[%s] finish", name);
  return nullptr;
}

// An idle worker, or a new one while the pool is below its maximum.
Worker *take_worker(Pool *tp) {
  kivo::internal::CriticalSectionHandleLock g(tp->crit_sect);
  Worker *thread = nullptr;
  KIVO_DEBUG("[0] thread = %p, thread_list = %p", (void *)thread, (void *)tp->thread_list);
  if (tp->thread_list) {
    thread = tp->thread_list;
    tp->thread_list = thread->next;
    thread->next = nullptr;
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

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_THREAD_POOL, kivo_thread_pool_destroy);

extern "C" {

kivo_handle_t kivo_thread_pool_create(uint32_t max_thread_count) {
  RVOF(max_thread_count > 0, KIVO_INVALID_HANDLE);
  void *mem = kivo_mem_alloc(sizeof(Pool));
  Pool *tp = mem ? new (mem) Pool() : nullptr;
  RVON(tp, KIVO_INVALID_HANDLE);
  tp->header.cb = sizeof(Pool);
  tp->header.handle_type = KIVO_HANDLE_TYPE_THREAD_POOL;
  tp->max_thread_count = max_thread_count;
  do {
    tp->crit_sect = kivo_critical_section_create();
    BOF(tp->crit_sect != KIVO_INVALID_HANDLE);
    tp->evt_returned = kivo_event_create(false, false);
    BOF(tp->evt_returned != KIVO_INVALID_HANDLE);
    return tp;
  } while (0);
  kivo_thread_pool_destroy(tp);
  return nullptr;
}

bool kivo_thread_pool_start_thread_ex(kivo_handle_t pool, uint32_t timeout_ms,
                                      kivo_thread_proc_t proc, void *arg1, void *arg2) {
  auto *tp = static_cast<Pool *>(pool);
  RVON(tp, false);
  RVON(proc, false);
  const kivo::internal::Deadline deadline = kivo::internal::Deadline::after_ms(timeout_ms);
  Worker *thread = nullptr;
  for (;;) {
    thread = take_worker(tp);
    if (thread) break;
    if (deadline.expired()) break;
    (void)kivo_event_wait(tp->evt_returned, deadline.sleep_ms(kPollMs));
  }
  RVON(thread, false);
  if (thread->handle == nullptr) {
    thread->handle = kivo_thread_start(work_thread_proc, tp, thread, 0, "thread_pool_thread");
    // clang-format off
    RVOF(thread->handle != ((void*)0), false);
    RVOF(kivo_thread_wait_for_start( thread->handle, ((uint32_t)-1) ), false);
    // clang-format on
  }
  kivo_event_wait(thread->evt_ready, kInfinite);
  thread->proc = proc;
  thread->arg1 = arg1;
  thread->arg2 = arg2;
  kivo_semaphore_release(thread->sem_launch, 1, nullptr);
  return true;
}

bool kivo_thread_pool_start_thread(kivo_handle_t pool, kivo_thread_proc_t proc, void *arg1,
                                   void *arg2) {
  return kivo_thread_pool_start_thread_ex(pool, KIVO_THREAD_POOL_DEFAULT_TIMEOUT, proc, arg1, arg2);
}

void kivo_thread_pool_destroy(kivo_handle_t pool) {
  auto *tp = static_cast<Pool *>(pool);
  RON(tp);
  Worker *made;
  {
    kivo::internal::CriticalSectionHandleLock g(tp->crit_sect);
    made = tp->made;
    tp->made = nullptr;
    tp->thread_list = nullptr;
  }
  // Without the lock: a busy worker takes it to return to the pool when its
  // job ends, and only then sees that it must quit.
  while (made) {
    Worker *next = made->next_made;
    work_thread_destory(made);
    made = next;
  }
  kivo_critical_section_destroy(tp->crit_sect);
  kivo_event_destroy(tp->evt_returned);
  tp->~Pool();
  kivo_mem_free(tp);
}

bool kivo_thread_pool_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_thread_pool_uninit(void) { KIVO_TRACE(""); }

}  // extern "C"
