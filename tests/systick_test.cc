// Ticks and sleeping: wrap-around arithmetic, the deadline arithmetic, and
// sleeps that last their whole time while another thread sends signals.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kivo_systick.h"
#include "linux/kivo_systick_calc.h"

namespace {

// A difference is second minus first, modulo the width: from 0xFFFFFFF0 to 0x10 is 0x20. For a
// comparison the plain gap between the values decides: below 0x7FFFFFFF the larger is later, and
// from there on the smaller is later because it has wrapped. So 0x7FFFFFFE against 0 gives 1, but
// 0x7FFFFFFF against 0 gives -1.
TEST(Systick, DiffAndCompareWrapAround) {
  EXPECT_EQ(kivo_systick_diff(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(kivo_systick_diff(5, 3), 0xFFFFFFFEu);
  EXPECT_EQ(kivo_systick_nsec_diff(UINT64_MAX - 1, 3), 5u);
  struct Case {
    uint32_t a, b;
    int want;
  } cases[] = {
      {5, 0xFFFFFFF0u, 1},
      {0xFFFFFFF0u, 5, -1},
      {7, 7, 0},
      {0, 0x7FFFFFFFu, 1},
      {0x7FFFFFFFu, 0, -1},
      {0x7FFFFFFEu, 0, 1},
      {0, 0x7FFFFFFEu, -1},
      {2, 1, 1},
      {1, 2, -1},
      {0xFFFFFFFFu, 0, -1},
      {0, 0xFFFFFFFFu, 1},
      {0x80000000u, 0, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kivo_systick_compare(c.a, c.b), c.want) << std::hex << c.a << " " << c.b;
    // The 64-bit tick follows the same rule with its own half-circle.
    uint64_t a = c.a, b = c.b;
    // Values this large wrap only in 32 bits; as 64-bit ticks, 5 is simply earlier than
    // 0xFFFFFFF0. Those rows are skipped, and the checks after the loop cover the 64-bit edges.
    if (c.a >= 0x7FFFFFFEu || c.b >= 0x7FFFFFFEu) continue;
    EXPECT_EQ(kivo_systick_nsec_compare(a, b), c.want);
  }
  EXPECT_EQ(kivo_systick_nsec_compare(5, UINT64_MAX - 15), 1);
  EXPECT_EQ(kivo_systick_nsec_compare(UINT64_MAX - 15, 5), -1);
  EXPECT_EQ(kivo_systick_nsec_compare(0, 0x7FFFFFFFFFFFFFFFull), 1);
  EXPECT_EQ(kivo_systick_nsec_compare(0x7FFFFFFFFFFFFFFEull, 0), 1);
  EXPECT_EQ(kivo_systick_nsec_compare(9, 9), 0);
}

TEST(Systick, TicksFollowTheMonotonicClock) {
  timespec ts;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  // Read before the ticks, so that neither tick may be earlier than it.
  uint64_t raw_ms = (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
  uint32_t ms = kivo_systick_get();
  uint64_t ns = kivo_systick_nsec_get();
  EXPECT_NE(ms, 0u);
  EXPECT_NE(ns, 0u);
  // Taken after the raw reading: not earlier, and within a generous minute.
  EXPECT_GE(kivo_systick_compare(ms, (uint32_t)raw_ms), 0);
  // The 32-bit tick wraps after about 49.7 days, so the raw value is cut to the same width and
  // compared through the wrap-aware functions.
  EXPECT_LT(kivo_systick_diff((uint32_t)raw_ms, ms), 60000u);
  // The subtraction is unsigned, so a tick earlier than the raw reading would give a huge number
  // and fail too.
  EXPECT_LT(ns / 1000000 - raw_ms, 60000u);
  uint32_t start = kivo_systick_get();
  uint64_t nstart = kivo_systick_nsec_get();
  kivo_systick_sleep(20);
  EXPECT_GE(kivo_systick_elapsed(start), 20u);
  EXPECT_GE(kivo_systick_nsec_elapsed(nstart), 20000000u);
}

// Microseconds and milliseconds together can pass a whole second, which must move into tv_sec:
// 10.7 s plus 1500 ms is 12 s and 200000000 ns. The largest timeout, 0xFFFFFFFF ms, is 4294967 s
// and 295 ms, so the sum must not overflow on the way.
TEST(Systick, AbstimeCarriesWholeSeconds) {
  struct Case {
    long sec, usec;
    uint32_t ms;
    long want_sec, want_nsec;
  } cases[] = {
      {10, 700000, 1500, 12, 200000000},
      {10, 0, 0, 10, 0},
      {10, 999999, 1, 11, 999000},
      {0, 500000, 999, 1, 499000000},
      {100, 1, 0xFFFFFFFFu, 100 + 4294967, 295001000},
  };
  for (const auto &c : cases) {
    timeval now{c.sec, c.usec};
    timespec t = kivo::internal::abstime_add_msec(now, c.ms);
    EXPECT_EQ(t.tv_sec, c.want_sec);
    EXPECT_EQ(t.tv_nsec, c.want_nsec);
  }
  timespec before, t;
  clock_gettime(CLOCK_REALTIME, &before);
  kivo_abstime_after_msec(2000, &t);
  // The lower bound is a second short of the requested two, and the upper one leaves room for a
  // slow machine.
  EXPECT_GE(t.tv_sec, before.tv_sec + 1);
  EXPECT_LT(t.tv_sec, before.tv_sec + 60);
  EXPECT_GE(t.tv_nsec, 0);
  EXPECT_LT(t.tv_nsec, 1000000000);
  kivo_abstime_after_msec(5, nullptr);  // refused, no crash
}

std::atomic<int> signals_seen{0};
// Runs inside the interrupted sleep, so it does no more than an atomic add.
void on_signal(int) { signals_seen.fetch_add(1); }

// Sleeps in this thread while another thread keeps interrupting it with a
// signal whose handler does not restart system calls.
class SleepUnderSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: every signal cuts the sleep short
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &saved_), 0);
    // Cleared for each test because the counter is global.
    signals_seen = 0;
  }
  void TearDown() override { sigaction(SIGUSR1, &saved_, nullptr); }

