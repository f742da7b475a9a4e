// Events with real threads and bounded waits.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_event.h"
#include "kivo_sync_internal.h"
#include "kivo_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kLong = 20000;  // long enough never to expire in a passing run

// Starts `n` threads that each wait on `event` with `timeout_ms`.
std::vector<std::future<bool>> start_waiters(kivo_handle_t event, int n, uint32_t timeout_ms) {
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < n; ++i)
    waiters.push_back(std::async(
        std::launch::async, [event, timeout_ms] { return kivo_event_wait(event, timeout_ms); }));
  return waiters;
}

int count_true(std::vector<std::future<bool>> &waiters) {
  int n = 0;
  for (auto &w : waiters) {
    EXPECT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    n += w.get() ? 1 : 0;
  }
  return n;
}

TEST(Event, IsAHandleAndNullHandlesFail) {
  kivo_handle_t e = kivo_event_create(false, false);
  ASSERT_NE(e, KIVO_INVALID_HANDLE);
  EXPECT_EQ(static_cast<kivo_handle_header_t *>(e)->handle_type, KIVO_HANDLE_TYPE_EVENT);
  kivo_close_handle(e);
  EXPECT_FALSE(kivo_event_set(KIVO_INVALID_HANDLE));
  EXPECT_FALSE(kivo_event_reset(KIVO_INVALID_HANDLE));
  EXPECT_FALSE(kivo_event_wait(KIVO_INVALID_HANDLE, 0));
  EXPECT_FALSE(kivo_event_wait(KIVO_INVALID_HANDLE, 10));
  kivo_event_destroy(KIVO_INVALID_HANDLE);
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_event_create(true, true), KIVO_INVALID_HANDLE);
  kivo_testing_fail_alloc_nth(0);
}

// The first wait of an initially set event succeeds at once; whether the
// second does depends on the reset mode.
TEST(Event, InitialStateAndResetModes) {
  struct Case {
    bool manual, initial;
    bool first, second;
  } cases[] = {
      {false, true, true, false},
      {true, true, true, true},
      {false, false, false, false},
      {true, false, false, false},
  };
  for (const auto &c : cases) {
    kivo_handle_t e = kivo_event_create(c.manual, c.initial);
    ASSERT_NE(e, KIVO_INVALID_HANDLE);
    EXPECT_EQ(kivo_event_wait(e, 0), c.first) << c.manual << c.initial;
    EXPECT_EQ(kivo_event_wait(e, 20), c.second) << c.manual << c.initial;
    EXPECT_TRUE(kivo_event_set(e));
    EXPECT_TRUE(kivo_event_reset(e));
    EXPECT_FALSE(kivo_event_wait(e, 0));
    kivo_event_destroy(e);
  }
}

TEST(Event, PollOfAnUnsetEventReturnsAtOnce) {
  kivo_handle_t e = kivo_event_create(true, false);
  ASSERT_NE(e, KIVO_INVALID_HANDLE);
  auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(kivo_event_wait(e, 0));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  kivo_event_destroy(e);
}

TEST(Event, AutoResetSetOnceReleasesExactlyOneOfTwoWaiters) {
  kivo_handle_t e = kivo_event_create(false, false);
  ASSERT_NE(e, KIVO_INVALID_HANDLE);
  auto waiters = start_waiters(e, 2, 1500);
  EXPECT_TRUE(kivo_event_set(e));
  EXPECT_EQ(count_true(waiters), 1);
  EXPECT_FALSE(kivo_event_wait(e, 0));  // consumed
  kivo_event_destroy(e);
}

TEST(Event, ManualResetSetOnceReleasesAllWaitersAndStaysSet) {
  kivo_handle_t e = kivo_event_create(true, false);
  ASSERT_NE(e, KIVO_INVALID_HANDLE);
  auto waiters = start_waiters(e, 4, kLong);
  EXPECT_TRUE(kivo_event_set(e));
  EXPECT_EQ(count_true(waiters), 4);
  EXPECT_TRUE(kivo_event_wait(e, 0));
  EXPECT_TRUE(kivo_event_wait(e, 0xFFFFFFFFu));
  kivo_close_handle(e);
}

TEST(Event, ManualResetSetWakesEveryTimedWaiterAtOnce) {
  // Waiters with a long time-out: each must return at the set, not at the
  // end of its own wait.
  const uint32_t kTimeout = 8000;
  kivo_handle_t e = kivo_event_create(true, false);
  ASSERT_NE(e, KIVO_INVALID_HANDLE);
  std::vector<std::future<Clock::time_point>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [e, kTimeout] {
      EXPECT_TRUE(kivo_event_wait(e, kTimeout));
      return Clock::now();
    }));
  std::this_thread::sleep_for(milliseconds(200));  // let them all block
  auto set_at = Clock::now();
  EXPECT_TRUE(kivo_event_set(e));
  for (auto &w : waiters) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(w.get() - set_at, milliseconds(kTimeout / 4));
  }
  kivo_event_destroy(e);
}

TEST(Event, TimedWaitExpiresAfterTheTimeout) {
  kivo_handle_t e = kivo_event_create(false, false);
  ASSERT_NE(e, KIVO_INVALID_HANDLE);
  for (uint32_t t : {1u, 30u, 1000u + 250u}) {  // the last one carries into seconds
    auto start = Clock::now();
    EXPECT_FALSE(kivo_event_wait(e, t));
    EXPECT_GE(Clock::now() - start, milliseconds(t));
  }
  kivo_event_destroy(e);
}

// Wake-ups without a set (as the platform may give) must not push the end of
// a timed wait out: the deadline is taken once.
TEST(Event, SpuriousWakeupsDoNotExtendATimedWait) {
  kivo_handle_t e = kivo_event_create(false, false);
  ASSERT_NE(e, KIVO_INVALID_HANDLE);
  std::atomic<bool> done{false};
  std::thread spammer([&] {
    auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!done && Clock::now() < give_up) {
      pthread_cond_broadcast(kivo::internal::event_condition(e));
      std::this_thread::sleep_for(milliseconds(2));  // pacing, not synchronisation
    }
  });
  auto start = Clock::now();
  EXPECT_FALSE(kivo_event_wait(e, 200));
  auto took = Clock::now() - start;
  done = true;
  spammer.join();
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(3));  // restarted deadlines would run on
  kivo_event_destroy(e);
}

// Two threads hand a turn back and forth: every set is seen exactly once.
TEST(Event, PingPongBetweenTwoThreads) {
  kivo_handle_t ping = kivo_event_create(false, false);
  kivo_handle_t pong = kivo_event_create(false, false);
  ASSERT_NE(ping, KIVO_INVALID_HANDLE);
  ASSERT_NE(pong, KIVO_INVALID_HANDLE);
  constexpr int kRounds = 2000;
  int turns = 0;  // written by both threads, ordered by the events only
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!kivo_event_wait(ping, kLong)) return;
      ++turns;
      kivo_event_set(pong);
    }
  });
  bool ok = true;
  for (int i = 0; i < kRounds && ok; ++i) {
    ++turns;
    kivo_event_set(ping);
    ok = kivo_event_wait(pong, kLong);
  }
  peer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(turns, 2 * kRounds);
  kivo_event_destroy(ping);
  kivo_event_destroy(pong);
}

}  // namespace
