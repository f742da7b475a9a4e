// Periodic timers on timer file descriptors, with an optional callback
// thread. Waits use poll, which has no limit on descriptor numbers.
#include "kivo_timer.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_thread.h"
#include "kivo_timer_internal.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

// Runs periodic timers on timerfd descriptors in two modes: with a callback, a thread per started
// timer polls the descriptor and reports expiries; without one, the caller collects them through
// kivo_timer_wait. Calendar timers are armed at absolute multiples of their interval and armed
// again when the clock is set, while monotonic ones simply run from the moment of starting.
// Starting first stops the timer, then arms it, then launches the thread; destroying stops it
// before closing its descriptors. No lock guards a Timer, so callers must not start, stop or
// destroy the same one concurrently.
constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint32_t kClockRealtime = 0;
constexpr uint32_t kClockMonotonic = 1;
// Bounds one poll round of the callback thread, so a stop request is noticed within about a second
// even without a wake-up.
constexpr int kProcPollMs = 1000;
// An infinite wait is made of rounds of this length; the end of a round does not end the wait.
constexpr int kInfiniteRoundMs = 60000;

// Error the next expiry read of a callback thread fails with (test seam).
std::atomic<int> injected_read_error{0};

struct Timer {
  kivo_handle_header_t header;
  int32_t descriptor;
  uint32_t clock;
  // Null selects the mode without a thread, in which kivo_timer_wait collects the expiries.
  kivo_timer_callback_t callback;
  void *arg1;
  void *arg2;
  uint64_t interval_ns;
  // Used by calendar timers only; set_timer ignores it for monotonic ones.
  uint64_t offset;
  // Expiry time handed to the callback, split into seconds and nanoseconds. For a calendar timer
  // it is absolute; for a monotonic one it starts at 0 and grows by one interval per report.
  int64_t next_sec;
  int64_t next_nsec;
  kivo_handle_t thread;
  // Wakes the callback thread out of its wait when the timer is stopped.
  int32_t wake;
};

timespec to_timespec(uint64_t ns) {
  return timespec{(time_t)(ns / kNsPerSec), (long)(ns % kNsPerSec)};
}

uint64_t to_ns(const timespec &ts) { return (uint64_t)ts.tv_sec * kNsPerSec + ts.tv_nsec; }

// Moves the stored next expiry `times` intervals on.
void advance_next(Timer *t, uint64_t times) {
  // 128 bits, since interval times count can exceed 64. With next_nsec 900000000, an interval of
  // 250000000 and times 2, the sum 1400000000 carries one second and leaves 400000000, so
  // next_nsec stays below a second.
  unsigned __int128 ns =
      (unsigned __int128)t->next_nsec + (unsigned __int128)t->interval_ns * times;
  t->next_sec += (int64_t)(ns / kNsPerSec);
  t->next_nsec = (int64_t)(ns % kNsPerSec);
}

// Also called from the callback thread after a clock change, so it computes everything from the
// stored interval and offset.
int32_t set_timer(Timer *t) {
  itimerspec its{};
  its.it_interval = to_timespec(t->interval_ns);
  int flags = 0;
  if (t->clock == kClockMonotonic) {
    // A relative start: the first expiry comes one interval from now.
    its.it_value = its.it_interval;
  } else {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
      KIVO_ERROR("clock_gettime failed, error = %d (%s)", errno, strerrordesc_np(errno));
      return KIVO_ERRLN;
    }
    // The first whole multiple of the interval at least one interval (and
    // at least a second) ahead, then the offset.
    unsigned __int128 first =
        (unsigned __int128)to_ns(now) + (t->interval_ns >= kNsPerSec ? t->interval_ns : kNsPerSec);
    // Rounds down to a multiple of the interval: at 10.3 s with an interval of 0.25 s, 11.3 s
    // becomes 11.25 s. The part taken off is smaller than the interval, and so than the lead added
    // above, which keeps the result later than now. The interval must not be 0, which
    // kivo_timer_start ensures.
    first -= first % t->interval_ns;
    // Added after the rounding, so an offset longer than the interval is not reduced and simply
    // delays the first expiry.
    first += t->offset;
    t->next_sec = (int64_t)(first / kNsPerSec);
    t->next_nsec = (int64_t)(first % kNsPerSec);
    its.it_value = timespec{(time_t)t->next_sec, (long)t->next_nsec};
    // The value is a point in calendar time, hence ABSTIME. CANCEL_ON_SET makes a read fail with
    // ECANCELED once the clock is set, which handle_expiry answers by arming again.
    flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
  }
  if (timerfd_settime(t->descriptor, flags, &its, nullptr) != 0) {
    KIVO_ERROR("timerfd_settime failed, error = %d (%s)", errno, strerrordesc_np(errno));
    return KIVO_ERRLN;
  }
  return 0;
}

