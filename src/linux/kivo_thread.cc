// Managed threads: a procedure run pass after pass at a loop cycle, a
// registry of the running threads, one-shot threads and thread-local keys.
#include "kivo_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_critical_section.h"
#include "kivo_event.h"
#include "kivo_semaphore.h"
#include "kivo_systick.h"
#include "kivo_sync_internal.h"
#include "kivo_thread_internal.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

constexpr uint32_t kMinStack = kivo::thread_internal::kMinStackSize;
constexpr uint32_t kDefaultStack = 0x200000;

struct ThreadObject {
  kivo_handle_header_t header;
  std::atomic<pthread_t> thread;
  kivo_thread_proc_t proc;
  std::atomic<uint32_t> loop_cycle;
  void *arg1;
  void *arg2;
  std::atomic<uint32_t> last_active_tick;
  char thread_name[KIVO_THREAD_NAME_MAX + 1];
  kivo_handle_t start_event;
  kivo_handle_t stop_event;
  ThreadObject *next;
  // Started to run once: detached at creation, releases itself at its end.
  bool oneshot;
  // Opened by the creator once the object is complete and registered.
  sem_t gate;
  // Set by whichever of the thread and a stopper whose join failed lets go of
  // the object first; the second one releases it.
  std::atomic<bool> handoff;
  ThreadObject *next_oneshot;
};

// The registry's lock: a critical section that exists between init and
// uninit, seen as a capability so the analysis checks what it guards.
class KIVO_CAPABILITY("critical_section") RegistryLock {
 public:
  kivo_handle_t handle() const { return h_.load(); }
  void set(kivo_handle_t h) { h_.store(h); }

 private:
  std::atomic<kivo_handle_t> h_{nullptr};
};

// Registry of running threads.
RegistryLock registry_lock;
ThreadObject *registry_head KIVO_GUARDED_BY(registry_lock) = nullptr;
// Changed under the lock; atomic so a signal handler may read it
// (thread_count_signal_safe).
std::atomic<int32_t> registry_count{0};

std::atomic<pthread_t> main_thread{0};
// The processors the process may run on, as its mask stood at init: threads
// are pinned only among these, so an operator's limit (taskset, a cpuset, a
// container) holds for every library thread. allowed_cpus is filled before
// cpu_count publishes it.
std::atomic<int32_t> cpu_count{1};
std::atomic<int16_t> allowed_cpus[CPU_SETSIZE];
std::atomic<int32_t> affinity_counter{0};
std::atomic<int> fail_join_with{0};
std::atomic<int> fail_starts{0};

// One-shot threads still running, so a stop by id never reaches a thread id
// that has ended and may have been reused. Lives as long as the process.
constinit ki::PosixMutex oneshot_lock;
ThreadObject *oneshot_head KIVO_GUARDED_BY(oneshot_lock) = nullptr;
uint32_t oneshot_running KIVO_GUARDED_BY(oneshot_lock) = 0;

pthread_once_t keys_once = PTHREAD_ONCE_INIT;
bool keys_ok = false;
pthread_key_t key_loop_cycle;
pthread_key_t key_thread_name;
pthread_key_t key_stop_event;

void create_keys() {
  keys_ok = pthread_key_create(&key_loop_cycle, nullptr) == 0 &&
            pthread_key_create(&key_thread_name, nullptr) == 0 &&
            pthread_key_create(&key_stop_event, nullptr) == 0;
}

bool keys_ready() {
  pthread_once(&keys_once, create_keys);
  return keys_ok;
}

void *key_value(pthread_key_t &key) { return keys_ready() ? pthread_getspecific(key) : nullptr; }

// Keeps cancellation away while a lock or an event's mutex is held.
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
  NoCancel(const NoCancel &) = delete;
  NoCancel &operator=(const NoCancel &) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

// Holds the registry lock, or nothing when the module is not initialised
// (then active() is false and the registry must not be touched).
class KIVO_SCOPED_CAPABILITY RegistryGuard {
 public:
  RegistryGuard() KIVO_ACQUIRE(registry_lock) : lock_(registry_lock.handle()) {}
  ~RegistryGuard() KIVO_RELEASE() {}
  bool active() const { return lock_ != nullptr; }

