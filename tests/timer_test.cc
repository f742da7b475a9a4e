// Timers: callbacks on their own thread, missed expiries, calendar alignment,
// waits with and without limit, errors, descriptors above 1023.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_timer.h"
#include "linux/kivo_timer_internal.h"
#include "test_support.h"
#include "thread_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
// The timer calls take their intervals and offsets in nanoseconds; these are a millisecond and a
// second in that unit.
constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSec = 1000000000ull;

using kivo_test::tasks_named;

// Counts the entries of /proc/self/fd. The descriptor opendir itself uses is among them, which
// does not matter as long as two such counts are compared with each other.
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

uint64_t realtime_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * kSec + ts.tv_nsec;
}

// What the timer's thread records for the test to read. The mutex guards the fields while
// callbacks run, and the object must outlive the timer, which holds its address as arg1.
struct Calls {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint64_t> counts;
  std::vector<std::pair<int64_t, uint32_t>> next;
  std::vector<uint64_t> at;  // calendar time of each call
  std::string thread_name;
  // The first callback takes this value and leaves zero, so just that one call sleeps.
  int sleep_once_ms = 0;

  // Returns false if fewer than n calls have come by the limit. Calls made before the wait began
  // count too, since the condition looks at the stored total.
  bool wait_for(size_t n, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return counts.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return counts.size();
  }
};

int32_t on_expiry(kivo_handle_t, uint64_t expirations, int64_t sec, uint32_t nsec, void *arg1,
                  void *) {
  auto *c = static_cast<Calls *>(arg1);
  int sleep_ms = 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->counts.push_back(expirations);
    c->next.emplace_back(sec, nsec);
    c->at.push_back(realtime_ns());
    // Linux thread names hold 15 characters and a terminator, and kivo_timer_proc is exactly 15
    // long.
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    c->thread_name = name;
    std::swap(sleep_ms, c->sleep_once_ms);
  }
  // Waking the test and sleeping both happen after the lock is released, so the test can read the
  // records while this callback is still busy.
  c->cv.notify_all();
  if (sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  return 0;
}

class Timer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override { kivo_uninit(); }
};

TEST_F(Timer, MonotonicCallbackRunsOnItsThreadAndReportsMissedExpiries) {
  Calls c;
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, on_expiry, &c, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(kivo_timer_is_started(t));
  // Set before the start, while no callback can run. The first call then sleeps through about five
  // 50 ms expiries, and the second reports those it missed in one count.
  c.sleep_once_ms = 250;
  ASSERT_EQ(kivo_timer_start(t, 50 * kMs, 0), 0);
  EXPECT_TRUE(kivo_timer_is_started(t));
  uint64_t interval = 0;
  ASSERT_EQ(kivo_timer_get_interval(t, &interval), 0);
  EXPECT_EQ(interval, 50 * kMs);
  ASSERT_TRUE(c.wait_for(4));
  EXPECT_EQ(tasks_named("kivo_timer_proc"), 1);
  kivo_timer_stop(t);
  EXPECT_FALSE(kivo_timer_is_started(t));
  // Stopping must not return before the timer's thread has ended, as the count is taken straight
  // afterwards.
  EXPECT_EQ(tasks_named("kivo_timer_proc"), 0);
  std::lock_guard<std::mutex> g(c.m);
  EXPECT_EQ(c.thread_name, "kivo_timer_proc");
  EXPECT_GE(c.counts[0], 1u);
  // The 250 ms callback missed at least four 50 ms expiries.
  EXPECT_GE(c.counts[1], 4u);
  // A monotonic timer's next expiry is a bare count of intervals.
  EXPECT_EQ(c.next[0].first * (int64_t)kSec + c.next[0].second, 0);
  kivo_timer_destroy(t);
}

