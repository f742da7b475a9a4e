// Thread-pool dispatch and timer expiries through the library and through
// the plain primitives they are measured against, shared by the benchmarks
// and `kivo bench-sync`. Uses only the exported interface.
#ifndef KIVO_TOOL_THREAD_PEERS_H_
#define KIVO_TOOL_THREAD_PEERS_H_

#include <poll.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kivo.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"

namespace kivo_thread_peers {

constexpr uint32_t kWorkers = 4;
constexpr uint64_t kTimerIntervalNs = 1000000;

// A queue of jobs served by a fixed set of threads.
class RawQueue {
 public:
  explicit RawQueue(uint32_t workers) {
    for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~RawQueue() {
    {
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_) t.join();
  }
  void push(void (*fn)(void *), void *arg) {
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.emplace_back(fn, arg);
    }
    cv_.notify_one();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      job.first(job.second);
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<void (*)(void *), void *>> jobs_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

inline double elapsed_ns(const timespec &from) {
  timespec to;
  clock_gettime(CLOCK_MONOTONIC, &to);
  return (double)(to.tv_sec - from.tv_sec) * 1e9 + (double)(to.tv_nsec - from.tv_nsec);
}

inline void count_job(void *counter) {
  static_cast<std::atomic<uint64_t> *>(counter)->fetch_add(1, std::memory_order_release);
}

inline void *count_pool_job(void *counter, void *) {
  count_job(counter);
  return nullptr;
}

inline void wait_count(const std::atomic<uint64_t> &counter, uint64_t target) {
  while (counter.load(std::memory_order_acquire) < target) sched_yield();
}

// Hands `n` counting jobs to four kivo pool workers and waits for them all.
inline double pool_kivo(uint64_t n) {
  if (!kivo_init()) return -1;
  kivo_handle_t pool = kivo_thread_pool_create(kWorkers);
  double t = -1;
  if (pool != KIVO_INVALID_HANDLE) {
    std::atomic<uint64_t> done{0};
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t handed = 0;
    for (; handed < n; ++handed)
      if (!kivo_thread_pool_start_thread_ex(pool, 0xFFFFFFFFu, count_pool_job, &done, nullptr))
        break;
    wait_count(done, handed);
    t = handed == n ? elapsed_ns(start) : -1;
    kivo_thread_pool_destroy(pool);
  }
  kivo_uninit();
  return t;
}

// The same over a plain mutex and condition variable queue.
inline double pool_queue(uint64_t n) {
  RawQueue q(kWorkers);
  std::atomic<uint64_t> done{0};
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (uint64_t i = 0; i < n; ++i) q.push(count_job, &done);
  wait_count(done, n);
  return elapsed_ns(start);
}

// Waits `n` times on a 1 ms kivo timer.
inline double timer_kivo(uint64_t n) {
  if (!kivo_init()) return -1;
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  double ns = -1;
  if (t != KIVO_INVALID_HANDLE && kivo_timer_start(t, kTimerIntervalNs, 0) == 0) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t seen = 0;
    while (seen < n) {
      int32_t got = kivo_timer_wait(t, KIVO_TIMER_WAIT_INFINITE);
      if (got < 1) break;
      seen += (uint64_t)got;
    }
    if (seen >= n) ns = elapsed_ns(start);
  }
  kivo_close_handle(t);
  kivo_uninit();
  return ns;
}

// Waits `n` times on a plain 1 ms timer descriptor.
inline double timer_timerfd(uint64_t n) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  itimerspec its{{0, (long)kTimerIntervalNs}, {0, (long)kTimerIntervalNs}};
  timerfd_settime(fd, 0, &its, nullptr);
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  uint64_t seen = 0;
  while (seen < n) {
    pollfd pfd{fd, POLLIN, 0};
    uint64_t got = 0;
    if (poll(&pfd, 1, -1) == 1 && read(fd, &got, sizeof(got)) == (ssize_t)sizeof(got)) seen += got;
  }
  double ns = elapsed_ns(start);
  close(fd);
  return ns;
}

}  // namespace kivo_thread_peers

#endif  // KIVO_TOOL_THREAD_PEERS_H_
