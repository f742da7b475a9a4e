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

#include "kivo.h"
#include "kivo_timer.h"

namespace {

// The timerfd benchmarks put this whole value in tv_nsec with tv_sec 0, so it must stay below one
// second.
constexpr uint64_t kIntervalNs = 1000000;
constexpr int kExpiries = 1000;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

// Gathers the gaps between successive expiries.
struct Jitter {
  // 0 means no expiry yet: the first one only sets the starting point, so 1000 expiries give 999
  // samples.
  uint64_t last = 0;
  double total_us = 0;
  long samples = 0;

  void expiry(uint64_t expirations) {
    uint64_t t = now_ns();
    if (last != 0) {
      // Converted to double before subtracting, so an early expiry gives a negative gap instead of
      // wrapping. A late wake-up covering 3 expirations after 3.2 ms is compared with 3 ms and
      // adds 200 us as one sample.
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

void BM_kivo_wait(benchmark::State &state) {
  kivo_init();
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  kivo_timer_start(t, kIntervalNs, 0);
  Jitter j;
  for (auto _ : state) {
    int32_t n = kivo_timer_wait(t, KIVO_TIMER_WAIT_INFINITE);
    if (n < 1) state.SkipWithError("wait failed");
    j.expiry((uint64_t)n);
  }
  kivo_timer_destroy(t);
  kivo_uninit();
  j.report(state);
}

void BM_timerfd_wait(benchmark::State &state) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // The interval comes first, then the first expiry; a zero there would leave the timer disarmed.
  itimerspec its{{0, (long)kIntervalNs}, {0, (long)kIntervalNs}};
  timerfd_settime(fd, 0, &its, nullptr);
  Jitter j;
  for (auto _ : state) {
    pollfd pfd{fd, POLLIN, 0};
    uint64_t n = 0;
    // The descriptor does not block, so poll does the waiting; an interrupted poll or a failed
    // read goes round again. The read yields the expirations since the previous read.
    while (poll(&pfd, 1, -1) < 1 || read(fd, &n, sizeof(n)) != (ssize_t)sizeof(n)) {
    }
    j.expiry(n);
  }
  close(fd);
  j.report(state);
}

// The callback side: each expiry is counted; the benchmark loop waits for it.
struct Callbacks {
  std::atomic<uint64_t> calls{0};
  Jitter j;
};

int32_t on_expiry(kivo_handle_t, uint64_t expirations, int64_t, uint32_t, void *arg1, void *) {
  auto *c = static_cast<Callbacks *>(arg1);
  c->j.expiry(expirations);
  // Raised after the jitter update: the release pairs with the acquire in wait_call, making the
  // plain fields of j visible to the waiting thread. It counts calls, not expirations.
  c->calls.fetch_add(1, std::memory_order_release);
  return 0;
}

void wait_call(const std::atomic<uint64_t> &calls, uint64_t target) {
  while (calls.load(std::memory_order_acquire) < target) sched_yield();
}

void BM_kivo_callback(benchmark::State &state) {
  kivo_init();
  Callbacks c;
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, on_expiry, &c, nullptr);
  kivo_timer_start(t, kIntervalNs, 0);
  uint64_t target = 0;
  for (auto _ : state) wait_call(c.calls, ++target);
  // Callbacks write to c, a local, so the timer goes before c.j is read and c leaves scope.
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
  std::thread reader([&] {
    while (!quit.load()) {
      uint64_t n = 0;
      if (read(fd, &n, sizeof(n)) == (ssize_t)sizeof(n)) on_expiry(nullptr, n, 0, 0, &c, nullptr);
    }
  });
  uint64_t target = 0;
  for (auto _ : state) wait_call(c.calls, ++target);
  // A reader blocked in read sees this after the next expiry, about 1 ms later. The descriptor is
  // closed only after the join, while nobody reads it.
  quit.store(true);
  reader.join();
  close(fd);
  c.j.report(state);
}

// Real time is measured because these loops mostly sleep, which CPU time would not show.
BENCHMARK(BM_kivo_wait)->Name("timer_wait_1ms/kivo")->Iterations(kExpiries)->UseRealTime();
BENCHMARK(BM_timerfd_wait)->Name("timer_wait_1ms/timerfd")->Iterations(kExpiries)->UseRealTime();
BENCHMARK(BM_kivo_callback)->Name("timer_callback_1ms/kivo")->Iterations(kExpiries)->UseRealTime();
BENCHMARK(BM_timerfd_thread)
    ->Name("timer_callback_1ms/timerfd")
    ->Iterations(kExpiries)
    ->UseRealTime();

}  // namespace