 private:
  NoCancel no_cancel_;
  kivo_handle_t lock_;
  kivo::internal::CriticalSectionHandleLock guard_{lock_};
};

void registry_push(ThreadObject *t) {
  RegistryGuard g;
  if (!g.active()) return;
  t->next = registry_head;
  registry_head = t;
  ++registry_count;
}

void registry_remove(ThreadObject *t) {
  RegistryGuard g;
  if (!g.active()) return;
  for (ThreadObject **p = &registry_head; *p != nullptr; p = &(*p)->next) {
    if (*p == t) {
      *p = t->next;
      t->next = nullptr;
      --registry_count;
      return;
    }
  }
}

void oneshot_track(ThreadObject *t) {
  ki::PosixMutexLock lock(&oneshot_lock);
  t->next_oneshot = oneshot_head;
  oneshot_head = t;
  ++oneshot_running;
}

void oneshot_untrack(ThreadObject *t) {
  ki::PosixMutexLock lock(&oneshot_lock);
  for (ThreadObject **p = &oneshot_head; *p != nullptr; p = &(*p)->next_oneshot) {
    if (*p == t) {
      *p = t->next_oneshot;
      --oneshot_running;
      break;
    }
  }
}

void destroy_object(ThreadObject *t) {
  kivo_event_destroy(t->start_event);
  kivo_event_destroy(t->stop_event);
  sem_destroy(&t->gate);
  ki::handle_delete(t);
}

// Releases the object of a thread that ends by itself or is cancelled.
void thread_cancel_routine(ThreadObject *t) {
  KIVO_TRACE("thread_name = %s", t->thread_name);
  registry_remove(t);
  if (t->oneshot) oneshot_untrack(t);
  KIVO_TRACE("thread_name = %s, t = %p", t->thread_name, (void *)t);
  destroy_object(t);
}

// Last steps of a thread, on its own stack: after this it touches nothing of
// the object.
void thread_finish(ThreadObject *t) {
  char name[KIVO_THREAD_NAME_MAX + 1];
  memcpy(name, t->thread_name, sizeof(name));
  if (keys_ready()) {
    pthread_setspecific(key_loop_cycle, nullptr);
    pthread_setspecific(key_thread_name, nullptr);
    pthread_setspecific(key_stop_event, nullptr);
  }
  bool release = t->oneshot || t->thread.load() == 0 || t->handoff.exchange(true);
  if (release) thread_cancel_routine(t);
  KIVO_TRACE("leave proc = %s, addr = %p, tid = %d", name, (void *)pthread_self(), (int)gettid());
}

void thread_cleanup(void *arg) { thread_finish(static_cast<ThreadObject *>(arg)); }

bool stop_requested(ThreadObject *t, uint32_t timeout_ms) {
  NoCancel no_cancel;
  return kivo_event_wait(t->stop_event, timeout_ms);
}

// One pass of a thread's proc. An exception is logged with the thread's
// name and the loop goes on (or ends, for a single pass), so no library
// thread takes the process down with it. A cancellation's unwinding is a
// foreign exception whose object the catch binds as a null reference: the
// sanitizers must not stop it here (see thread_loop).
__attribute__((no_sanitize("address", "null"))) void run_proc(ThreadObject *t) {
  try {
    t->proc(t->arg1, t->arg2);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    ki::exception_escaped(t->thread_name);
  }
}

