// One RPC server with many client endpoints connected at once, each sending
// requests: every request is answered, and once the clients are gone nothing
// is left behind (descriptors, threads, incoming endpoints). Prints the cost
// per request at 10, 100 and 1,000 clients. Normal build only: under a
// sanitizer the thousands of threads take too long.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivo.h"
#include "kivo_rpc.h"
#include "test_support.h"

namespace {

constexpr uint32_t kPingId = 1000;
constexpr int kSenders = 10;
constexpr int kRequestsPerPhase = 20000;

int count_entries(const char *dir) {
  int n = 0;
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}
int open_fds() { return count_entries("/proc/self/fd"); }
int threads() { return count_entries("/proc/self/task"); }

template <typename F>
bool wait_until(F f, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Incoming endpoints run their own loops and echo element 1; those that
// report a lost peer are destroyed by the test, off their own threads.
class Server {
 public:
  Server() {
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    cb.on_peer_connecting = on_peer_connecting;
    for (int attempt = 0; attempt < 5 && rpc_ == KIVO_INVALID_HANDLE; ++attempt) {
      port_ = std::to_string(kivo_test::free_tcp_port());
      if (kivo_rpc_server_create(nullptr, "127.0.0.1", port_.c_str(), 5000, 1100, &cb, this,
                                 &rpc_) != 0)
        rpc_ = KIVO_INVALID_HANDLE;
    }
    if (rpc_ != KIVO_INVALID_HANDLE) kivo_rpc_loop_start(rpc_);
  }
  ~Server() {
    if (rpc_ != KIVO_INVALID_HANDLE) kivo_rpc_destroy(rpc_);
  }
  bool ok() const { return rpc_ != KIVO_INVALID_HANDLE; }
  const std::string &port() const { return port_; }
  int live() const { return live_.load(); }
  long requests() const { return requests_.load(); }
  int loop_failures() const { return loop_failures_.load(); }

  // Destroys the endpoints that lost their peer; the number destroyed.
  int reap() {
    std::vector<kivo_handle_t> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone.assign(lost_.begin(), lost_.end());
    }
    for (kivo_handle_t ep : gone) kivo_rpc_destroy(ep);
    std::lock_guard<std::mutex> lock(mu_);
    for (kivo_handle_t ep : gone) lost_.erase(ep);
    return static_cast<int>(gone.size());
  }

 private:
  static int on_peer_connecting(kivo_handle_t, void *ctx, const char *, kivo_handle_t,
                                KIVO_RPC_CALLBACK *cb, void **new_ctx) {
    cb->on_msg = on_msg;
    cb->on_connect = on_connect;
    cb->on_disconnect = on_disconnect;
    *new_ctx = ctx;
    return 0;
  }
  static void on_connect(kivo_handle_t ep, void *ctx) {
    auto *self = static_cast<Server *>(ctx);
    self->live_++;
    // A peer without its thread is dropped by the library and reported
    // through on_disconnect; counted so the test can tell.
    if (kivo_rpc_loop_start(ep) != 0) self->loop_failures_++;
  }
  // Reported on every turn until the endpoint is destroyed: counted once.
  static void on_disconnect(kivo_handle_t ep, void *ctx) {
    auto *self = static_cast<Server *>(ctx);
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->lost_.insert(ep).second) self->live_--;
  }
  static int on_msg(kivo_handle_t, uint32_t, uint32_t msg_id, kivo_rpc_msg_t *req,
                    kivo_rpc_msg_t *rsp, void *ctx) {
    static_cast<Server *>(ctx)->requests_++;
    if (msg_id != kPingId) return -1;
    void *p = nullptr;
    uint32_t len = 0;
    if (req != nullptr && rsp != nullptr &&
        kivo_rpc_msg_get_element_ptr(req, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0)
      kivo_rpc_msg_write_element_value(rsp, 1, MSG_ELM_TYPE_STRING, p, len);
    return 0;
  }

  kivo_handle_t rpc_ = KIVO_INVALID_HANDLE;
  std::string port_;
  std::atomic<int> live_{0};
  std::atomic<long> requests_{0};
  std::atomic<int> loop_failures_{0};
  std::mutex mu_;
  std::set<kivo_handle_t> lost_;
};

struct PhaseResult {
  long answered = 0;
  double wall_us = 0, cpu_us = 0;  // per request
};

// `clients` endpoints connected at once; kSenders threads send
// kRequestsPerPhase round trips of 64 bytes spread over all of them.
PhaseResult run_phase(Server *server, int clients) {
  PhaseResult res;
  std::vector<kivo_handle_t> cs(clients, KIVO_INVALID_HANDLE);
  for (auto &c : cs) {
    EXPECT_EQ(0, kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1",
                                        server->port().c_str(), 5000, nullptr, nullptr, &c));
    if (c != KIVO_INVALID_HANDLE) kivo_rpc_loop_start(c);
  }
  bool all = wait_until(
      [&] {
        return server->live() == clients && std::all_of(cs.begin(), cs.end(), [](kivo_handle_t c) {
                 return c != KIVO_INVALID_HANDLE && kivo_rpc_is_connected(c);
               });
      },
      120000);
  EXPECT_TRUE(all) << server->live() << " of " << clients << " connected";
  if (all) {
    const std::string payload(64, 'r');
    const int rounds = std::max(1, kRequestsPerPhase / clients);
    std::atomic<long> answered{0};
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < std::min(kSenders, clients); ++t) {
      senders.emplace_back([&, t] {
        for (int r = 0; r < rounds; ++r) {
          for (int i = t; i < clients; i += kSenders) {
            kivo_rpc_msg_t *rsp = nullptr;
            // A wide time-out: a loaded machine runs 2,000 endpoint threads here.
            int32_t rc = kivo_rpc_msg_send_single(cs[i], r + 1, kPingId, 1, MSG_ELM_TYPE_STRING,
                                                  payload.data(), 64, &rsp, 30000);
            void *p = nullptr;
            uint32_t len = 0;
            if (rc == 0 && rsp != nullptr &&
                kivo_rpc_msg_get_element_ptr(rsp, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0 &&
                len == 64 && memcmp(p, payload.data(), 64) == 0)
              answered++;
            kivo_rpc_msg_release(rsp);
          }
        }
      });
    }
    for (auto &s : senders) s.join();
    auto t1 = std::chrono::steady_clock::now();
    double cpu1 = cpu_seconds();
    res.answered = answered.load();
    long sent = static_cast<long>(rounds) * clients;
    EXPECT_EQ(sent, res.answered);
    res.wall_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / sent;
    res.cpu_us = (cpu1 - cpu0) * 1e6 / sent;
  }
  // A destroy waits for the endpoint's read turn to end (up to 500 ms), so
  // the clients go in parallel.
  std::vector<std::thread> closers;
  const int kClosers = std::min(clients, 100);
  for (int t = 0; t < kClosers; ++t) {
    closers.emplace_back([&, t] {
      for (int i = t; i < clients; i += kClosers)
        if (cs[i] != KIVO_INVALID_HANDLE) kivo_rpc_destroy(cs[i]);
    });
  }
  for (auto &c : closers) c.join();
  // Every incoming endpoint notices its peer going and is destroyed.
  int reaped = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        reaped += server->reap();
        return server->live() == 0 && reaped == clients;
      },
      60000))
      << server->live() << " still live, " << reaped << " reaped";
  return res;
}

