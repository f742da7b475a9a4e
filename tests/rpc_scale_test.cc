// One RPC server with many client endpoints connected at once, each sending
// requests: every request is answered, and once the clients are gone nothing
// is left behind (descriptors, threads, incoming endpoints). Prints the cost
// per request at 10, 100 and 1,000 clients (normal build only: under a
// sanitizer the thousands of threads take too long). Then 10,000 peers from
// several client processes of their own on one server (a few hundred under
// a sanitizer), with the server's memory and threads printed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "kivo.h"
#include "kivo_rpc.h"
#include "test_support.h"

namespace {

constexpr uint32_t kPingId = 1000;
constexpr int kSenders = 10;
// Shared out over the clients, so each phase sends the same total: 2,000 rounds for 10 clients,
// 200 for 100 and 20 for 1,000.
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
// The count a test compares with at its end. A thread sanitizer starts a
// helper thread of its own with the process's first thread: start one first,
// so that helper is counted here too.
int threads_at_rest() {
  std::thread([] {}).join();
  return threads();
}

// Polls f about every 10 ms and tries once more after the deadline, so a condition met during the
// last sleep still counts. f may run many times, and any side effects it has must allow for that.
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
  // Covers all threads of the process, so the figure holds the work of the clients and the server
  // together.
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Incoming endpoints run their own loops and echo element 1; those that
// report a lost peer are destroyed by the test, off their own threads.
class Server {
 public:
  explicit Server(uint32_t max_conn = 1100) {
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    cb.on_peer_connecting = on_peer_connecting;
    for (int attempt = 0; attempt < 5 && rpc_ == KIVO_INVALID_HANDLE; ++attempt) {
      port_ = std::to_string(kivo_test::free_tcp_port());
      if (kivo_rpc_server_create(nullptr, "127.0.0.1", port_.c_str(), 5000, max_conn, &cb, this,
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
  int accepted() const { return accepted_.load(); }
  int peak() const { return peak_.load(); }

  // Destroys the endpoints that lost their peer; the number destroyed.
  int reap() {
    // Copies the handles under the lock but destroys them without it. A destroy waits for the
    // endpoint's turn to end, and that turn may be in on_disconnect waiting for mu_, so holding
    // the lock here could block both for good.
    std::vector<kivo_handle_t> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone.assign(lost_.begin(), lost_.end());
    }
    for (kivo_handle_t ep : gone) kivo_rpc_destroy(ep);
    std::lock_guard<std::mutex> lock(mu_);
    // The handles leave the set only after their destroy. Erased earlier, an endpoint still
    // reporting its loss would be inserted again and take a second one off live_.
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
    int now = ++self->live_;
    self->accepted_++;
    int peak = self->peak_.load();
    while (now > peak && !self->peak_.compare_exchange_weak(peak, now)) {
    }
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
  std::atomic<int> accepted_{0}, peak_{0};
  std::mutex mu_;
  // Endpoints that have lost their peer and wait for reap(); guarded by mu_.
  std::set<kivo_handle_t> lost_;
};

// Stays all zero when the clients did not all connect, since nothing is sent then.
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
  // Both sides must agree: the server has counted each incoming endpoint, and each client says it
  // is connected. Otherwise the first requests would be timed together with connection set-up.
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
          // Sender t takes every tenth client from t on: with 100 clients, sender 3 serves 3, 13,
          // and so on to 93. No client is shared between senders, so each has one request under
          // way at a time.
          for (int i = t; i < clients; i += kSenders) {
            kivo_rpc_msg_t *rsp = nullptr;
            // A wide time-out: a loaded machine runs 2,000 endpoint threads here.
            int32_t rc = kivo_rpc_msg_send_single(cs[i], r + 1, kPingId, 1, MSG_ELM_TYPE_STRING,
                                                  payload.data(), 64, &rsp, 30000);
            void *p = nullptr;
            uint32_t len = 0;
            // Only an exact echo of the 64 bytes counts as answered; an error, a time-out or a
            // different reply shows up as a shortfall against sent.
            if (rc == 0 && rsp != nullptr &&
                kivo_rpc_msg_get_element_ptr(rsp, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0 &&
                len == 64 && memcmp(p, payload.data(), 64) == 0)
              answered++;
            // Released only after the comparison, because p points into the reply's buffer.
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
    // This is elapsed time over all requests, not the wait for one. If 20,000 requests take 2 s
    // the result is 100 us, though with ten senders each request took about 1 ms.
    res.wall_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / sent;
    res.cpu_us = (cpu1 - cpu0) * 1e6 / sent;
  }
  // A destroy waits for the endpoint's read turn to end (up to 500 ms), so
  // the clients go in parallel.
  std::vector<std::thread> closers;
  // With 1,000 clients each of the 100 threads closes ten. At up to 500 ms each that is about 5 s,
  // where one thread could need 500 s.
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
  // live() falls as soon as a loss is reported, but the endpoint exists until reap() destroys it,
  // so both numbers are checked. The losses arrive over several polls, hence the running sum.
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
  int threads_before = threads_at_rest();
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
          wait_until([&] { return open_fds() == fds_idle && threads() == threads_idle; }, 60000))
          << "after " << clients << " clients: " << open_fds() << " descriptors (" << fds_idle
          << " before), " << threads() << " threads (" << threads_idle << " before)";
    }
  }
  EXPECT_TRUE(
      wait_until([&] { return open_fds() == fds_before && threads() == threads_before; }, 60000))
      << open_fds() << " descriptors (" << fds_before << " before), " << threads() << " threads ("
      << threads_before << " before)";
}

long status_kib(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof(line), f) != nullptr)
    if (strncmp(line, field, n) == 0) v = atol(line + n + 1);
  fclose(f);
  return v;
}

