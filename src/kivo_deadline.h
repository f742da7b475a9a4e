// The end of a timed wait, measured on the monotonic clock so that setting
// the calendar clock never lengthens or shortens a wait.
//
//   // Locks, events, semaphores, pools: 0 is a single try.
//   Deadline d = Deadline::after_ms(timeout_ms);
//   // Socket accept and receive: 0 waits 1 ms.
//   Deadline d = Deadline::after_ms_at_least_1(timeout_ms);
//
//   while (!ready()) {
//     if (d.expired()) return false;        // never true for KIVO_WAIT_FOREVER
//     poll(fds, n, d.poll_ms());            // -1 for forever
//     // or: pthread_cond_timedwait(&c, &m, &(ts = d.monotonic_timespec()));
//     // or: kivo_systick_sleep(d.sleep_ms(step));  // never far past the end
//   }
//
//   // Timer waits count nanoseconds: Deadline::after_ns(ns), then
//   // ppoll(fds, n, &(ts = d.remaining_timespec()), nullptr).
//
// Tests pass their own clock (a function returning nanoseconds) as the last
// argument; everything else uses the monotonic clock.
#ifndef KIVO_DEADLINE_H_
#define KIVO_DEADLINE_H_

#include <limits.h>
#include <stdint.h>
#include <time.h>

#include "kivo.h"

namespace kivo::internal {

// Nanoseconds on some steady clock.
using ClockFn = uint64_t (*)();

inline uint64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class Deadline {
 public:
  // A wait of `timeout_ms` from now; KIVO_WAIT_FOREVER never ends and 0 ends
  // at once (the caller makes one try).
  static Deadline after_ms(uint32_t timeout_ms, ClockFn clock = monotonic_now_ns) {
    return Deadline(timeout_ms, clock);
  }
  // The same, except that 0 is raised to 1 ms (socket accept and receive).
  static Deadline after_ms_at_least_1(uint32_t timeout_ms, ClockFn clock = monotonic_now_ns) {
    return Deadline(timeout_ms == 0 ? 1 : timeout_ms, clock);
  }
  static Deadline forever(ClockFn clock = monotonic_now_ns) {
    return Deadline(KIVO_WAIT_FOREVER, clock);
  }
  // A finite wait counted in nanoseconds (timer waits); 0 ends at once.
  static Deadline after_ns(uint64_t timeout_ns, ClockFn clock = monotonic_now_ns) {
    Deadline d(0, clock);
    d.timeout_ms_ = static_cast<uint32_t>(timeout_ns / 1000000u);
    d.end_ns_ += timeout_ns;
    return d;
  }

  bool is_forever() const { return forever_; }
  // A time-out of 0: try once, never wait.
  bool is_single_try() const { return !forever_ && timeout_ms_ == 0; }
  // The time-out this deadline was made from, after any raising of 0.
  uint32_t timeout_ms() const { return timeout_ms_; }

  bool expired() const { return !forever_ && clock_() >= end_ns_; }

  // Nanoseconds left, 0 once expired; UINT64_MAX for forever.
  uint64_t remaining_ns() const {
    if (forever_) return UINT64_MAX;
    uint64_t now = clock_();
    return now >= end_ns_ ? 0 : end_ns_ - now;
  }
  // Milliseconds left, rounded up so a wait of that length reaches the end;
  // KIVO_WAIT_FOREVER for forever.
  uint32_t remaining_ms() const {
    if (forever_) return KIVO_WAIT_FOREVER;
    uint64_t ms = (remaining_ns() + 999999u) / 1000000u;
    return ms >= KIVO_WAIT_FOREVER ? KIVO_WAIT_FOREVER - 1 : static_cast<uint32_t>(ms);
  }
  // The time-out argument of poll(): -1 for forever.
  int poll_ms() const {
    if (forever_) return -1;
    uint32_t ms = remaining_ms();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  // What is left as a relative time, for ppoll and the like; zero once
  // expired. Not for a forever deadline.
  timespec remaining_timespec() const {
    uint64_t ns = remaining_ns();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return ts;
  }
  // One step of a polling sleep: `step_ms`, cut to what is left, so the
  // last try comes at the end and not a whole step after it.
  uint32_t sleep_ms(uint32_t step_ms) const {
    uint32_t left = remaining_ms();
    return left < step_ms ? left : step_ms;
  }
  // The end as an absolute CLOCK_MONOTONIC time, for condition variables
  // made with that clock. Only meaningful with the default clock; a forever
  // deadline gives a time far in the future.
  timespec monotonic_timespec() const {
    uint64_t end = forever_ ? monotonic_now_ns() + 365ull * 86400 * 1000000000ull : end_ns_;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(end / 1000000000ull);
    ts.tv_nsec = static_cast<long>(end % 1000000000ull);
    return ts;
  }

 private:
  Deadline(uint32_t timeout_ms, ClockFn clock)
      : clock_(clock),
        timeout_ms_(timeout_ms),
        forever_(timeout_ms == KIVO_WAIT_FOREVER),
        end_ns_(forever_ ? UINT64_MAX : clock() + static_cast<uint64_t>(timeout_ms) * 1000000u) {}

  ClockFn clock_;
  uint32_t timeout_ms_;
  bool forever_;
  uint64_t end_ns_;
};

// `ns` from now as an absolute CLOCK_REALTIME time: the clock that the
// time-outs of FUTEX_LOCK_PI are measured on.
inline timespec realtime_timespec_after_ns(uint64_t ns) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t nsec = static_cast<uint64_t>(ts.tv_nsec) + ns;
  ts.tv_sec += static_cast<time_t>(nsec / 1000000000ull);
  ts.tv_nsec = static_cast<long>(nsec % 1000000000ull);
  return ts;
}

}  // namespace kivo::internal

#endif  // KIVO_DEADLINE_H_
