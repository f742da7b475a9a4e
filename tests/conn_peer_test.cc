// Connection servers and connections against peers that misbehave: silent
// and trickling TLS peers, peers that stop reading, signals during writes,
// readers still running when a server goes, bursts of connects, and a
// process out of descriptors. A well-behaved client beside them gets in and
// is answered within its normal time.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "child_process.h"
#include "conn_port.h"
#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_conn_internal.h"
#include "kivo_rpc.h"
#include "kivo_socket.h"
#include "test_support.h"
#include "tls_test_setup.h"
#include "kivo_tlsu_interface.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo_test::bound_port;
using kivo_test::certs;
using kivo_test::client_secret;
using kivo_test::init_with_built_tls;
using kivo_test::kSanitized;
using kivo_test::Secret;
using kivo_test::server_keeping_incoming;
using kivo_test::server_secret;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

class PeerEnvironment : public kivo_test::BuiltTlsEnvironment {
 public:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    BuiltTlsEnvironment::SetUp();
  }
};
const testing::Environment *const peer_env = testing::AddGlobalTestEnvironment(new PeerEnvironment);

int raw_connect(const std::string &port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(port.c_str()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

long rss_kb() {
  std::string s = kivo_test::read_file("/proc/self/status");
  size_t p = s.find("VmRSS:");
  return p == std::string::npos ? 0 : atol(s.c_str() + p + 6);
}

// Fixed socket buffers of 1 MiB, so what is in flight on a connection is
// bounded (autotuning lets loopback buffers grow to tens of MiB).
void limit_buffers(int fd) {
  int n = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof(n));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof(n));
}

// A server on its loop thread whose incoming connections echo on threads
// of their own (or only sit there, never reading, when `echo` is false).
class Server {
 public:
  Server(const void *secret, uint32_t max_conn = 128, bool echo = true) : echo_(echo) {
    svr = kivo_conn_server_create(secret, "127.0.0.1", "0", 200, max_conn, on_connect,
                                  on_disconnect, this);
    if (svr != nullptr) kivo_conn_server_loop_start(svr);
  }
  ~Server() { stop(); }
  void stop() {
    if (svr == nullptr) return;
    stopping = true;
    for (int i = 0; i < 2000 && live.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kivo_conn_server_destroy(svr);
    svr = nullptr;
  }
  std::string port() { return bound_port(svr); }
  kivo_conn_t *last() {
    std::lock_guard<std::mutex> lock(mu);
    return accepted.empty() ? nullptr : accepted.back();
  }

  kivo_conn_t *svr = nullptr;
  std::atomic<int> connects{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};
  std::mutex mu;
  std::vector<kivo_conn_t *> accepted;
  std::atomic<bool> small_buffers{false};  // set before the first peer connects

 private:
  static int on_connect(kivo_conn_t *conn, void *ctx) {
    auto *self = static_cast<Server *>(ctx);
    if (self->small_buffers) limit_buffers(kivo_socket_get_fd(conn->sock));
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->accepted.push_back(conn);
    }
    self->connects++;
    if (self->echo_) {
      self->live++;
      try {
        std::thread(echo, self, conn).detach();
      } catch (const std::system_error &) {
        self->live--;
        return -1;  // refused: the library destroys it
      }
    }
    return 0;
  }
  // Broken connections are the echo thread's to destroy; idle ones ours.
  static void on_disconnect(kivo_conn_t *conn, void *ctx) {
    auto *self = static_cast<Server *>(ctx);
    if (!self->echo_) kivo_conn_destroy(conn);
  }
  static void echo(Server *self, kivo_conn_t *conn) {
    std::vector<uint8_t> buf(65536);
    while (!self->stopping) {
      int32_t r = kivo_conn_read(conn, buf.data(), (uint32_t)buf.size(), 50);
      if (r < 0) break;
      if (r > 0 && kivo_conn_write(conn, buf.data(), r) != r) break;
    }
    kivo_conn_destroy(conn);
    self->live--;
  }
  bool echo_;
};

bool round_trip(kivo_conn_t *c, const std::string &msg, uint32_t timeout_ms = 5000) {
  if (kivo_conn_write(c, reinterpret_cast<const uint8_t *>(msg.data()), (int32_t)msg.size()) !=
      (int32_t)msg.size())
    return false;
  std::string got;
  uint8_t buf[4096];
  while (got.size() < msg.size()) {
    int32_t r = kivo_conn_read(c, buf, sizeof(buf), timeout_ms);
    if (r <= 0) return false;
    got.append(reinterpret_cast<char *>(buf), (size_t)r);
  }
  return got == msg;
}

