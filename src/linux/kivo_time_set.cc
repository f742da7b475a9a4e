// Setting the calendar clock and watching for changes of it.
#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "kivo_log.h"
#include "kivo_sys.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "kivo_time.h"
#include "kivo_time_internal.h"
#include "kivo_sync_internal.h"

namespace {

// Sets the system's realtime clock and runs at most one change monitor at a time. Setting goes
// through two replaceable function pointers, one for the clock and one for the hardware-clock
// command. The monitor is a cancellable timer descriptor plus a thread that reads it once, reports
// and ends. Its handle is guarded by monitor_mu, while the descriptor travels to the thread in an
// atomic. time_monitor_release must run before another monitor can be started.
int os_clock_set(int64_t sec, int64_t nsec) {
  struct timespec ts;
  ts.tv_sec = (time_t)sec;
  ts.tv_nsec = (long)nsec;
  return clock_settime(CLOCK_REALTIME, &ts);
}

// The hardware-clock write, through the library's command runner; its
// result does not matter to the caller.
void os_run_command(const char *command) {
  (void)kivo_sys_command_run(command, nullptr, KIVO_WAIT_FOREVER);
}

// The clock and the shell are reached through these, so tests never set
// this machine's clock.
std::atomic<kivo_testing_clock_set_t> clock_set{os_clock_set};
std::atomic<kivo_testing_command_t> run_command{os_run_command};
std::atomic<bool> injected_change{false};

// Held for the whole of kivo_time_monitor_change, so two callers cannot both find the handle free
// and start a monitor each.
constinit kivo::internal::PosixMutex monitor_mu;
kivo_handle_t monitor_thread KIVO_GUARDED_BY(monitor_mu) = KIVO_INVALID_HANDLE;
// -1 means no descriptor. Atomic because the monitor thread reads it without taking monitor_mu.
std::atomic<int> monitor_fd{-1};

void *time_change_monitor_proc(void *arg, void *) {
  auto callback = reinterpret_cast<kivo_time_change_callback_t>(arg);
  int fd = monitor_fd.load();
  if (fd < 0) return nullptr;
  uint64_t expirations = 0;
  ssize_t n = read(fd, &expirations, sizeof(expirations));
  // Saved at once, since the calls that follow may overwrite errno.
  int e = errno;
  // The exchange consumes the flag, so one injected change alters the outcome of a single read.
  if (injected_change.exchange(false)) {
    n = -1;
    e = ECANCELED;
  }
  // ECANCELED is how a timer armed with TFD_TIMER_CANCEL_ON_SET reports that the clock was set.
  if (n < 0 && e == ECANCELED) {
    KIVO_TRACE("%s: time changed.", __func__);
    if (callback != nullptr) callback();
  } else if (n < 0) {
    KIVO_DEBUG("errno = %d", e);
  } else {
    KIVO_TRACE("meow? s=%zd, exp=%lu", n, (unsigned long)expirations);
  }
  return nullptr;
}

}  // namespace

namespace kivo::internal {

void time_monitor_release() {
  kivo_handle_t t;
  {
    kivo::internal::PosixMutexLock lock(&monitor_mu);
    t = monitor_thread;
    monitor_thread = KIVO_INVALID_HANDLE;
  }
  // Stopped outside the lock and before the close: a descriptor closed earlier could have its
  // number reused while the thread still reads from it.
  if (t != KIVO_INVALID_HANDLE) kivo_thread_stop(t);
  int fd = monitor_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

}  // namespace kivo::internal

extern "C" {

bool kivo_time_set(const kivo_sys_time_t *time) {
  RVON(time, false);
  RVOF(time->usec < 1000000u, false);
  // With usec at most 999999 the product is at most 999999000, within the nanosecond range
  // clock_settime accepts.
  if (clock_set.load()(time->sec, (int64_t)time->usec * 1000) != 0) {
    KIVO_ERROR("cannot set the clock, error = %d", errno);
    return false;
  }
  sync();
  // The runner returns nothing, so true means that the system clock was set, whatever became of
  // the hardware clock.
  run_command.load()("hwclock -w -f /dev/rtc");
  return true;
}

int32_t kivo_time_monitor_change(kivo_time_change_callback_t callback) {
  kivo::internal::PosixMutexLock lock(&monitor_mu);
  kivo_handle_t time_change_monitor_thread = monitor_thread;
  // The handle stays set after the monitor thread has returned, so this refuses a new monitor
  // until time_monitor_release clears it.
  RVOT(time_change_monitor_thread != KIVO_INVALID_HANDLE, -1);
  int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    KIVO_ERROR("timerfd_create failed, error = %d", errno);
    return -2;
  }
  // Never expires: only cancelled, whenever the clock is set.
  struct itimerspec far_future = {};
  far_future.it_value.tv_sec = (time_t)0x7FFFFFFFFFFFFFFF;
  // Cancel-on-set takes effect only for an absolute timer on the realtime clock, hence both flags
  // together.
  if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far_future, nullptr) != 0) {
    KIVO_ERROR("timerfd_settime failed, error = %d", errno);
    close(fd);
    return -3;
  }
  injected_change.store(false);
  // Published before the thread starts, because the thread returns at once if it finds a negative
  // descriptor.
  monitor_fd.store(fd);
  monitor_thread = kivo_thread_start(time_change_monitor_proc, reinterpret_cast<void *>(callback),
                                     nullptr, 1000, "time_change_monitor_proc");
  if (monitor_thread == KIVO_INVALID_HANDLE) {
    KIVO_ERROR("cannot start time_change_monitor_proc");
    // Withdrawn before the close, so that a later release does not close a number that may belong
    // to someone else by then.
    monitor_fd.store(-1);
    close(fd);
    return -4;
  }
  return 0;
}

void kivo_testing_set_clock_setter(kivo_testing_clock_set_t fn) {
  clock_set.store(fn != nullptr ? fn : os_clock_set);
}

void kivo_testing_set_command_runner(kivo_testing_command_t fn) {
  run_command.store(fn != nullptr ? fn : os_run_command);
}

void kivo_testing_time_changed(void) { injected_change.store(true); }

}  // extern "C"
