// Every timed wait of the library, made to time out: it must last at least
// its time-out (0 raised to 1 ms where the socket calls say so) and never
// more than twice the time-out plus 50 ms.
#include <arpa/inet.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_event.h"
#include "kivo_rwlock.h"
#include "kivo_semaphore.h"
#include "kivo_socket.h"
#include "kivo_testing.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"

namespace {

// One row of a table of waits. Wrapping each call in a function with the same shape lets check
// measure them all alike, whatever result each uses to say that time ran out.
struct Wait {
  const char *name;
  bool zero_is_1ms;  // the socket accept and receive rule
  // Runs one wait of `ms` that must time out; returns whether it did.
  std::function<bool(uint32_t ms)> times_out;
};

// Each test runs once per time-out in the list at the end of the file, with the library started
// and stopped around it.
class TimedWaitTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override { kivo_uninit(); }

  // Runs the wait and checks its length against the bounds.
  void check(const Wait &w, uint32_t ms) {
    SCOPED_TRACE(w.name);
    // The steady clock is used because a change of calendar time during a wait must not alter the
    // measured length.
    auto start = std::chrono::steady_clock::now();
    bool timed_out = w.times_out(ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(timed_out);
    // Only a time-out of 0 is raised. For 30 the bounds are 30 to 110 ms, for 150 they are 150 to
    // 350 ms, and for a socket wait of 0 they are 1 to 50 ms.
    uint32_t floor_ms = ms == 0 && w.zero_is_1ms ? 1 : ms;
    EXPECT_GE(took, std::chrono::milliseconds(floor_ms));
    EXPECT_LE(took, std::chrono::milliseconds(2 * ms + 50));
  }
};

// Keeps a pool worker occupied until the event given as its first argument is set. The timed start
// of the pool passes it too, as the job that should find no free worker.
void *block_on(void *event, void *) {
  kivo_event_wait(event, KIVO_WAIT_FOREVER);
  return nullptr;
}

TEST_P(TimedWaitTest, SynchronisationWaitsEndOnTime) {
  const uint32_t ms = GetParam();
  kivo_handle_t event = kivo_event_create(false, false);
  kivo_handle_t sem = kivo_semaphore_create(nullptr, 0);
  kivo_handle_t rw = kivo_rwlock_create(nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(sem, nullptr);
  ASSERT_NE(rw, nullptr);

  // The write lock is held by another thread for the whole test.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    ASSERT_TRUE(kivo_rwlock_wrlock(rw, KIVO_WAIT_FOREVER));
    // Tells the test that the lock is taken; the waits may begin only after this, or a read or
    // write request could succeed.
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kivo_rwlock_unlock(rw);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A pool whose only worker is busy until the end of the test.
  kivo_handle_t pool = kivo_thread_pool_create(1);
  ASSERT_NE(pool, nullptr);
  kivo_handle_t busy = kivo_event_create(true, false);
  // Takes up the single worker, so the later start with a limit has to wait for its whole
  // time-out.
  ASSERT_TRUE(kivo_thread_pool_start_thread_ex(pool, KIVO_WAIT_FOREVER, block_on, busy, nullptr));

  const Wait waits[] = {
      {"event", false, [&](uint32_t t) { return !kivo_event_wait(event, t); }},
      {"semaphore", false, [&](uint32_t t) { return !kivo_semaphore_wait(sem, t); }},
      {"rwlock read", false, [&](uint32_t t) { return !kivo_rwlock_rdlock(rw, t); }},
      {"rwlock write", false, [&](uint32_t t) { return !kivo_rwlock_wrlock(rw, t); }},
      {"thread pool", false,
       [&](uint32_t t) {
         return !kivo_thread_pool_start_thread_ex(pool, t, block_on, busy, nullptr);
       }},
  };
  for (const Wait &w : waits) check(w, ms);

  // The order matters: the event frees the worker before its pool is destroyed, and the holder is
  // released and joined before the lock it uses goes away.
  kivo_event_set(busy);
  release = true;
  holder.join();
  kivo_thread_pool_destroy(pool);
  kivo_event_destroy(busy);
  kivo_rwlock_destroy(rw);
  kivo_semaphore_destroy(sem);
  kivo_event_destroy(event);
}

TEST_P(TimedWaitTest, SocketWaitsEndOnTime) {
  const uint32_t ms = GetParam();
  // Port 0 in the binds below lets the system choose a free port. Nothing sends to or connects to
  // these sockets, so each wait runs out.
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  kivo_handle_t udp = kivo_socket_create_udp();
  kivo_handle_t listener = kivo_socket_create_tcp();
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(kivo_socket_bind(udp, loopback, 0), 0);
  ASSERT_EQ(kivo_socket_bind(listener, loopback, 0), 0);
  ASSERT_EQ(kivo_socket_listen(listener, 4), 0);

  // A result of 0 means time-out for the receive calls, and a null handle does for accept. The
  // recvfrom row claims no raised minimum, so its 0 may return at once.
  const Wait waits[] = {
      {"wait_for_recv", true, [&](uint32_t t) { return kivo_socket_wait_for_recv(udp, t) == 0; }},
      {"recv", true,
       [&](uint32_t t) {
         uint8_t b[16];
         return kivo_socket_recv(udp, b, sizeof b, t) == 0;
       }},
      {"recvfrom", false,
       [&](uint32_t t) {
         uint8_t b[16];
         return kivo_socket_recvfrom(udp, b, sizeof b, nullptr, nullptr, t) == 0;
       }},
      {"accept", true,
       [&](uint32_t t) { return kivo_socket_accept(listener, nullptr, nullptr, t) == nullptr; }},
  };
  for (const Wait &w : waits) check(w, ms);

  kivo_socket_destroy(listener);
  kivo_socket_destroy(udp);
}

TEST_P(TimedWaitTest, TimerWaitEndsOnTime) {
  const uint32_t ms = GetParam();
  kivo_handle_t timer = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  ASSERT_NE(timer, nullptr);
  // The first expiry lies 60 seconds ahead, far beyond the longest wait of 150 ms, so it cannot
  // end one early.
  ASSERT_EQ(kivo_timer_start(timer, 60ull * 1000 * 1000 * 1000, 0), 0);
  // The timer wait takes nanoseconds: 150 ms becomes 150000000, which fits in 32 bits.
  check({"timer", false, [&](uint32_t t) { return kivo_timer_wait(timer, t * 1000000u) == 0; }},
        ms);
  kivo_timer_destroy(timer);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, TimedWaitTest, ::testing::Values(0u, 30u, 150u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                           // Makes test names that end in 0ms, 30ms or 150ms instead of a bare
                           // index.
                           return std::to_string(info.param) + "ms";
                         });

}  // namespace