TEST_F(Timer, CalendarTimersAlignToWholeIntervalsPlusTheOffset) {
  struct Case {
    uint64_t interval, offset;
  };
  // The cases cover a plain interval, one with an offset, a long one, one below a second, and one
  // that does not divide a minute evenly.
  for (Case k : {Case{60 * kSec, 0}, Case{60 * kSec, 5 * kSec}, Case{3600 * kSec, 0},
                 Case{250 * kMs, 0}, Case{7 * kSec, 300 * kMs}}) {
    SCOPED_TRACE(k.interval);
    kivo_handle_t t = kivo_timer_create(KIVO_TIMER_CALENDAR, nullptr, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    uint64_t before = realtime_ns();
    ASSERT_EQ(kivo_timer_start(t, k.interval, k.offset), 0);
    uint64_t remain = 0;
    ASSERT_EQ(kivo_timer_get_remain_time(t, &remain), 0);
    uint64_t after = realtime_ns();
    // The expiry lies where the remaining time points, give or take the
    // time these calls took.
    uint64_t lo = before + remain, hi = after + remain;
    // Finds the last aligned moment not later than hi. With an interval of 60 s, an offset of 5 s
    // and hi at 125.001 s, the division gives 2 and fire is 2 * 60 + 5 = 125 s. An unaligned
    // expiry would leave fire well before lo.
    uint64_t fire = (hi - k.offset) / k.interval * k.interval + k.offset;
    EXPECT_GE(fire, lo - (hi - lo)) << "not on a whole interval";
    // For intervals below a second the first expiry is set further ahead: with 250 ms, fire must
    // be at least 750 ms after before, and the remaining time at most one second plus the offset.
    uint64_t min_ahead = k.interval >= kSec ? k.interval : kSec;
    EXPECT_GE(fire + k.interval, before + min_ahead);
    EXPECT_LE(remain, min_ahead + k.offset);
    // The general handle call closes a timer as well.
    kivo_close_handle(t);
  }
}

TEST_F(Timer, CalendarCallbackGetsTheScheduledTimeOfEachExpiry) {
  Calls c;
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_CALENDAR, on_expiry, &c, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(kivo_timer_start(t, 500 * kMs, 100 * kMs), 0);
  ASSERT_TRUE(c.wait_for(2));
  kivo_timer_stop(t);
  std::lock_guard<std::mutex> g(c.m);
  for (size_t i = 0; i < 2; ++i) {
    uint64_t scheduled = (uint64_t)c.next[i].first * kSec + c.next[i].second;
    // With 500 ms and an offset of 100 ms the expiries fall at .1 and .6 of each second, both
    // leaving 100 ms after division.
    EXPECT_EQ(scheduled % (500 * kMs), 100 * kMs);
    EXPECT_LE(scheduled, c.at[i]) << "called before its time";
  }
  uint64_t first = (uint64_t)c.next[0].first * kSec + c.next[0].second;
  uint64_t second = (uint64_t)c.next[1].first * kSec + c.next[1].second;
  // The two times differ by as many intervals as the second call reports. If it was late and
  // reports 2, they lie 1000 ms apart.
  EXPECT_EQ(second - first, 500 * kMs * c.counts[1]);
  kivo_timer_destroy(t);
}

TEST_F(Timer, WaitReturnsExpiriesOrZeroOnTimeOut) {
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(kivo_timer_start(t, 10 * kMs, 0), 0);
  EXPECT_GE(kivo_timer_wait(t, KIVO_TIMER_WAIT_INFINITE), 1);
  // Four seconds in nanoseconds still fit in 32 bits, whose top value is 4294967295. The 10 ms
  // timer ends the wait long before.
  EXPECT_GE(kivo_timer_wait(t, 4000000000u), 1);
  // Starting again replaces the interval and drops expiries of the former one, or the 1 ms wait
  // below would return them instead of 0.
  ASSERT_EQ(kivo_timer_start(t, 300 * kMs, 0), 0);
  EXPECT_EQ(kivo_timer_wait(t, 1000000), 0);
  // A time-out of 0 only looks whether an expiry is there.
  EXPECT_EQ(kivo_timer_wait(t, 0), 0);
  EXPECT_GE(kivo_timer_wait(t, KIVO_TIMER_WAIT_INFINITE), 1);
  kivo_timer_destroy(t);
}

TEST_F(Timer, WaitLastsAsLongAsItsTimeOutWithASubSecondPart) {
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(kivo_timer_start(t, 60ull * kSec, 0), 0);  // never expires here
  // One value lies below a second and the other is a second plus 30 ms, so a wait that loses
  // either part of its time-out falls outside the bounds. For 1030 ms these are 1030000 to 2560000
  // microseconds.
  for (uint64_t ns : {250 * kMs, 1030 * kMs}) {
    SCOPED_TRACE(ns);
    auto start = Clock::now();
    EXPECT_EQ(kivo_timer_wait(t, static_cast<uint32_t>(ns)), 0);
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    EXPECT_GE(waited.count(), static_cast<int64_t>(ns / 1000));
    EXPECT_LT(waited.count(), static_cast<int64_t>(ns / 1000 * 2 + 500000));
  }
  kivo_timer_destroy(t);
}

TEST_F(Timer, BadUseFailsWithoutHarm) {
  EXPECT_EQ(kivo_timer_create(3, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(kivo_timer_create(0, nullptr, nullptr, nullptr), nullptr);
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  // An interval of 0 is refused and leaves the timer unstarted, which the wait on the next line
  // relies on.
  EXPECT_LT(kivo_timer_start(t, 0, 0), 0);
  EXPECT_LT(kivo_timer_wait(t, 1000), 0) << "not started";
  EXPECT_LT(kivo_timer_get_remain_time(t, nullptr), 0);
  EXPECT_LT(kivo_timer_get_interval(t, nullptr), 0);
  kivo_timer_destroy(t);

  Calls c;
  t = kivo_timer_create(KIVO_TIMER_MONOTONIC, on_expiry, &c, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(kivo_timer_start(t, 100 * kMs, 0), 0);
  // Expiries of a timer with a callback go to that callback, so waiting on it is an error even
  // while it runs.
  EXPECT_LT(kivo_timer_wait(t, 1000), 0) << "has a callback";
  kivo_timer_destroy(t);

  uint64_t v = 0;
  EXPECT_LT(kivo_timer_start(nullptr, kMs, 0), 0);
  EXPECT_LT(kivo_timer_wait(nullptr, 0), 0);
  EXPECT_LT(kivo_timer_get_remain_time(nullptr, &v), 0);
  EXPECT_LT(kivo_timer_get_interval(nullptr, &v), 0);
  EXPECT_FALSE(kivo_timer_is_started(nullptr));
  // Stopping or destroying a null handle does nothing; the calls above that return a result report
  // an error instead.
  kivo_timer_stop(nullptr);
  kivo_timer_destroy(nullptr);
}

TEST_F(Timer, RestartStopAndDestroyLeaveOneThreadAndCloseEachDescriptorOnce) {
  int fds_before = open_fds();
  Calls c;
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, on_expiry, &c, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(kivo_timer_start(t, 20 * kMs, 0), 0);
  // A second start without a stop in between must replace the running thread, not add one.
  ASSERT_EQ(kivo_timer_start(t, 10 * kMs, 0), 0);
  ASSERT_TRUE(c.wait_for(2));
  EXPECT_EQ(tasks_named("kivo_timer_proc"), 1);
  auto t0 = Clock::now();
  kivo_timer_stop(t);
  // The thread is woken for the stop, not left to finish its wait.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900));
  // A descriptor opened now must survive the timer's destruction.
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  kivo_timer_destroy(t);
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  close(other);
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_EQ(tasks_named("kivo_timer_proc"), 0);
}

// A select call can handle only descriptors below 1024. Both ways of waiting, the direct one and
// the callback's thread, are tried above that limit.
TEST_F(Timer, WaitsWorkOnDescriptorsAbove1023) {
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = lim;
  // Only the soft limit changes, which needs no privilege as long as it stays within the hard one.
  raised.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
    // New descriptors get the lowest free number, so once 1030 is reached all smaller ones are in
    // use and the timers must get larger ones.
    if (fd >= 1030) break;
  }
  Calls c;
  kivo_handle_t waited = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  kivo_handle_t called = kivo_timer_create(KIVO_TIMER_MONOTONIC, on_expiry, &c, nullptr);
  ASSERT_NE(waited, nullptr);
  ASSERT_NE(called, nullptr);
  ASSERT_EQ(kivo_timer_start(waited, 5 * kMs, 0), 0);
  ASSERT_EQ(kivo_timer_start(called, 5 * kMs, 0), 0);
  EXPECT_GE(kivo_timer_wait(waited, KIVO_TIMER_WAIT_INFINITE), 1);
  EXPECT_TRUE(c.wait_for(2));
  kivo_timer_destroy(waited);
  kivo_timer_destroy(called);
  for (int fd : filler) close(fd);
  // The former limit is put back for the tests that follow in the same process.
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

namespace {

TEST_F(Timer, ACalendarTimerRealignsWhenTheSystemTimeIsSet) {
  Calls c;
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_CALENDAR, on_expiry, &c, nullptr);
  ASSERT_NE(t, nullptr);
  kivo_test::CaptureStdout out;
  // The kernel reports a set clock as a failed read; faked here, since the
  // tests never touch the machine's clock.
  kivo::timer_internal::fail_next_read(ECANCELED);
  // The failure is armed before the start, so the timer's first read meets it. Two callbacks must
  // still arrive afterwards, which shows that the thread carries on.
  ASSERT_EQ(kivo_timer_start(t, 200 * kMs, 0), 0);
  ASSERT_TRUE(c.wait_for(2));
  kivo_timer_stop(t);
  std::string text = out.finish();
  EXPECT_NE(text.find("system time changed, adjust timer"), std::string::npos) << text;
  std::lock_guard<std::mutex> g(c.m);
  // After the adjustment the reported times still fall on whole multiples of 200 ms.
  for (auto &[sec, nsec] : c.next) EXPECT_EQ(((uint64_t)sec * kSec + nsec) % (200 * kMs), 0u);
  kivo_timer_destroy(t);
}

}  // namespace
