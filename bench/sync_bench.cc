// Lock and event costs against the raw platform primitives: uncontended
// lock+unlock, and a set->wait round trip between two threads.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo_critical_section.h"
#include "kivo_event.h"
#include "kivo_mutex.h"
#include "../tools/kivo/sync_peers.h"

namespace {

// The lock is free after the timed rounds: another thread takes and leaves
// it within a second.
template <typename Fn>
bool other_thread_gets_in(Fn lock_unlock) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    lock_unlock();
    done.store(true);
  });
  for (int i = 0; i < 1000 && !done.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool ok = done.load();
  if (ok) {
    t.join();
  } else {
    t.detach();  // it stays blocked; the run fails anyway
  }
  return ok;
}

void BM_cs_kivo(benchmark::State &state) {
  kivo_handle_t cs = kivo_critical_section_create();
  int64_t n = 0;
  for (auto _ : state) {
    kivo_critical_section_enter(cs);
    benchmark::DoNotOptimize(++n);
    kivo_critical_section_leave(cs);
  }
  // Held and left once per round: a second thread now gets in at once.
  KIVO_BENCH_EXPECT(state, (long long)n, (long long)state.iterations());
  KIVO_BENCH_CHECK(state, other_thread_gets_in([cs] {
                     kivo_critical_section_enter(cs);
                     kivo_critical_section_leave(cs);
                   }));
  kivo_critical_section_destroy(cs);
}

void BM_mutex_kivo(benchmark::State &state) {
  kivo_handle_t m = kivo_mutex_create(false, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    kivo_mutex_lock(m);
    benchmark::DoNotOptimize(++n);
    kivo_mutex_unlock(m);
  }
  KIVO_BENCH_EXPECT(state, (long long)n, (long long)state.iterations());
  KIVO_BENCH_CHECK(state, other_thread_gets_in([m] {
                     kivo_mutex_lock(m);
                     kivo_mutex_unlock(m);
                   }));
  kivo_mutex_destroy(m);
}

// The registrations supply type: recursive for the critical section group, normal for the mutex
// group.
void BM_pthread(benchmark::State &state, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &attr);
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
  pthread_mutex_destroy(&m);
  pthread_mutexattr_destroy(&attr);
}

void BM_std_mutex(benchmark::State &state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}

// One round trip per iteration: the main thread signals, the peer answers.
template <typename Channel>
void ping_pong(benchmark::State &state) {
  kivo_sync_peers::PingPong<Channel> pp;
  if (!pp.ok()) {
    state.SkipWithError("cannot set up the channel");
    return;
  }
  for (auto _ : state) pp.round();
  KIVO_BENCH_EXPECT(state, (long long)pp.answers(), (long long)state.iterations());
}

}  // namespace

BENCHMARK(BM_cs_kivo)->Name("cs_lock_unlock/kivo");
BENCHMARK_CAPTURE(BM_pthread, recursive, PTHREAD_MUTEX_RECURSIVE)->Name("cs_lock_unlock/pthread");
BENCHMARK(BM_std_mutex)->Name("cs_lock_unlock/std_mutex");
BENCHMARK(BM_mutex_kivo)->Name("mutex_lock_unlock/kivo");
BENCHMARK_CAPTURE(BM_pthread, normal, PTHREAD_MUTEX_NORMAL)->Name("mutex_lock_unlock/pthread");
// Registered a second time under another name, so that this group has its own std::mutex figure.
BENCHMARK(BM_std_mutex)->Name("mutex_lock_unlock/std_mutex");
// Real time is used because the main thread waits for its peer during a round, and its CPU time
// would leave that wait out.
BENCHMARK(ping_pong<kivo_sync_peers::KivoEvents>)->Name("event_ping_pong/kivo")->UseRealTime();
BENCHMARK(ping_pong<kivo_sync_peers::CondVars>)->Name("event_ping_pong/condvar")->UseRealTime();
BENCHMARK(ping_pong<kivo_sync_peers::EventFds>)->Name("event_ping_pong/eventfd")->UseRealTime();