TEST(RpcScale, ThousandClientsSendingAtOnceLeaveNothingBehind) {
  if (kivo_test::kSanitized) GTEST_SKIP() << "scale case runs in the normal build only";
  constexpr int kMost = 1000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t need = 2 * kMost + 200;
  if (rl.rlim_cur < need) {
    rl.rlim_cur = std::min(need, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < need) GTEST_SKIP() << "descriptor limit too low for " << kMost << " clients";
  ASSERT_TRUE(kivo_rpc_init());
  int fds_before = open_fds();
  int threads_before = threads();
  {
    Server server;
    ASSERT_TRUE(server.ok());
    int fds_idle = open_fds();
    int threads_idle = threads();
    for (int clients : {10, 100, kMost}) {
      long before = server.requests();
      PhaseResult r = run_phase(&server, clients);
      printf("%4d clients: %ld round trips of 64 bytes, %.1f us wall and %.1f us CPU per request\n",
             clients, r.answered, r.wall_us, r.cpu_us);
      fflush(stdout);
      EXPECT_EQ(r.answered, server.requests() - before);
      EXPECT_EQ(server.loop_failures(), 0) << "peers whose loop thread did not start";
      EXPECT_TRUE(
          wait_until([&] { return open_fds() == fds_idle && threads() == threads_idle; }, 10000))
          << "after " << clients << " clients: " << open_fds() << " descriptors (" << fds_idle
          << " before), " << threads() << " threads (" << threads_idle << " before)";
    }
  }
  EXPECT_TRUE(
      wait_until([&] { return open_fds() == fds_before && threads() == threads_before; }, 10000))
      << open_fds() << " descriptors (" << fds_before << " before), " << threads() << " threads ("
      << threads_before << " before)";
}

}  // namespace