// ---- handshakes ------------------------------------------------------------

// Fifty peers that connect and say nothing, fifty that trickle the start of
// a hello a byte at a time: a client beside them connects at once, every
// failed handshake is reported with its peer, and the server goes promptly.
TEST(ConnPeers, SilentAndTricklingTlsPeersKeepNobodyOut) {
  Secret ss = server_secret(), cs = client_secret();
  ss.s.handshake_timeout_ms = 3000;
  Server server(ss.get(), 128);
  ASSERT_NE(server.svr, nullptr);
  std::string port = server.port();
  kivo_test::CaptureStdout out;
  std::vector<int> silent, trickling;
  for (int i = 0; i < 50; ++i) silent.push_back(raw_connect(port));
  for (int i = 0; i < 50; ++i) trickling.push_back(raw_connect(port));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    for (size_t k = 0; !stop; ++k) {
      for (int fd : trickling) send(fd, &hello[k % sizeof(hello)], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 5000,
                                    nullptr, nullptr, nullptr);
  bool connected = kivo_conn_connect(c) == 0;
  double connect_ms = ms_since(t0);
  EXPECT_TRUE(connected) << "kept out for " << connect_ms << " ms";
  if (connected) EXPECT_TRUE(round_trip(c, "beside a hundred bad peers"));
  printf("connected beside 100 silent and trickling peers in %.1f ms\n", connect_ms);
  EXPECT_LT(connect_ms, kSanitized ? 3000 : 1000);
  // The bad ones run out their limit; each is reported (a burst of them
  // only up to the rate limit), with its address.
  std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  std::string log = out.finish();
  EXPECT_NE(log.find("TLS handshake with 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("failed: handshake timed out"), std::string::npos) << log;
  size_t lines = 0;
  for (size_t p = 0; (p = log.find("TLS handshake with", p)) != std::string::npos; ++p) ++lines;
  EXPECT_LE(lines, 30u) << "a flood of failures is rate-limited";
  EXPECT_EQ(server.connects.load(), connected ? 1 : 0);
  // Destroy does not wait out the handshakes of a second wave.
  for (int fd : silent) close(fd);
  silent.clear();
  for (int i = 0; i < 50; ++i) silent.push_back(raw_connect(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kivo_conn_destroy(c);
  t0 = Clock::now();
  server.stop();
  EXPECT_LT(ms_since(t0), 2000) << "destroy waited for handshakes";
  stop = true;
  trickler.join();
  for (int fd : silent) close(fd);
  for (int fd : trickling) close(fd);
}

// The RPC server accepts on the same loop: beside a hundred silent and
// trickling TLS peers a client connects and its calls are answered in
// their normal time.
TEST(ConnPeers, AnRpcClientBesideSilentTlsPeersIsAnswered) {
  Secret ss = server_secret(), cs = client_secret();
  ss.s.handshake_timeout_ms = 5000;
  KIVO_RPC_CALLBACK cb{};
  cb.size = sizeof(cb);
  cb.on_peer_connecting = [](kivo_handle_t, void *, const char *, kivo_handle_t ep,
                             KIVO_RPC_CALLBACK *ncb, void **) -> int {
    ncb->on_msg = [](kivo_handle_t, uint32_t, uint32_t, kivo_rpc_msg_t *, kivo_rpc_msg_t *,
                     void *) -> int { return 7; };
    return kivo_rpc_loop_start(ep) == 0 ? 0 : -1;
  };
  std::string port;
  kivo_handle_t svr = nullptr;
  for (int attempt = 0; attempt < 5 && svr == nullptr; ++attempt) {
    port = std::to_string(kivo_test::free_tcp_port());
    if (kivo_rpc_server_create(ss.get(), "127.0.0.1", port.c_str(), 200, 128, &cb, nullptr, &svr) !=
        0)
      svr = nullptr;
  }
  ASSERT_NE(svr, nullptr);
  ASSERT_EQ(kivo_rpc_loop_start(svr), 0);
  std::vector<int> bad;
  for (int i = 0; i < 100; ++i) bad.push_back(raw_connect(port));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const uint8_t hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    for (size_t k = 0; !stop; ++k) {
      for (size_t i = 50; i < bad.size(); ++i)
        send(bad[i], &hello[k % sizeof(hello)], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  kivo_handle_t cli = nullptr;
  ASSERT_EQ(kivo_rpc_client_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 3000,
                                   nullptr, nullptr, &cli),
            0);
  ASSERT_EQ(kivo_rpc_loop_start(cli), 0);
  while (!kivo_rpc_is_connected(cli) && ms_since(t0) < 20000)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double connect_ms = ms_since(t0);
  EXPECT_TRUE(kivo_rpc_is_connected(cli));
  printf("RPC client connected beside 100 bad TLS peers in %.1f ms\n", connect_ms);
  EXPECT_LT(connect_ms, kSanitized ? 3000 : 1500);
  int answered = 0;
  double worst = 0;
  for (uint32_t i = 1; i <= 20; ++i) {
    auto t1 = Clock::now();
    kivo_rpc_msg_t *rsp = nullptr;
    if (kivo_rpc_msg_send(cli, i, 1000, nullptr, &rsp, 3000) == 7) ++answered;
    if (rsp != nullptr) kivo_rpc_msg_release(rsp);
    worst = std::max(worst, ms_since(t1));
  }
  printf("20 calls, worst %.1f ms\n", worst);
  EXPECT_EQ(answered, 20);
  kivo_rpc_destroy(cli);
  t0 = Clock::now();
  kivo_rpc_destroy(svr);
  EXPECT_LT(ms_since(t0), 2000) << "destroy waited for handshakes";
  stop = true;
  trickler.join();
  for (int fd : bad) close(fd);
}

TEST(ConnPeers, ATlsServerRecordWithoutACertificateIsRefused) {
  Secret s;  // verification data, but nothing to serve with
  s.ca = certs().crt("ca");
  kivo_test::CaptureStdout out;
  kivo_conn_t *svr = kivo_conn_server_create(
      s.get(), "127.0.0.1", "0", 200, 4, [](kivo_conn_t *, void *) { return 0; }, nullptr, nullptr);
  std::string log = out.finish();
  EXPECT_EQ(svr, nullptr);
  EXPECT_NE(log.find(".error "), std::string::npos) << log;
  EXPECT_NE(log.find("without a certificate"), std::string::npos) << log;
  kivo_conn_server_destroy(svr);
}

// ---- reading beside writing under TLS -----------------------------------

// One thread streams out, one reads, the peer echoes: the reader keeps up
// with the writer (it is never shut out of the session) and no raw input
// piles up.
TEST(ConnPeers, TlsReaderKeepsUpWithAStreamingWriter) {
  Secret ss = server_secret(), cs = client_secret();
  Server server(ss.get(), 8);
  server.small_buffers = true;
  std::string port = server.port();
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 3000,
                                    nullptr, nullptr, nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  limit_buffers(kivo_socket_get_fd(c->sock));
  long rss0 = rss_kb();
  std::atomic<long long> wrote{0}, got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> b(65536);
    while (!stop) {
      int32_t r = kivo_conn_read(c, b.data(), (uint32_t)b.size(), 200);
      if (r < 0) break;
      got += r;
    }
  });
  std::string block(256 * 1024, 'x');
  auto t0 = Clock::now();
  const double run_ms = kSanitized ? 1500 : 3000;
  while (ms_since(t0) < run_ms) {
    ASSERT_EQ(
        kivo_conn_write(c, reinterpret_cast<const uint8_t *>(block.data()), (int32_t)block.size()),
        (int32_t)block.size());
    wrote += (long long)block.size();
  }
  long long w = wrote.load(), g = got.load();
  long rss1 = rss_kb();
  printf("streamed %.1f MB, read back %.1f MB meanwhile; RSS %ld -> %ld kB\n", w / 1e6, g / 1e6,
         rss0, rss1);
  // What is in flight is bounded by the socket buffers.
  EXPECT_GE(g, w - std::max<long long>(w / 10, 16ll << 20));
  // (A sanitizer's quarantine of freed blocks grows the RSS by itself.)
  if (!kSanitized) EXPECT_LT(rss1 - rss0, 64 * 1024) << "raw input piled up";
  stop = true;
  reader.join();
  kivo_conn_destroy(c);
}

// ---- peers that stop reading ----------------------------------------------

// Fills the socket's send buffer with bytes the TLS layer does not know of
// (the stream is broken for the peer, not for our end).
void fill_send_buffer(int fd) {
  std::string junk(65536, 'j');
  for (int i = 0; i < 10000; ++i)
    if (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
}

// A disconnect never waits for the closing alert: a peer that stopped
// reading with a full buffer does not hold it.
TEST(ConnPeers, DisconnectReturnsWhenThePeerStoppedReading) {
  Secret ss = server_secret(), cs = client_secret();
  Server server(ss.get(), 8, false);
  std::string port = server.port();
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 3000,
                                    nullptr, nullptr, nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  for (int i = 0; i < 500 && server.connects.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fill_send_buffer(kivo_socket_get_fd(c->sock));
  std::atomic<bool> done{false};
  auto t0 = Clock::now();
  std::thread d([&] {
    kivo_conn_disconnect(c);
    done = true;
  });
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load()) << "disconnect hangs on the closing alert";
  if (!done) server.stop();  // the peer closes: the stuck send ends
  d.join();
  printf("disconnect took %.1f ms\n", ms_since(t0));
  EXPECT_FALSE(kivo_conn_is_connected(c));
  kivo_conn_destroy(c);
}

// A write to a peer that stops reading ends at the send deadline; the bytes
// already sent tear the stream, so the connection goes. Plain and TLS.
TEST(ConnPeers, AWriteToAPeerThatStopsReadingEndsAtItsDeadline) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Secret ss = server_secret(), cs = client_secret();
    Server server(tls ? ss.get() : nullptr, 8, false);
    std::string port = server.port();
    std::atomic<int> downs{0};
    kivo_conn_t *c = kivo_conn_create(
        tls ? cs.get() : nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 3000, nullptr,
        [](kivo_conn_t *, void *p) { (*static_cast<std::atomic<int> *>(p))++; }, &downs);
    ASSERT_EQ(kivo_conn_connect(c), 0);
    kivo::conn_internal::set_send_timeout(c, 300);
    std::string big(64 << 20, 'b');
    std::atomic<bool> done{false};
    int32_t r = 0;
    auto t0 = Clock::now();
    std::thread w([&] {
      r = kivo_conn_write(c, reinterpret_cast<const uint8_t *>(big.data()), (int32_t)big.size());
      done = true;
    });
    for (int i = 0; i < 500 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load()) << "the write waits for the peer for ever";
    if (!done) server.stop();
    w.join();
    double took = ms_since(t0);
    EXPECT_LT(r, 0);
    EXPECT_GE(took, 250);
    EXPECT_FALSE(kivo_conn_is_connected(c)) << "a torn write disconnects";
    EXPECT_EQ(downs.load(), 1);
    kivo_conn_destroy(c);
  }
}

// ---- signals during writes --------------------------------------------------

void on_signal(int) {}

// A write blocked on a slow reader and hit by a thousand signals a second
// still sends everything exactly once.
TEST(ConnPeers, SignalsDuringATlsWriteAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART
  struct sigaction old {};
  sigaction(SIGUSR2, &sa, &old);
  Secret ss = server_secret(), cs = client_secret();
  std::atomic<kivo_conn_t *> in{nullptr};
  kivo_conn_t *svr = server_keeping_incoming(ss.get(), 200, &in);
  ASSERT_EQ(kivo_conn_server_loop_start(svr), 0);
  std::string port = bound_port(svr);
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 3000,
                                    nullptr, nullptr, nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  for (int i = 0; i < 500 && in.load() == nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(in.load(), nullptr);
  const size_t total = kSanitized ? (8u << 20) : (32u << 20);
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> b(16384);
    while (got < total) {
      int32_t r = kivo_conn_read(in.load(), b.data(), (uint32_t)b.size(), 3000);
      if (r <= 0) break;
      got += (size_t)r;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // slowly
    }
  });
  std::string big(total, 's');
  std::atomic<bool> done{false};
  int32_t r = 0;
  pthread_t writer_thread{};
  std::atomic<bool> started{false};
  std::thread w([&] {
    writer_thread = pthread_self();
    started = true;
    r = kivo_conn_write(c, reinterpret_cast<const uint8_t *>(big.data()), (int32_t)big.size());
    done = true;
  });
  while (!started) std::this_thread::yield();
  int signals = 0;
  for (int i = 0; i < 20000 && !done; ++i) {
    pthread_kill(writer_thread, SIGUSR2);
    ++signals;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  w.join();
  reader.join();
  sigaction(SIGUSR2, &old, nullptr);
  printf("%d signals during the write\n", signals);
  EXPECT_EQ(r, (int32_t)total);
  EXPECT_EQ(got.load(), total) << "every byte arrives, once";
  EXPECT_TRUE(kivo_conn_is_connected(c));
  kivo_conn_destroy(c);
  kivo_conn_server_destroy(svr);
}

// ---- a server destroyed under running readers -----------------------------

// Without a server on_disconnect the library owns its incoming
// connections; destroying the server while other threads are inside reads
// of them ends those reads and frees nothing under them.
TEST(ConnPeers, ServerDestroyWithReadersStillRunning) {
  for (int round = 0; round < (kSanitized ? 6 : 20); ++round) {
    bool tls = round % 2 == 1;
    SCOPED_TRACE(tls ? "tls" : "plain");
    Secret ss = server_secret(), cs = client_secret();
    struct Ctx {
      std::atomic<int> reading{0}, returned{0};
    } ctx;
    kivo_conn_t *svr = kivo_conn_server_create(
        tls ? ss.get() : nullptr, "127.0.0.1", "0", 200, 16,
        [](kivo_conn_t *conn, void *p) {
          auto *x = static_cast<Ctx *>(p);
          // No thread (a loaded machine): refused, so no reader is counted.
          try {
            std::thread([conn, x] {
              // Last in line for a processor: whatever the destroy does
              // after this read is woken happens before it goes on.
              sched_param sp{};
              pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp);
              uint8_t b[64];
              x->reading++;
              kivo_conn_read(conn, b, sizeof(b), 10000);  // the only use of conn
              x->returned++;
            }).detach();
          } catch (const std::system_error &) {
            return -1;
          }
          return 0;
        },
        nullptr, &ctx);
    ASSERT_EQ(kivo_conn_server_loop_start(svr), 0);
    std::string port = bound_port(svr);
    std::vector<kivo_conn_t *> cs_;
    for (int i = 0; i < 8; ++i) {
      cs_.push_back(kivo_conn_create(tls ? cs.get() : nullptr, nullptr, nullptr, "127.0.0.1",
                                     port.c_str(), 3000, nullptr, nullptr, nullptr));
      ASSERT_EQ(kivo_conn_connect(cs_.back()), 0);
    }
    for (int i = 0; i < 500 && ctx.reading.load() < 8; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    kivo_conn_server_destroy(svr);
    EXPECT_LT(ms_since(t0), 3000);
    for (int i = 0; i < 1000 && ctx.returned.load() < 8; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ctx.returned.load(), 8);
    for (auto *c : cs_) kivo_conn_destroy(c);
  }
}

// ---- bursts and descriptors -----------------------------------------------

// A thousand sequential connects are all served, each peer set up beside
// the accept loop.
TEST(ConnPeers, ABurstOfAThousandConnectsIsServed) {
  const int n = kSanitized ? 200 : 1000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t need = (rlim_t)n * 2 + 200;
  if (rl.rlim_cur < need) {
    rl.rlim_cur = std::min(need, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < need) GTEST_SKIP() << "descriptor limit too low for " << n << " peers";
  Server server(nullptr, (uint32_t)n + 10, false);
  std::string port = server.port();
  std::vector<int> fds;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) fds.push_back(raw_connect(port));
  for (int i = 0; i < 3000 && server.connects.load() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double ms = ms_since(t0);
  EXPECT_EQ(server.connects.load(), n);
  printf("%d sequential connects served in %.0f ms\n", n, ms);
  for (int fd : fds) EXPECT_GE(fd, 0);
  for (int fd : fds) close(fd);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors with peers queued, the accept loop pauses instead of
// spinning, says so once, and serves the queue when descriptors are free.
KIVO_TEST_HELPER(conn_out_of_fds) {
  (void)argc;
  (void)argv;
  init_with_built_tls();
  std::atomic<int> served{0};
  std::vector<kivo_conn_t *> held;
  std::mutex mu;
  struct Ctx {
    std::atomic<int> *served;
  } ctx{&served};
  kivo_conn_t *svr = kivo_conn_server_create(
      nullptr, "127.0.0.1", "0", 200, 1000,
      [](kivo_conn_t *, void *p) {
        (*static_cast<Ctx *>(p)->served)++;
        return 0;
      },
      nullptr, &ctx);
  if (svr == nullptr || kivo_conn_server_loop_start(svr) != 0) return 3;
  int nfd = 0;
  for (int i = 0; i < 4096; ++i)
    if (fcntl(i, F_GETFD) != -1) nfd++;
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low{(rlim_t)(nfd + 16), old.rlim_max};
  std::string port = bound_port(svr);
  setrlimit(RLIMIT_NOFILE, &low);
  pid_t clients = fork();
  if (clients == 0) {
    // 100 peers that connect and wait, in a process with descriptors.
    setrlimit(RLIMIT_NOFILE, &old);
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) fds.push_back(raw_connect(port));
    sleep(30);
    _exit(0);
  }
  // Wait for the parent's clients to fill us up.
  for (int i = 0; i < 1000 && served.load() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double c0 = cpu_seconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  double cpu = (cpu_seconds() - c0) / (ms_since(t0) / 1000);
  int before = served.load();
  setrlimit(RLIMIT_NOFILE, &old);
  for (int i = 0; i < 1000 && served.load() < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  printf("RESULT cpu=%.3f served_low=%d served=%d\n", cpu, before, served.load());
  fflush(stdout);
  kill(clients, SIGKILL);
  waitpid(clients, nullptr, 0);
  kivo_conn_server_destroy(svr);
  kivo_uninit();
  return 0;
}

TEST(ConnPeers, OutOfDescriptorsTheAcceptLoopBacksOff) {
  auto r = kivo_test::run_helper("conn_out_of_fds", {}, {}, 60000);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  size_t at = r.output.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << r.output;
  std::string result = r.output.substr(at, r.output.find('\n', at) - at);
  double cpu = atof(result.c_str() + result.find("cpu=") + 4);
  int served = atoi(result.c_str() + result.find(" served=") + 8);
  EXPECT_LT(cpu, 0.3) << "the accept loop spins: " << result;
  EXPECT_EQ(served, 100) << result;
  size_t warns = 0;
  for (size_t p = 0; (p = r.output.find("pausing accepts", p)) != std::string::npos; ++p) ++warns;
  EXPECT_EQ(warns, 1u) << r.output;
  EXPECT_NE(r.output.find("accepting again after"), std::string::npos) << r.output;
}

// ---- the TLS library itself -----------------------------------------------

// Loads the TLS library, makes a session on it and unloads it, many times:
// what it allocates for itself is freed when it goes.
KIVO_TEST_HELPER(tls_load_cycles) {
  (void)argc;
  (void)argv;
  SSL_CTX_free(SSL_CTX_new(TLS_method()));  // OpenSSL's own state, once
  tlsu_conn_cb_t cb = {
      sizeof(tlsu_conn_cb_t),
      [](void *) -> uint32_t { return 1; },
      [](void *) -> void * { return nullptr; },
      [](void *) {},
      [](void *) -> int32_t { return -1; },
      [](void *) -> void * { return nullptr; },
      [](void *, const uint8_t *, int32_t) -> int32_t { return -1; },
      [](void *, uint8_t *, uint32_t, uint32_t) -> int32_t { return -1; },
  };
  const char *path = KIVO_TLSU_DIR "/libTlsUtil.so";
  size_t base = 0;
  int stayed = 0;
  for (int i = 0; i < 200; ++i) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return 3;
    auto get = reinterpret_cast<tlsu_if_get_fn>(dlsym(h, "tlsu_if_get"));
    tlsu_if_t ops{};
    ops.cb = sizeof(ops);
    if (get == nullptr || get(&ops) != 0) return 4;
    void *ctx = ops.tls_ctx_create(nullptr, nullptr, TLSU_VERIFY_NONE, nullptr, 0, nullptr, 0);
    int conn = 0;
    void *t = ops.tls_create(ctx, &cb, &conn);
    if (t == nullptr) return 5;
    ops.tls_destroy(t);
    ops.tls_ctx_destroy(ctx);
    dlclose(h);
    void *still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
      stayed++;
      dlclose(still);
      break;  // nothing to measure where the loader keeps it
    }
    if (i == 49) base = mallinfo2().uordblks;
  }
  printf("RESULT growth=%zd stayed=%d\n", (ssize_t)(mallinfo2().uordblks - base), stayed);
  return 0;
}

TEST(ConnPeers, LoadingTheTlsLibraryLeaksNothing) {
  auto r = kivo_test::run_helper("tls_load_cycles", {}, {}, 60000);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  size_t at = r.output.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << r.output;
  long growth = atol(r.output.c_str() + r.output.find("growth=", at) + 7);
  int stayed = atoi(r.output.c_str() + r.output.find("stayed=", at) + 7);
  if (stayed != 0) GTEST_SKIP() << "the loader keeps the library loaded: " << r.output;
  // 150 loads; a leak of even a few bytes each would show.
  EXPECT_LT(growth, 2000) << r.output;
}

}  // namespace
