/*
 * Calls a procedure on a dedicated thread, one pass per cycle, until asked to stop. The loop runs
 * each pass with the mutex released, then sleeps on a condition until a deadline taken before the
 * pass. A stop from another thread sets the flag, wakes the sleeper, joins and frees the object; a
 * stop from inside the procedure detaches the thread, which frees the object itself after the loop
 * ends.
 */
#include "kivo_file_monitor_thread.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <new>

#include "kivo.h"
#include "kivo_mem.h"

namespace kivo::internal {

namespace {

thread_local const MonitorThread *current_thread = nullptr;

void deadline_after(struct timespec *ts, uint32_t ms) {
  clock_gettime(CLOCK_MONOTONIC, ts);
  ts->tv_sec += ms / 1000;
  ts->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second: 2500 ms added at 0.7 s gives 2 s and
  // 1200000000 ns, which becomes 3 s and 200000000 ns.
  if (ts->tv_nsec >= 1000000000L) {
    ts->tv_sec += 1;
    ts->tv_nsec -= 1000000000L;
  }
}

}  // namespace

MonitorThread::MonitorThread(uint32_t cycle_ms, Proc proc, void *arg)
    : cycle_ms_(cycle_ms), proc_(proc), arg_(arg) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock deadline_after reads, or the timed wait would compare unrelated times.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&wake_, &attr);
  pthread_condattr_destroy(&attr);
}

MonitorThread::~MonitorThread() {
  pthread_cond_destroy(&wake_);
  pthread_mutex_destroy(&mutex_);
}

MonitorThread *MonitorThread::start(const char *name, uint32_t cycle_ms, Proc proc, void *arg) {
  void *memory = kivo_mem_alloc(sizeof(MonitorThread));
  RVON(memory, nullptr);
  auto *t = new (memory) MonitorThread(cycle_ms, proc, arg);
  // The kernel keeps 15 characters of a thread's name.
  strncpy(t->name_, name, sizeof(t->name_) - 1);
  int err = pthread_create(&t->thread_, nullptr, &MonitorThread::main, t);
  if (err != 0) {
    KIVO_ERROR("thread %s create failed!, error = %d (%s)", name, err, strerror(err));
    t->destroy();
    return nullptr;
  }
  return t;
}

void MonitorThread::stop() {
  if (is_current()) {
    stopped_inside_ = true;
    pthread_mutex_lock(&mutex_);
    stop_requested_ = true;
    pthread_mutex_unlock(&mutex_);
    pthread_detach(pthread_self());
    return;
  }
  pthread_mutex_lock(&mutex_);
  stop_requested_ = true;
  pthread_cond_signal(&wake_);
  pthread_mutex_unlock(&mutex_);
  int err = pthread_join(thread_, nullptr);
  if (err != 0) KIVO_WARN("pthread_join failed, errno = [%d](%s)", err, strerror(err));
  destroy();
}

bool MonitorThread::is_current() const { return current_thread == this; }

void *MonitorThread::main(void *self) {
  auto *t = static_cast<MonitorThread *>(self);
  current_thread = t;
  pthread_setname_np(pthread_self(), t->name_);
  t->loop();
  // Stopped from inside proc: nobody joins, so the thread frees itself.
  if (t->stopped_inside_) t->destroy();
  return nullptr;
}

void MonitorThread::loop() {
  pthread_mutex_lock(&mutex_);
  while (!stop_requested_) {
    struct timespec next;
    // Taken before the pass, so its running time counts: 300 ms of work in a 1000 ms cycle leaves
    // a 700 ms pause.
    deadline_after(&next, cycle_ms_);
    // proc may call stop(), which locks this mutex; holding it here would deadlock.
    pthread_mutex_unlock(&mutex_);
    proc_(arg_);
    pthread_mutex_lock(&mutex_);
    // The pause ends early when a stop is asked for.
    while (!stop_requested_ && pthread_cond_timedwait(&wake_, &mutex_, &next) != ETIMEDOUT) {
    }
  }
  pthread_mutex_unlock(&mutex_);
}

void MonitorThread::destroy() {
  this->~MonitorThread();
  kivo_mem_free(this);
}

}  // namespace kivo::internal