long read_long(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) return -1;
  long v = -1;
  if (fscanf(f, "%ld", &v) != 1) v = -1;
  fclose(f);
  return v;
}

// Threads of the whole machine, which share one limit of process ids.
long machine_threads() {
  long n = 0;
  DIR *d = opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string task = std::string("/proc/") + e->d_name + "/task";
    int t = count_entries(task.c_str());
    if (t > 2) n += t - 2;
  }
  closedir(d);
  return n;
}

// Peers in processes of their own: one process cannot hold both ends of
// 10,000 connections within its descriptor limit. Each process drives its
// clients without loop threads (a waiting send runs the turns itself), so
// the server's thread per peer is the only large count of threads.
TEST(RpcScale, TenThousandPeersFromSeveralProcessesAreAllAnsweredAndAllGoAfterwards) {
  const int kPeers = kivo_test::kSanitized ? 400 : 10000;
  const int kProcs = kivo_test::kSanitized ? 2 : 5;
  const int kCalls = 2;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t need = static_cast<rlim_t>(kPeers) + 300;
  if (rl.rlim_cur < need) {
    rl.rlim_cur = std::min(need, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < need)
    GTEST_SKIP() << "ulimit -n is " << rl.rlim_cur << ", " << need << " needed for " << kPeers
                 << " peers";
  long pid_max = read_long("/proc/sys/kernel/pid_max");
  long threads_max = read_long("/proc/sys/kernel/threads-max");
  long busy = machine_threads();
  long free_ids = std::min(pid_max, threads_max) - busy;
  if (free_ids < kPeers + 2000)
    GTEST_SKIP() << "only " << free_ids << " threads free on this machine (pid_max " << pid_max
                 << ", threads-max " << threads_max << ", " << busy << " in use), " << kPeers + 2000
                 << " needed";
  rlimit np{};
  getrlimit(RLIMIT_NPROC, &np);
  if (geteuid() != 0 && np.rlim_cur != RLIM_INFINITY &&
      np.rlim_cur < static_cast<rlim_t>(busy + kPeers + 2000))
    GTEST_SKIP() << "ulimit -u is " << np.rlim_cur << ", too low for " << kPeers << " peers";

  ASSERT_TRUE(kivo_rpc_init());
  kivo_test::TempDir dir;
  const std::string go = dir.path() + "/go";
  int threads_before = threads_at_rest();
  int fds_before = open_fds();
  long rss_before = status_kib("VmRSS:");
  {
    Server server(static_cast<uint32_t>(kPeers) + 100);
    ASSERT_TRUE(server.ok());
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<kivo_test::ChildProcess>> procs;
    const int per = kPeers / kProcs;
    for (int i = 0; i < kProcs; ++i) {
      procs.push_back(std::make_unique<kivo_test::ChildProcess>(
          "rpc_scale_clients", std::vector<std::string>{server.port(), std::to_string(per),
                                                        std::to_string(kCalls), go}));
      ASSERT_TRUE(procs.back()->started());
    }
    long connected = 0, answered = 0;
    for (auto &p : procs) {
      std::string l = p->line(300000);
      EXPECT_EQ(l.compare(0, 10, "connected "), 0) << l;
      if (l.compare(0, 10, "connected ") == 0) connected += atol(l.c_str() + 10);
    }
    EXPECT_EQ(connected, kPeers);
    // A client is connected once the kernel took it into the backlog; the
    // server has it once its accept step ran. Every call answered shows it
    // has them all.
    for (auto &p : procs) {
      std::string l = p->line(300000);
      EXPECT_EQ(l.compare(0, 9, "answered "), 0) << l;
      if (l.compare(0, 9, "answered ") == 0) answered += atol(l.c_str() + 9);
    }
    // Peers silent for 30 s are reported gone (and stay until reaped), so
    // on a slow machine not all are live at once: all were accepted.
    EXPECT_TRUE(wait_until([&] { return server.accepted() >= kPeers; }, 60000))
        << server.accepted() << " of " << kPeers << " peers accepted by the server";
    double connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rss_peak = status_kib("VmRSS:");
    int threads_peak = threads();
    double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(answered, static_cast<long>(kPeers) * kCalls);
    printf(
        "%d peers in %d processes: all served by %.1f s, %ld of %ld calls answered by %.1f s; "
        "server RSS %ld MiB (%ld before), %d threads (%d before), %.1f KiB per peer, %d peers "
        "live at most, %d dropped for want of a thread\n",
        kPeers, kProcs, connect_s, answered, static_cast<long>(kPeers) * kCalls, total_s,
        rss_peak / 1024, rss_before / 1024, threads_peak, threads_before,
        static_cast<double>(rss_peak - rss_before) / kPeers, server.peak(), server.loop_failures());
    fflush(stdout);
    // The clients go; every incoming endpoint notices and is destroyed.
    int fd = open(go.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    auto t1 = std::chrono::steady_clock::now();
    for (auto &p : procs) EXPECT_EQ(p->exit_code(120000), 0);
    int reaped = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          reaped += server.reap();
          return server.live() == 0 && reaped == server.accepted();
        },
        60000))
        << server.live() << " still live, " << reaped << " reaped";
    EXPECT_TRUE(wait_until([&] { return threads() <= threads_before + 2; }, 30000))
        << threads() << " threads";
    printf(
        "all %d peers gone %.1f s after the clients were told to leave; %d threads, RSS %ld "
        "MiB\n",
        kPeers, std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(),
        threads(), status_kib("VmRSS:") / 1024);
  }
  EXPECT_TRUE(
      wait_until([&] { return open_fds() == fds_before && threads() == threads_before; }, 20000))
      << open_fds() << " descriptors (" << fds_before << " before), " << threads() << " threads ("
      << threads_before << " before)";
}

}  // namespace

