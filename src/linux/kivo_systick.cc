// Ticks of the monotonic clock, so that setting the calendar clock never
// disturbs a time-out, and sleeps that survive signals.
#include "kivo_systick.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "kivo_systick_calc.h"

namespace {

constexpr uint64_t kNsecPerSec = 1000000000ull;

timespec monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

}  // namespace

namespace kivo::internal {

// Whole seconds of `msec` go straight to the seconds; only the remainder meets the microseconds,
// so at most one second carries. 10 s 900000 us plus 1250 ms gives 11 s 1150000 us, then 12 s and
// 150000000 ns.
timespec abstime_add_msec(const timeval &now, uint32_t msec) {
  int64_t sec = static_cast<int64_t>(now.tv_sec) + msec / 1000;
  int64_t usec = static_cast<int64_t>(now.tv_usec) + static_cast<int64_t>(msec % 1000) * 1000;
  sec += usec / 1000000;
  usec %= 1000000;
  timespec out{};
  out.tv_sec = static_cast<time_t>(sec);
  out.tv_nsec = static_cast<long>(usec * 1000);
  return out;
}

bool sleep_nsec(uint64_t nsec) {
  // An absolute deadline: every interruption resumes for exactly what is
  // left, however many signals arrive.
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return false;
  // Both terms are below one second, so the sum stays under two and tv_nsec ends in the range
  // clock_nanosleep accepts.
  uint64_t total = static_cast<uint64_t>(deadline.tv_nsec) + nsec % kNsecPerSec;
  deadline.tv_sec += static_cast<time_t>(nsec / kNsecPerSec + total / kNsecPerSec);
  deadline.tv_nsec = static_cast<long>(total % kNsecPerSec);
  for (;;) {
    int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (rc == 0) return true;
    // clock_nanosleep returns its error number directly and leaves errno alone.
    if (rc != EINTR) return false;
  }
}

}  // namespace kivo::internal

extern "C" {

uint32_t kivo_systick_get(void) {
  for (;;) {
    timespec ts = monotonic_now();
    // The cut to 32 bits makes the tick wrap after 2^32 ms, about 49.7 days.
    auto tick = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    // Zero is never returned; at a wrap this spins until the next millisecond.
    if (tick != 0) return tick;
  }
}

uint64_t kivo_systick_nsec_get(void) {
  for (;;) {
    timespec ts = monotonic_now();
    uint64_t tick =
        static_cast<uint64_t>(ts.tv_sec) * kNsecPerSec + static_cast<uint64_t>(ts.tv_nsec);
    if (tick != 0) return tick;
  }
}

// Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 is 0x20.
uint32_t kivo_systick_diff(uint32_t from, uint32_t to) { return to - from; }

uint64_t kivo_systick_nsec_diff(uint64_t from, uint64_t to) { return to - from; }

// Returns 1 when `a` is later, -1 when `b` is. With a = 5 and b = 0xFFFFFFFB the gap 0xFFFFFFF6
// exceeds half the circle, so 5 counts as later.
int kivo_systick_compare(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  uint32_t hi = a > b ? a : b;
  uint32_t lo = a > b ? b : a;
  // Within half the circle the larger value is later; beyond it, the smaller has wrapped.
  uint32_t later = hi - lo <= 0x7FFFFFFEu ? hi : lo;
  return later == a ? 1 : -1;
}

int kivo_systick_nsec_compare(uint64_t a, uint64_t b) {
  if (a == b) return 0;
  uint64_t hi = a > b ? a : b;
  uint64_t lo = a > b ? b : a;
  uint64_t later = hi - lo <= 0x7FFFFFFFFFFFFFFEull ? hi : lo;
  return later == a ? 1 : -1;
}

uint32_t kivo_systick_elapsed(uint32_t start) { return kivo_systick_get() - start; }

uint64_t kivo_systick_nsec_elapsed(uint64_t start) { return kivo_systick_nsec_get() - start; }

void kivo_systick_sleep(uint32_t msec) {
  // thread_loop passes 0 after a pass that overran its cycle, and still gives up the processor.
  if (msec == 0) msec = 1;
  // Widened first, since 5000 ms in nanoseconds already overflows 32 bits.
  kivo::internal::sleep_nsec(static_cast<uint64_t>(msec) * 1000000u);
}

void kivo_systick_usleep(uint32_t usec) {
  if (usec == 0) usec = 1;
  kivo::internal::sleep_nsec(static_cast<uint64_t>(usec) * 1000u);
}

void kivo_systick_nsleep(uint32_t nsec) {
  if (nsec == 0) nsec = 1;
  kivo::internal::sleep_nsec(nsec);
}

// The result is calendar time, for waits that take a CLOCK_REALTIME deadline; it cannot be
// compared with ticks.
void kivo_abstime_after_msec(uint32_t msec, struct timespec *abstime) {
  RON(abstime);
  timeval now{};
  gettimeofday(&now, nullptr);
  *abstime = kivo::internal::abstime_add_msec(now, msec);
}

}  // extern "C"