// Cancellation unwinds through this frame; the address sanitizer's hook on
// that path misreads the stack, so the frame is left uninstrumented.
__attribute__((no_sanitize("address"))) void *thread_loop(void *arg) {
  auto *t = static_cast<ThreadObject *>(arg);
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  while (sem_wait(&t->gate) != 0 && errno == EINTR) {
  }
  // The kernel keeps 15 characters of a thread's name.
  char short_name[16] = {0};
  memcpy(short_name, t->thread_name, sizeof(short_name) - 1);
  pthread_setname_np(pthread_self(), short_name);
  KIVO_TRACE("enter proc = %s, thread_object = %p, thread_addr = %p, tid = %d", t->thread_name,
             (void *)t, (void *)t->thread.load(), (int)gettid());
  uint32_t c = 0;
  pthread_cleanup_push(thread_cleanup, t);
  kivo_event_set(t->start_event);
  if (keys_ready()) {
    pthread_setspecific(key_loop_cycle, &t->loop_cycle);
    pthread_setspecific(key_thread_name, t->thread_name);
    pthread_setspecific(key_stop_event, t->stop_event);
  }
  // Cancellation may act from here on: the clean-up releases the object.
  pthread_setcancelstate(cancel_state, nullptr);
  for (;;) {
    if (stop_requested(t, 0)) break;
    c = t->loop_cycle.load();
    uint32_t t0 = kivo_systick_get();
    t->last_active_tick.store(t0);
    run_proc(t);
    if (c == KIVO_THREAD_LOOP_ONCE) break;
    if (c == 0) continue;
    uint32_t e = kivo_systick_elapsed(t0);
    if (e < c)
      (void)stop_requested(t, c - e);
    else
      kivo_systick_sleep(0);
  }
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  KIVO_TRACE("proc = %s, addr = %p, tid = %d, loop_cycle = %u before pthread_cleanup_pop",
             t->thread_name, (void *)t->thread.load(), (int)gettid(), c);
  pthread_cleanup_pop(0);
  thread_finish(t);
  return nullptr;
}

int make_attr(pthread_attr_t *attr, uint32_t stack_size, bool detached, int cpu) {
  pthread_attr_init(attr);
  int rc = pthread_attr_setstacksize(attr, stack_size);
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0 && cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    rc = pthread_attr_setaffinity_np(attr, sizeof(set), &set);
  }
  if (rc != 0) pthread_attr_destroy(attr);
  return rc;
}

// The processor for the next thread, or -1 when threads are not pinned: the
// n-th processor of the process's mask, counting round it.
int next_cpu() {
  int32_t n = cpu_count.load(std::memory_order_acquire);
  if (n < 2) return -1;
  uint32_t i = ((uint32_t)affinity_counter.fetch_add(1) + 1u) % (uint32_t)n;
  return allowed_cpus[i].load(std::memory_order_relaxed);
}

// Reads the calling thread's mask into allowed_cpus; 1 (pin nothing) when it
// cannot be read.
int32_t read_allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int32_t n = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) allowed_cpus[n++].store((int16_t)c, std::memory_order_relaxed);
  return n < 1 ? 1 : n;
}

// Creates the platform thread; pinning that the platform refuses is dropped.
int create_platform_thread(ThreadObject *t, uint32_t stack_size, pthread_t *id) {
  int left = fail_starts.load(std::memory_order_relaxed);
  while (left > 0)
    if (fail_starts.compare_exchange_weak(left, left - 1)) return EAGAIN;
  int cpu = next_cpu();
  pthread_attr_t attr;
  int rc = make_attr(&attr, stack_size, t->oneshot, cpu);
  if (rc != 0) return rc;
  size_t accepted = 0;
  pthread_attr_getstacksize(&attr, &accepted);
  KIVO_DEBUG("thread_name = [%s], stacksize = [%u]", t->thread_name, (unsigned)accepted);
  rc = pthread_create(id, &attr, thread_loop, t);
  pthread_attr_destroy(&attr);
  if (rc == EINVAL && cpu >= 0) {
    rc = make_attr(&attr, stack_size, t->oneshot, -1);
    if (rc != 0) return rc;
    rc = pthread_create(id, &attr, thread_loop, t);
    pthread_attr_destroy(&attr);
    if (rc == 0)
      KIVO_ERROR("thread %lu create failed!,set affinity = %d failed", (unsigned long)*id, cpu);
  }
  return rc;
}