// Needs a non-blocking descriptor: the loop ends when a read finds nothing left and fails.
void drain(int fd) {
  uint64_t value;
  while (read(fd, &value, sizeof(value)) > 0) {
  }
}

// Reads one expiry count and reports it to the callback.
void handle_expiry(Timer *t) {
  uint64_t count = 0;
  ssize_t n;
  // The exchange clears the error, so exactly one read fails, and the real descriptor is left
  // unread.
  if (int injected = injected_read_error.exchange(0)) {
    errno = injected;
    n = -1;
  } else {
    n = read(t->descriptor, &count, sizeof(count));
  }
  if (n >= 0) {
    // Skips missed expiries so that the callback gets the latest one. With next at 10 s, an
    // interval of 5 s and a count of 3, it is told 20 s, and the step after the call moves on to
    // 25 s.
    if (t->clock == kClockRealtime && count > 1) advance_next(t, count - 1);
    if (n == (ssize_t)sizeof(count))
      t->callback(t, count, t->next_sec, (uint32_t)t->next_nsec, t->arg1, t->arg2);
    advance_next(t, 1);
  } else if (errno == ECANCELED && t->clock == kClockRealtime) {
    KIVO_WARN("system time changed, adjust timer");
    // The stored expiry belongs to the old clock setting; arming again computes a new one from the
    // current time. The callback is not called for this event.
    int32_t rc = set_timer(t);
    if (rc < 0) KIVO_ERROR("failed to set timer, rc = %d", (int)rc);
  } else if (errno != EAGAIN) {
    KIVO_ERROR("read return %d, error = %d (%s)", (int)n, errno, strerrordesc_np(errno));
  }
}

void *kivo_timer_proc(void *timer, void *) {
  auto *t = static_cast<Timer *>(timer);
  while (!kivo_thread_wait_for_stop(0)) {
    pollfd fds[2] = {{t->descriptor, POLLIN, 0}, {t->wake, POLLIN, 0}};
    int rc = poll(fds, 2, kProcPollMs);
    if (rc < 0) {
      // A signal interrupted the poll; going round again also rechecks the stop request.
      if (errno == EINTR) continue;
      KIVO_ERROR("select failed, error = %d (%s)", errno, strerrordesc_np(errno));
      return nullptr;
    }
    // Checked before the timer, so an expiry pending at the same moment as a stop is not reported.
    if (fds[1].revents != 0) {
      // The stopper sets the stop request right after the wake-up.
      (void)kivo_thread_wait_for_stop(kProcPollMs);
      return nullptr;
    }
    if (rc > 0) handle_expiry(t);
  }
  return nullptr;
}

int32_t get_setting(Timer *t, itimerspec *its) {
  if (timerfd_gettime(t->descriptor, its) != 0) {
    KIVO_ERROR("timerfd_gettime failed, error = %d (%s)", errno, strerrordesc_np(errno));
    return KIVO_ERRLN;
  }
  return 0;
}