  // Returns the nanoseconds `sleep` took while signals arrived every 50 ms.
  template <typename Fn>
  uint64_t measure(Fn sleep) {
    // Taken here and not in the lambda, where it would name the sender itself instead of the
    // thread that sleeps.
    pthread_t me = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done) {
        pthread_kill(me, SIGUSR1);
        struct timespec gap = {0, 50 * 1000 * 1000};
        nanosleep(&gap, nullptr);
      }
    });
    uint64_t start = kivo_systick_nsec_get();
    sleep();
    uint64_t took = kivo_systick_nsec_elapsed(start);
    // Stopped only after the time has been taken, so signals continue for the whole sleep. The
    // join must come before `done` goes out of scope and before TearDown restores the old action,
    // because a late SIGUSR1 under the default action would end the process.
    done = true;
    sender.join();
    return took;
  }

  struct sigaction saved_;
};

// The lengths lie on both sides of one second, so both the whole seconds and the fraction of a
// remaining time are exercised. With a signal every 50 ms, even the 250 ms sleep is cut several
// times.
TEST_F(SleepUnderSignals, SleepLastsTheWholeTime) {
  struct Case {
    const char *name;
    void (*sleep)();
    uint64_t at_least_ns;
  } cases[] = {
      {"sleep 1500 ms", [] { kivo_systick_sleep(1500); }, 1500000000ull},
      {"sleep 300 ms", [] { kivo_systick_sleep(300); }, 300000000ull},
      {"usleep 1.2 s", [] { kivo_systick_usleep(1200000); }, 1200000000ull},
      {"usleep 250 ms", [] { kivo_systick_usleep(250000); }, 250000000ull},
      {"nsleep 400 ms", [] { kivo_systick_nsleep(400000000u); }, 400000000ull},
  };
  for (const auto &c : cases) {
    int before = signals_seen.load();
    uint64_t took = measure(c.sleep);
    EXPECT_GE(took, c.at_least_ns) << c.name;
    // Without this check a case could pass although nothing ever interrupted it.
    EXPECT_GT(signals_seen.load(), before) << c.name << ": no signal arrived";
  }
}

// A request for 0 waits for one unit of the function called: 1000000 ns for sleep, 1000 ns for
// usleep and 1 ns for nsleep.
TEST(Systick, ZeroSleepsAreRaisedToTheSmallestUnit) {
  uint64_t start = kivo_systick_nsec_get();
  kivo_systick_sleep(0);
  EXPECT_GE(kivo_systick_nsec_elapsed(start), 1000000u);
  start = kivo_systick_nsec_get();
  kivo_systick_usleep(0);
  EXPECT_GE(kivo_systick_nsec_elapsed(start), 1000u);
  start = kivo_systick_nsec_get();
  kivo_systick_nsleep(0);
  EXPECT_GE(kivo_systick_nsec_elapsed(start), 1u);
}

}  // namespace