kivo_handle_t start_thread(kivo_thread_proc_t proc, void *arg1, void *arg2, uint32_t loop_cycle,
                           uint32_t stack_size, const char *name, pthread_t *id_out) {
  RVON(proc, KIVO_INVALID_HANDLE);
  RVON(name, KIVO_INVALID_HANDLE);
  ThreadObject *t = ki::handle_new<ThreadObject>(KIVO_HANDLE_TYPE_THREAD);
  RVON(t, KIVO_INVALID_HANDLE);
  KIVO_DEBUG("thread_name = [%s], loop_cycle = [%u], stack_size = [%u]", name, loop_cycle,
             stack_size);
  t->proc = proc;
  t->loop_cycle.store(loop_cycle);
  t->arg1 = arg1;
  t->arg2 = arg2;
  t->oneshot = loop_cycle == KIVO_THREAD_LOOP_ONCE;
  snprintf(t->thread_name, sizeof(t->thread_name), "%s", name);
  t->start_event = kivo_event_create(true, false);
  t->stop_event = kivo_event_create(true, false);
  if (t->start_event == nullptr || t->stop_event == nullptr) {
    kivo_event_destroy(t->start_event);
    kivo_event_destroy(t->stop_event);
    ki::handle_delete(t);
    return nullptr;
  }
  sem_init(&t->gate, 0, 0);
  if (stack_size == 0) stack_size = kDefaultStack;
  if (stack_size < kMinStack) stack_size = kMinStack;

  // The thread waits at its gate until the object is complete and registered.
  registry_push(t);
  pthread_t id = 0;
  int rc = create_platform_thread(t, stack_size, &id);
  if (rc != 0) {
    KIVO_ERROR("thread %s create failed!, error = %d (%s)", t->thread_name, rc,
               strerrordesc_np(rc));
    registry_remove(t);
    destroy_object(t);
    return nullptr;
  }
  t->thread.store(id);
  if (t->oneshot) oneshot_track(t);
  KIVO_DEBUG("[%s] handle = %p", t->thread_name, (void *)id);
  if (id_out) *id_out = id;
  // A one-shot thread may end and release itself from here on.
  sem_post(&t->gate);
  return t;
}

void *oneshot_proc(void *proc, void *arg) {
  reinterpret_cast<kivo_thread_oneshot_proc_t>(proc)(arg);
  return nullptr;
}

int join_thread(pthread_t th) {
  int fail = fail_join_with.exchange(0);
  if (fail != 0) return fail;
  return pthread_join(th, nullptr);
}

}  // namespace

namespace kivo::thread_internal {

void fail_next_join(int error) { fail_join_with.store(error); }

void fail_next_starts(int count) { fail_starts.store(count < 0 ? 0 : count); }

int32_t cpu_count() { return ::cpu_count.load(); }

uint32_t oneshot_count() {
  ki::PosixMutexLock lock(&oneshot_lock);
  return oneshot_running;
}

}  // namespace kivo::thread_internal

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_THREAD, kivo_thread_stop);