// Waits for the descriptor to become readable: 1, 0 on time-out, -1 on error.
int wait_readable(int fd, uint32_t timeout_ns) {
  pollfd pfd{fd, POLLIN, 0};
  if (timeout_ns == KIVO_TIMER_WAIT_INFINITE) {
    for (;;) {
      int rc = poll(&pfd, 1, kInfiniteRoundMs);
      if (rc > 0) return 1;
      if (rc < 0 && errno != EINTR) return -1;
    }
  }
  // Whole microseconds, as the time-out of a select would carry them.
  const ki::Deadline deadline = ki::Deadline::after_ns(timeout_ns / 1000 * 1000);
  // The deadline is fixed before the loop, so interruptions by signals do not lengthen the wait.
  // The rounding turns 1500 ns into 1000 ns, and anything below 1000 ns into a mere check.
  for (;;) {
    timespec ts = deadline.remaining_timespec();
    int rc = ppoll(&pfd, 1, &ts, nullptr);
    if (rc >= 0) return rc > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// Affects the next expiry handled by whichever callback thread comes first; kivo_timer_wait does
// not look at it.
void kivo::timer_internal::fail_next_read(int error) { injected_read_error.store(error); }

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_TIMER, kivo_timer_destroy);

extern "C" {

kivo_handle_t kivo_timer_create(uint32_t kind, kivo_timer_callback_t callback, void *arg1,
                                void *arg2) {
  RVOF(kind == KIVO_TIMER_CALENDAR || kind == KIVO_TIMER_MONOTONIC, KIVO_INVALID_HANDLE);
  Timer *t = ki::handle_new<Timer>(KIVO_HANDLE_TYPE_TIMER);
  RVON(t, KIVO_INVALID_HANDLE);
  t->clock = kind == KIVO_TIMER_CALENDAR ? kClockRealtime : kClockMonotonic;
  t->callback = callback;
  t->arg1 = arg1;
  t->arg2 = arg2;
  // 0 would be a valid descriptor number, so -1 marks a timer without a wake-up descriptor.
  t->wake = -1;
  t->descriptor = timerfd_create(kind == KIVO_TIMER_CALENDAR ? CLOCK_REALTIME : CLOCK_MONOTONIC,
                                 TFD_NONBLOCK | TFD_CLOEXEC);
  if (t->descriptor >= 0 && callback != nullptr) t->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (t->descriptor < 0 || (callback != nullptr && t->wake < 0)) {
    // A timer without its descriptor could never fire: refuse it.
    KIVO_ERROR("timerfd_create failed, error = %d (%s)", errno, strerrordesc_np(errno));
    // Copes with a half-built timer: a descriptor that failed to open is negative and is not
    // closed.
    kivo_timer_destroy(t);
    return nullptr;
  }
  return t;
}

int32_t kivo_timer_start(kivo_handle_t timer, uint64_t interval_ns, uint64_t offset_ns) {
  Timer *t = KIVO_HANDLE_PEEK(Timer, timer, KIVO_HANDLE_TYPE_TIMER);
  RVON(t, KIVO_ERRLN);
  RVOZ(interval_ns, KIVO_ERRLN);
  // Makes a restart possible: the old callback thread is dealt with before the fields it uses are
  // rewritten.
  kivo_timer_stop(t);
  t->interval_ns = interval_ns;
  t->offset = offset_ns;
  // Arming overwrites these for a calendar timer; a monotonic one counts on from this zero.
  t->next_sec = 0;
  t->next_nsec = 0;
  // Armed before the callback thread exists, so the thread sees the stored
  // expiry that arming computes.
  int32_t rc = set_timer(t);
  if (rc < 0) {
    kivo_timer_stop(t);
    return rc;
  }
  if (t->callback != nullptr) {
    // The callback thread leaves without reading its wake-up, so the one from an earlier stop is
    // still there. Left in place, it would make the new thread quit at once.
    drain(t->wake);
    t->thread = kivo_thread_start(kivo_timer_proc, t, nullptr, 0, "kivo_timer_proc");
    if (t->thread == nullptr) {
      KIVO_ERROR("fail to start timer thread");
      // Disarms the timer again, so a failed start does not leave it counting as started.
      kivo_timer_stop(t);
      return KIVO_ERRLN;
    }
  }
  return 0;
}

void kivo_timer_stop(kivo_handle_t timer) {
  Timer *t = KIVO_HANDLE_PEEK(Timer, timer, KIVO_HANDLE_TYPE_TIMER);
  RON(t);
  // The wake-up goes first, so that closing the thread need not sit out a poll round. Clearing the
  // handle lets a repeated stop skip this part.
  if (t->thread != nullptr) {
    uint64_t one = 1;
    (void)!write(t->wake, &one, sizeof(one));
    kivo_close_handle(t->thread);
    t->thread = nullptr;
  }
  if (t->descriptor < 0) return;
  // An all-zero setting disarms the timer.
  itimerspec off{};
  if (timerfd_settime(t->descriptor, 0, &off, nullptr) != 0)
    KIVO_ERROR("timerfd_settime failed, error = %d (%s)", errno, strerrordesc_np(errno));
}

void kivo_timer_destroy(kivo_handle_t timer) {
  Timer *t = KIVO_HANDLE_PEEK(Timer, timer, KIVO_HANDLE_TYPE_TIMER);
  RON(t);
  // Must precede the closes, as the callback thread polls both descriptors.
  kivo_timer_stop(t);
  if (t->descriptor >= 0) {
    close(t->descriptor);
    t->descriptor = -1;
  }
  if (t->wake >= 0) {
    close(t->wake);
    t->wake = -1;
  }
  ki::handle_delete(t);
}

int32_t kivo_timer_get_remain_time(kivo_handle_t timer, uint64_t *remain_ns) {
  Timer *t = KIVO_HANDLE_PEEK(Timer, timer, KIVO_HANDLE_TYPE_TIMER);
  RVON(t, KIVO_ERRLN);
  RVON(remain_ns, KIVO_ERRLN);
  itimerspec its;
  int32_t rc = get_setting(t, &its);
  // The kernel gives the time left, not a point in time, even for a calendar timer armed with an
  // absolute value. On failure the output is untouched.
  if (rc == 0) *remain_ns = to_ns(its.it_value);
  return rc;
}

int32_t kivo_timer_get_interval(kivo_handle_t timer, uint64_t *interval_ns) {
  Timer *t = KIVO_HANDLE_PEEK(Timer, timer, KIVO_HANDLE_TYPE_TIMER);
  RVON(t, KIVO_ERRLN);
  RVON(interval_ns, KIVO_ERRLN);
  itimerspec its;
  int32_t rc = get_setting(t, &its);
  if (rc == 0) *interval_ns = to_ns(its.it_interval);
  return rc;
}

bool kivo_timer_is_started(kivo_handle_t timer) {
  uint64_t remain = 0;
  // A disarmed timer has 0 remaining; a failed query, such as one for a null handle, also counts
  // as not started.
  return kivo_timer_get_remain_time(timer, &remain) == 0 && remain != 0;
}

int32_t kivo_timer_wait(kivo_handle_t timer, uint32_t timeout_ns) {
  Timer *t = KIVO_HANDLE_PEEK(Timer, timer, KIVO_HANDLE_TYPE_TIMER);
  RVON(t, KIVO_ERRLN);
  // An infinite wait on a disarmed timer would never return.
  if (!kivo_timer_is_started(t)) {
    KIVO_WARN("timer is not started!");
    return KIVO_ERRLN;
  }
  // Reading resets the expiry count, so a waiter would take expiries away from the callback
  // thread.
  if (t->thread != nullptr) {
    KIVO_WARN("this timer is created with callback function!");
    return KIVO_ERRLN;
  }
  int rc = wait_readable(t->descriptor, timeout_ns);
  if (rc < 0) {
    KIVO_ERROR("select failed, error = %d (%s)", errno, strerrordesc_np(errno));
    return KIVO_ERRLN;
  }
  if (rc == 0) return 0;
  uint64_t count = 0;
  // Gives the number of expiries since the last successful read. If another waiter took them after
  // the poll, this non-blocking read fails and the call returns an error.
  ssize_t n = read(t->descriptor, &count, sizeof(count));
  if (n != (ssize_t)sizeof(count)) {
    KIVO_ERROR("read return %d, error = %d (%s)", (int)n, errno, strerrordesc_np(errno));
    return KIVO_ERRLN;
  }
  // Capped, because a larger count would not fit the signed result and could pass for an error
  // code.
  return count > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)count;
}

KIVO_TRACE_ONLY_MODULE(timer)

}  // extern "C"
