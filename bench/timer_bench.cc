// Timer expiry jitter: a 1 ms periodic timer, waited on and with a callback
// thread, against a plain timerfd loop. Each iteration is one expiry; the
// counter "jitter_us" is the mean distance of the gaps between expiries from
// the interval, in microseconds.
#include <poll.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo.h"
#include "kivo_timer.h"

namespace {

// One interval is 1 ms. With kExpiries iterations a case lasts about a second, since each
// iteration normally waits for one expiry.
constexpr uint64_t kIntervalNs = 1000000;
constexpr int kExpiries = 1000;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

// Gathers the gaps between successive expiries.
struct Jitter {
  // Zero means no expiry has been seen yet, so the first one only sets the starting point and adds
  // no sample: 1000 calls give 999 gaps.
  uint64_t last = 0;
  double total_us = 0;
  long samples = 0;

  // A wake-up may stand for several expiries, so the gap is compared with that many intervals.
  // With 2 expirations and 2,300,000 ns since the last call, the distance is 300,000 ns, which
  // adds 300 us. Early and late gaps both count as positive, so they do not cancel out.
  void expiry(uint64_t expirations) {
    uint64_t t = now_ns();
    if (last != 0) {
      double gap = (double)(t - last) - (double)(kIntervalNs * expirations);
      total_us += std::abs(gap) / 1000.0;
      ++samples;
    }
    last = t;
  }
  void report(benchmark::State &state) const {
    state.counters["jitter_us"] = samples ? total_us / samples : 0;
  }
};

// The expiries reported took at least their intervals: a timer that
// returns early, or reports more than passed, fails the case.
bool expiries_took_their_time(uint64_t expiries, uint64_t start_ns) {
  // One interval of slack covers a start time read just after the timer was armed: 1000 expiries
  // need at least 999 ms on the clock.
  return expiries > 0 && now_ns() - start_ns + kIntervalNs >= expiries * kIntervalNs;
}

void BM_kivo_wait(benchmark::State &state) {
  kivo_init();
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  kivo_timer_start(t, kIntervalNs, 0);
  Jitter j;
  uint64_t start = now_ns(), expiries = 0;
  for (auto _ : state) {
    int32_t n = kivo_timer_wait(t, KIVO_TIMER_WAIT_INFINITE);
    if (n < 1) state.SkipWithError("wait failed");
    j.expiry((uint64_t)n);
    expiries += n < 1 ? 0 : (uint64_t)n;
  }
  KIVO_BENCH_CHECK(state,
                   expiries >= state.iterations() && expiries_took_their_time(expiries, start));
  kivo_timer_destroy(t);
  kivo_uninit();
  j.report(state);
}

void BM_timerfd_wait(benchmark::State &state) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // The first field is the period and the second the delay to the first expiry; a zero delay would
  // leave the timer disarmed.
  itimerspec its{{0, (long)kIntervalNs}, {0, (long)kIntervalNs}};
  timerfd_settime(fd, 0, &its, nullptr);
  Jitter j;
  uint64_t start = now_ns(), expiries = 0;
  for (auto _ : state) {
    pollfd pfd{fd, POLLIN, 0};
    uint64_t n = 0;
    // Retries when poll is interrupted or the read yields no full count. The read returns the
    // expiries since the previous read and resets that count.
    while (poll(&pfd, 1, -1) < 1 || read(fd, &n, sizeof(n)) != (ssize_t)sizeof(n)) {
    }
    j.expiry(n);
    expiries += n;
  }
  KIVO_BENCH_CHECK(state,
                   expiries >= state.iterations() && expiries_took_their_time(expiries, start));
  close(fd);
  j.report(state);
}

// The callback side: each expiry is counted; the benchmark loop waits for it.
struct Callbacks {
  // Counts callback runs, while expiries counts intervals: one run reporting 3 expirations adds 1
  // here and 3 there.
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> expiries{0};
  Jitter j;
};

int32_t on_expiry(kivo_handle_t, uint64_t expirations, int64_t, uint32_t, void *arg1, void *) {
  auto *c = static_cast<Callbacks *>(arg1);
  c->j.expiry(expirations);
  c->expiries.fetch_add(expirations, std::memory_order_relaxed);
  // Raised last with release order, so a thread that sees the new count through the acquire load
  // in wait_call also sees the updates made above.
  c->calls.fetch_add(1, std::memory_order_release);
  return 0;
}

// False when the call does not come within a second.
bool wait_call(const std::atomic<uint64_t> &calls, uint64_t target) {
  uint64_t end = now_ns() + 1000000000ull;
  while (calls.load(std::memory_order_acquire) < target) {
    if (now_ns() > end) return false;
    sched_yield();
  }
  return true;
}

void BM_kivo_callback(benchmark::State &state) {
  kivo_init();
  Callbacks c;
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, on_expiry, &c, nullptr);
  uint64_t start = now_ns();
  kivo_timer_start(t, kIntervalNs, 0);
  uint64_t target = 0;
  // Iteration k waits for the k-th call, so it returns at once when the callbacks are already
  // ahead.
  for (auto _ : state)
    if (!KIVO_BENCH_CHECK(state, wait_call(c.calls, ++target))) break;
  KIVO_BENCH_CHECK(state, expiries_took_their_time(c.expiries.load(), start));
  kivo_timer_destroy(t);
  kivo_uninit();
  c.j.report(state);
}

void BM_timerfd_thread(benchmark::State &state) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec its{{0, (long)kIntervalNs}, {0, (long)kIntervalNs}};
  timerfd_settime(fd, 0, &its, nullptr);
  Callbacks c;
  std::atomic<bool> quit{false};
  uint64_t start = now_ns();
  std::thread reader([&] {
    while (!quit.load()) {
      uint64_t n = 0;
      // This read blocks, but the periodic timer ends it about every interval, which lets the loop
      // notice quit.
      if (read(fd, &n, sizeof(n)) == (ssize_t)sizeof(n)) on_expiry(nullptr, n, 0, 0, &c, nullptr);
    }
  });
  uint64_t target = 0;
  for (auto _ : state)
    if (!KIVO_BENCH_CHECK(state, wait_call(c.calls, ++target))) break;
  KIVO_BENCH_CHECK(state, expiries_took_their_time(c.expiries.load(), start));
  quit.store(true);
  // Joining comes before the close, as the reader may still be reading fd, and before the report,
  // as the jitter fields are not atomic.
  reader.join();
  close(fd);
  c.j.report(state);
}

// Wall-clock time is used because the thread mostly sleeps, so CPU time would hide the wait.
BENCHMARK(BM_kivo_wait)->Name("timer_wait_1ms/kivo")->Iterations(kExpiries)->UseRealTime();
BENCHMARK(BM_timerfd_wait)->Name("timer_wait_1ms/timerfd")->Iterations(kExpiries)->UseRealTime();
BENCHMARK(BM_kivo_callback)->Name("timer_callback_1ms/kivo")->Iterations(kExpiries)->UseRealTime();
BENCHMARK(BM_timerfd_thread)
    ->Name("timer_callback_1ms/timerfd")
    ->Iterations(kExpiries)
    ->UseRealTime();

}  // namespace