extern "C" {

kivo_handle_t kivo_thread_start_ex(kivo_thread_proc_t proc, void *arg1, void *arg2,
                                   uint32_t loop_cycle, uint32_t stack_size, const char *name) {
  return start_thread(proc, arg1, arg2, loop_cycle, stack_size, name, nullptr);
}

kivo_handle_t kivo_thread_start(kivo_thread_proc_t proc, void *arg1, void *arg2,
                                uint32_t loop_cycle, const char *name) {
  return start_thread(proc, arg1, arg2, loop_cycle, 0, name, nullptr);
}

void kivo_thread_stop(kivo_handle_t handle) {
  ThreadObject *t = KIVO_HANDLE_PEEK(ThreadObject, handle, KIVO_HANDLE_TYPE_THREAD);
  RON(t);
  pthread_t th = t->thread.load();
  KIVO_TRACE("t = %p, thread_name = %s, loop_cycle = %u, thread = %p", (void *)t, t->thread_name,
             t->loop_cycle.load(), (void *)th);
  registry_remove(t);
  if (t->oneshot || th == 0) {
    KIVO_TRACE("finished");
    return;
  }
  KIVO_TRACE("set thread stop event");
  kivo_event_set(t->stop_event);
  if (pthread_equal(th, pthread_self())) {
    // Inside proc: the loop ends after this pass and the thread releases
    // its own object.
    KIVO_TRACE("detach thread");
    pthread_detach(th);
    t->thread.store(0);
  } else {
    KIVO_TRACE("try join thread");
    int rc = join_thread(th);
    if (rc != 0) KIVO_WARN("pthread_join failed, errno = [%d](%s)", rc, strerrordesc_np(rc));
    if (rc == 0 || rc == ESRCH) {
      destroy_object(t);
    } else if (t->handoff.exchange(true)) {
      // The thread is past its last use of the object.
      pthread_detach(th);
      destroy_object(t);
    } else {
      // The thread releases the object itself, in its clean-up or at the
      // end of its loop.
      pthread_cancel(th);
      pthread_detach(th);
    }
  }
  KIVO_TRACE("finished");
}

uint64_t kivo_thread_start_oneshot_thread(kivo_thread_oneshot_proc_t proc, void *arg) {
  RVON(proc, 0);
  pthread_t id = 0;
  kivo_handle_t t = start_thread(oneshot_proc, reinterpret_cast<void *>(proc), arg,
                                 KIVO_THREAD_LOOP_ONCE, 0, "oneshot_proc", &id);
  return t ? (uint64_t)id : 0;
}

bool kivo_thread_stop_oneshot_thread(uint64_t thread_id) {
  RVOZ(thread_id, false);
  bool found = false;
  int rc = ESRCH;
  // A tracked thread cannot end while the lock is held: its clean-up takes
  // the lock before the thread goes away.
  {
    ki::PosixMutexLock lock(&oneshot_lock);
    for (ThreadObject *t = oneshot_head; t != nullptr; t = t->next_oneshot) {
      if ((uint64_t)t->thread.load() == thread_id) {
        found = true;
        rc = pthread_cancel((pthread_t)thread_id);
        break;
      }
    }
  }
  return found && rc == 0;
}

bool kivo_thread_wait_for_start(kivo_handle_t handle, uint32_t timeout_ms) {
  ThreadObject *t = KIVO_HANDLE_PEEK(ThreadObject, handle, KIVO_HANDLE_TYPE_THREAD);
  RVON(t, false);
  return kivo_event_wait(t->start_event, timeout_ms);
}

uint32_t kivo_thread_get_thread_loop_cycle(kivo_handle_t handle) {
  ThreadObject *t = KIVO_HANDLE_PEEK(ThreadObject, handle, KIVO_HANDLE_TYPE_THREAD);
  RVON(t, 0);
  return t->loop_cycle.load();
}

void kivo_thread_set_thread_loop_cycle(kivo_handle_t handle, uint32_t loop_cycle) {
  ThreadObject *t = KIVO_HANDLE_PEEK(ThreadObject, handle, KIVO_HANDLE_TYPE_THREAD);
  RON(t);
  t->loop_cycle.store(loop_cycle);
}

uint32_t kivo_thread_get_loop_cycle(void) {
  auto *cycle = static_cast<std::atomic<uint32_t> *>(key_value(key_loop_cycle));
  return cycle ? cycle->load() : 0;
}

void kivo_thread_set_loop_cycle(uint32_t loop_cycle) {
  KIVO_DEBUG("loop_cycle = %d", (int)loop_cycle);
  auto *cycle = static_cast<std::atomic<uint32_t> *>(key_value(key_loop_cycle));
  if (cycle) cycle->store(loop_cycle);
}

void kivo_thread_set_priority(kivo_handle_t handle, int32_t priority) {
  // A null handle names the calling thread.
  ThreadObject *t = KIVO_HANDLE_PEEK(ThreadObject, handle, KIVO_HANDLE_TYPE_THREAD);
  if (handle != nullptr && t == nullptr) return;
  pthread_t th = t ? t->thread.load() : pthread_self();
  if (th == 0) th = pthread_self();  // stopped from inside: only the thread itself uses it
  int policy;
  sched_param param{};
  switch (priority) {
    case KIVO_THREAD_PRIORITY_FIFO:
      policy = SCHED_FIFO;
      param.sched_priority = sched_get_priority_max(policy);
      break;
    case KIVO_THREAD_PRIORITY_RR:
      policy = SCHED_RR;
      param.sched_priority = sched_get_priority_max(policy) - 20;
      break;
    case KIVO_THREAD_PRIORITY_NORMAL:
    case KIVO_THREAD_PRIORITY_NORMAL2:
      policy = SCHED_OTHER;
      param.sched_priority = (sched_get_priority_max(policy) - sched_get_priority_min(policy)) / 2;
      break;
    case KIVO_THREAD_PRIORITY_IDLE:
      policy = SCHED_IDLE;
      param.sched_priority = sched_get_priority_min(policy);
      break;
    default:
      return;
  }
  if (pthread_setschedparam(th, policy, &param) != 0)
    KIVO_ERROR("!!!!!!!!!!!! pthread_setschedparam failed !!!!!!!!!!!!");
}

const char *kivo_thread_get_name(void) {
  return static_cast<const char *>(key_value(key_thread_name));
}

int32_t kivo_thread_get_id(kivo_handle_t handle) {
  ThreadObject *t = KIVO_HANDLE_PEEK(ThreadObject, handle, KIVO_HANDLE_TYPE_THREAD);
  RVON(t, -1);
  return (int32_t)(uint32_t)(uint64_t)t->thread.load();
}

int32_t kivo_thread_get_self_id(void) { return (int32_t)(uint32_t)(uint64_t)pthread_self(); }

uint32_t kivo_thread_get_last_active_tick(kivo_handle_t handle) {
  ThreadObject *t = KIVO_HANDLE_PEEK(ThreadObject, handle, KIVO_HANDLE_TYPE_THREAD);
  RVON(t, 0);
  return t->last_active_tick.load();
}

bool kivo_thread_wait_for_stop(uint32_t timeout_ms) {
  pthread_t main = main_thread.load();
  if (main != 0 && pthread_equal(main, pthread_self())) {
    kivo_handle_t exit_event = kivo::internal::process_exit_event();
    // Without the process module's event, still wait the time-out, so that
    // a main loop polling this call does not spin.
    if (exit_event == nullptr) {
      kivo_systick_sleep(timeout_ms);
      return false;
    }
    NoCancel no_cancel;
    return kivo_event_wait(exit_event, timeout_ms);
  }
  kivo_handle_t stop = key_value(key_stop_event);
  if (stop == nullptr) return false;
  bool stopped;
  {
    NoCancel no_cancel;
    stopped = kivo_event_wait(stop, timeout_ms);
  }
  pthread_testcancel();
  return stopped;
}

int32_t kivo_thread_local_storage_create(uint32_t *key) {
  if (key == nullptr) return EINVAL;
  pthread_key_t k;
  int rc = pthread_key_create(&k, nullptr);
  if (rc == 0) *key = (uint32_t)k;
  return rc;
}

void *kivo_thread_local_storage_get_value(uint32_t key) {
  return pthread_getspecific((pthread_key_t)key);
}

int32_t kivo_thread_local_storage_set_value(uint32_t key, const void *value) {
  return pthread_setspecific((pthread_key_t)key, value);
}

uint32_t kivo_thread_count(void) {
  RegistryGuard g;
  if (!g.active()) return 0;
  for (ThreadObject *t = registry_head; t != nullptr; t = t->next)
    KIVO_DEBUG("thread name = %s", t->thread_name);
  return (uint32_t)registry_count.load();
}

bool kivo_thread_init(void) try {
  KIVO_TRACE("");
  if (registry_lock.handle() == nullptr) {
    kivo_handle_t lock = kivo_critical_section_create();
    RVON(lock, false);
    registry_lock.set(lock);
    RegistryGuard g;
    registry_head = nullptr;
    registry_count = 0;
  }
  main_thread.store(pthread_self());
  cpu_count.store(read_allowed_cpus(), std::memory_order_release);
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_thread_uninit(void) try {
  KIVO_TRACE("");
  main_thread.store(0);
  kivo_handle_t lock = registry_lock.handle();
  if (lock == nullptr) return;
  {
    RegistryGuard g;
    // Threads still running stay valid handles but leave the registry.
    registry_head = nullptr;
    registry_count = 0;
    registry_lock.set(nullptr);
  }
  kivo_critical_section_destroy(lock);
}
KIVO_CATCH_ALL()

}  // extern "C"

namespace kivo::internal {
int32_t process_cpu_count() { return ::cpu_count.load(std::memory_order_relaxed); }

uint32_t thread_count_signal_safe() {
  int32_t n = registry_count.load();
  return n < 0 ? 0 : (uint32_t)n;
}
}  // namespace kivo::internal
