// The file monitor's worker thread: calls a procedure once per cycle until
// stopped. Kept behind this small class so the monitor does not depend on how
// the thread is made.
#ifndef KIVO_FILE_MONITOR_THREAD_H_
#define KIVO_FILE_MONITOR_THREAD_H_

#include <pthread.h>
#include <stdint.h>

namespace kivo::internal {

class MonitorThread {
 public:
  using Proc = void (*)(void *arg);

  // Starts thread `name` calling proc(arg) every `cycle_ms` milliseconds;
  // null on failure.
  static MonitorThread *start(const char *name, uint32_t cycle_ms, Proc proc, void *arg);

  // Ends the thread and frees this object. From another thread it waits for
  // the current pass to finish. From inside proc it returns at once; the
  // thread ends and frees this object when proc returns.
  void stop();

  bool is_current() const;

 private:
  MonitorThread(uint32_t cycle_ms, Proc proc, void *arg);
  ~MonitorThread();
  static void *main(void *self);
  void loop();
  void destroy();

  pthread_t thread_{};  // used by the starter and stoppers only
  char name_[16] = {};
  pthread_mutex_t mutex_;
  pthread_cond_t wake_;  // on the monotonic clock
  const uint32_t cycle_ms_;
  const Proc proc_;
  void *const arg_;
  bool stop_requested_ = false;  // guarded by mutex_
  bool stopped_inside_ = false;  // written and read by the thread itself
};

}  // namespace kivo::internal

#endif  // KIVO_FILE_MONITOR_THREAD_H_
