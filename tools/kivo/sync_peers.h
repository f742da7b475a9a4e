// Two-thread round trips over kivo events and over the raw primitives they
// are measured against, shared by the benchmark and `kivo bench-sync`. Uses
// only the exported interface.
#ifndef KIVO_TOOL_SYNC_PEERS_H_
#define KIVO_TOOL_SYNC_PEERS_H_

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kivo_event.h"

namespace kivo_sync_peers {

// Side 0 carries the ping to the peer thread, side 1 the answer.
struct KivoEvents {
  kivo_handle_t e[2] = {kivo_event_create(false, false), kivo_event_create(false, false)};
  ~KivoEvents() {
    kivo_event_destroy(e[0]);
    kivo_event_destroy(e[1]);
  }
  bool ok() const { return e[0] != KIVO_INVALID_HANDLE && e[1] != KIVO_INVALID_HANDLE; }
  void signal(int side) { kivo_event_set(e[side]); }
  void wait(int side) { kivo_event_wait(e[side], 0xFFFFFFFFu); }
};

struct CondVars {
  std::mutex m;
  std::condition_variable cv[2];
  bool flag[2] = {false, false};
  bool ok() const { return true; }
  void signal(int side) {
    std::lock_guard<std::mutex> g(m);
    flag[side] = true;
    cv[side].notify_one();
  }
  void wait(int side) {
    std::unique_lock<std::mutex> g(m);
    cv[side].wait(g, [&] { return flag[side]; });
    flag[side] = false;
  }
};

struct EventFds {
  int fd[2] = {eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
  ~EventFds() {
    if (fd[0] >= 0) close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  bool ok() const { return fd[0] >= 0 && fd[1] >= 0; }
  void signal(int side) {
    uint64_t one = 1;
    ssize_t n = write(fd[side], &one, sizeof one);
    (void)n;
  }
  void wait(int side) {
    uint64_t v;
    ssize_t n = read(fd[side], &v, sizeof v);
    (void)n;
  }
};

// A peer thread that answers every ping; round() is one round trip.
template <typename Channel>
class PingPong {
 public:
  PingPong() {
    if (!ch_.ok()) return;
    peer_ = std::thread([this] {
      for (;;) {
        ch_.wait(0);
        if (stop_.load(std::memory_order_relaxed)) return;
        answers_.fetch_add(1, std::memory_order_relaxed);
        ch_.signal(1);
      }
    });
  }
  ~PingPong() {
    if (!peer_.joinable()) return;
    stop_ = true;
    ch_.signal(0);
    peer_.join();
  }
  PingPong(const PingPong &) = delete;
  PingPong &operator=(const PingPong &) = delete;
  bool ok() const { return peer_.joinable(); }
  // Pings the peer has answered.
  uint64_t answers() const { return answers_.load(std::memory_order_relaxed); }
  void round() {
    ch_.signal(0);
    ch_.wait(1);
  }

 private:
  Channel ch_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answers_{0};
  std::thread peer_;
};

}  // namespace kivo_sync_peers

#endif  // KIVO_TOOL_SYNC_PEERS_H_