// argv: server port, clients, calls per client, the file whose appearance
// tells the clients to leave.
KIVO_TEST_HELPER(rpc_scale_clients) {
  if (argc < 4) return 2;
  const std::string port = argv[0], go = argv[3];
  const int count = atoi(argv[1]), calls = atoi(argv[2]);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(count) + 200);
  setrlimit(RLIMIT_NOFILE, &rl);
  if (!kivo_init()) return 3;
  std::vector<kivo_handle_t> cs(count, KIVO_INVALID_HANDLE);
  for (auto &c : cs) {
    if (kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 10000, nullptr,
                               nullptr, &c) != 0)
      return 4;
  }
  constexpr int kThreads = 8;
  auto each = [&](const std::function<void(kivo_handle_t)> &f) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = t; i < count; i += kThreads) f(cs[i]);
      });
    for (auto &t : ts) t.join();
  };
  // Turns on this thread connect, a second apart at most, for up to 5 min.
  std::atomic<int> connected{0};
  each([&](kivo_handle_t c) {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!kivo_rpc_is_connected(c) && std::chrono::steady_clock::now() < end) kivo_rpc_loop(c);
    if (kivo_rpc_is_connected(c)) connected++;
  });
  printf("@@ connected %d\n", connected.load());
  fflush(stdout);
  std::atomic<long> answered{0};
  const std::string payload(64, 's');
  each([&](kivo_handle_t c) {
    for (int r = 0; r < calls; ++r) {
      // A peer the server had to drop (no thread left on a crowded machine)
      // connects again and asks again, as an application would.
      for (int attempt = 0; attempt < 5; ++attempt) {
        auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!kivo_rpc_is_connected(c) && std::chrono::steady_clock::now() < end)
          kivo_rpc_loop(c);
        kivo_rpc_msg_t *rsp = nullptr;
        int32_t rc = kivo_rpc_msg_send_single(c, r + 1, kPingId, 1, MSG_ELM_TYPE_STRING,
                                              payload.data(), 64, &rsp, 180000);
        void *p = nullptr;
        uint32_t len = 0;
        bool ok = rc == 0 && rsp != nullptr &&
                  kivo_rpc_msg_get_element_ptr(rsp, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0 &&
                  len == 64 && memcmp(p, payload.data(), 64) == 0;
        kivo_rpc_msg_release(rsp);
        if (ok) {
          answered++;
          break;
        }
      }
    }
  });
  printf("@@ answered %ld\n", answered.load());
  fflush(stdout);
  struct stat st;
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (stat(go.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  each([&](kivo_handle_t c) { kivo_rpc_destroy(c); });
  kivo_uninit();
  return 0;
}
