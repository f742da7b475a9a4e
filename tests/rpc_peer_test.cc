// RPC endpoints against peers that misbehave: a server that drops the
// connection a request went out on and answers the next one late, a peer
// announcing a frame over the limit, a handler whose reply is too large to
// send, a client that never reads its replies, a peer whose loop thread
// cannot start, and frames that would make the receiver hold large buffers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_conn_internal.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "rpc_test_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivo_test::wait_until;

long ms_since(Clock::time_point t) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void put32(std::vector<uint8_t> *f, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) f->push_back(static_cast<uint8_t>(v >> s));
}

std::vector<uint8_t> frame(uint32_t seq, uint32_t id, uint32_t code,
                           const std::vector<uint8_t> &data = {}) {
  std::vector<uint8_t> f = {'K', 'r', 'P', 'C'};
  put32(&f, 16 + static_cast<uint32_t>(data.size()));
  put32(&f, seq);
  put32(&f, id);
  put32(&f, static_cast<uint32_t>(data.size()));
  put32(&f, code);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

uint32_t field(const std::vector<uint8_t> &f, size_t at) {
  return (uint32_t{f[at]} << 24) | (uint32_t{f[at + 1]} << 16) | (uint32_t{f[at + 2]} << 8) |
         f[at + 3];
}

// A listening socket on 127.0.0.1 whose accepted peers the test drives by
// hand.
struct RawServer {
  int listen_fd = -1;
  std::string port;
  RawServer() {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(listen_fd, 8);
    socklen_t len = sizeof(a);
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~RawServer() { close(listen_fd); }
  int accept_one(int timeout_ms = 5000) {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// One whole frame from `fd` (magic, length, body); empty on time-out.
std::vector<uint8_t> read_frame(int fd, int timeout_ms = 5000) {
  std::vector<uint8_t> out;
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (out.size() >= 8 && out.size() >= 8 + size_t{field(out, 4)}) {
      out.resize(8 + size_t{field(out, 4)});
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      uint8_t b[1];  // one byte at a time: never read into the next frame
      if (read(fd, b, 1) != 1) return {};
      out.push_back(b[0]);
    }
  }
  return {};
}

bool send_all(int fd, const std::vector<uint8_t> &b) {
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

struct Client {
  kivo_handle_t rpc = KIVO_INVALID_HANDLE;
  std::atomic<int> connects{0}, disconnects{0};
  Client(const char *addr, const char *port, uint32_t timeout = 2000) {
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    cb.on_connect = [](kivo_handle_t, void *c) { static_cast<Client *>(c)->connects++; };
    cb.on_disconnect = [](kivo_handle_t, void *c) { static_cast<Client *>(c)->disconnects++; };
    if (kivo_rpc_client_create(nullptr, nullptr, nullptr, addr, port, timeout, &cb, this, &rpc) ==
        0)
      kivo_rpc_loop_start(rpc);
  }
  ~Client() {
    if (rpc != KIVO_INVALID_HANDLE) kivo_rpc_destroy(rpc);
  }
  bool connected() { return kivo_rpc_is_connected(rpc); }
};

// A server whose incoming endpoints run loops; id 1000 echoes element 1,
// id 1002 answers with a reply larger than a frame may carry.
struct Server {
  kivo_handle_t rpc = KIVO_INVALID_HANDLE;
  std::string port;
  std::atomic<int> connects{0}, disconnects{0}, loop_failures{0};
  bool destroy_lost = false;  // on_disconnect destroys the endpoint
  std::atomic<long> posts{0}, bad_posts{0};
  std::mutex mu;
  std::vector<kivo_handle_t> incoming;
  explicit Server(bool destroy_lost_peers = false) : destroy_lost(destroy_lost_peers) {
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    cb.on_peer_connecting = [](kivo_handle_t, void *ctx, const char *, kivo_handle_t ep,
                               KIVO_RPC_CALLBACK *ncb, void **nctx) -> int {
      auto *self = static_cast<Server *>(ctx);
      ncb->on_msg = on_msg;
      ncb->on_connect = [](kivo_handle_t ep, void *c) {
        auto *s = static_cast<Server *>(c);
        s->connects++;
        if (kivo_rpc_loop_start(ep) != 0) s->loop_failures++;
      };
      ncb->on_disconnect = [](kivo_handle_t ep, void *c) {
        auto *s = static_cast<Server *>(c);
        s->disconnects++;
        if (!s->destroy_lost) return;
        // As a service would: the endpoint ends from its own thread.
        {
          std::lock_guard<std::mutex> lock(s->mu);
          s->incoming.erase(std::remove(s->incoming.begin(), s->incoming.end(), ep),
                            s->incoming.end());
        }
        kivo_rpc_destroy(ep);
      };
      *nctx = self;
      std::lock_guard<std::mutex> lock(self->mu);
      self->incoming.push_back(ep);
      return 0;
    };
    for (int i = 0; i < 5 && rpc == KIVO_INVALID_HANDLE; ++i) {
      port = std::to_string(kivo_test::free_tcp_port());
      if (kivo_rpc_server_create(nullptr, "127.0.0.1", port.c_str(), 100, 64, &cb, this, &rpc) != 0)
        rpc = KIVO_INVALID_HANDLE;
    }
    if (rpc != KIVO_INVALID_HANDLE) kivo_rpc_loop_start(rpc);
  }
  ~Server() {
    if (rpc != KIVO_INVALID_HANDLE) kivo_rpc_destroy(rpc);
    std::lock_guard<std::mutex> lock(mu);
    for (kivo_handle_t h : incoming) kivo_rpc_destroy(h);
  }
  static int on_msg(kivo_handle_t, uint32_t seq, uint32_t id, kivo_rpc_msg_t *req,
                    kivo_rpc_msg_t *rsp, void *ctx) {
    if (id == 1003) {
      // A post: element 1 holds the text of its sequence number.
      std::string want = "post " + std::to_string(seq);
      void *p = nullptr;
      uint32_t len = 0;
      bool ok = req != nullptr &&
                kivo_rpc_msg_get_element_ptr(req, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0 &&
                len == want.size() && memcmp(p, want.data(), len) == 0;
      (ok ? static_cast<Server *>(ctx)->posts : static_cast<Server *>(ctx)->bad_posts)++;
      return 0;
    }
    if (rsp == nullptr) return 0;
    if (id == 1002) {
      std::string big(KIVO_RPC_MAX_FRAME_SIZE, 'x');
      kivo_rpc_msg_write_element_value(rsp, 2, MSG_ELM_TYPE_STRING, big.data(),
                                       static_cast<uint32_t>(big.size()));
      return 5;
    }
    void *p = nullptr;
    uint32_t len = 0;
    if (req != nullptr && kivo_rpc_msg_get_element_ptr(req, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0)
      kivo_rpc_msg_write_element_value(rsp, 1, MSG_ELM_TYPE_STRING, p, len);
    return 7;
  }
};

class RpcPeers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override {
    kivo::internal::rpc_testing_fail_loop_starts(0);
    kivo::conn_internal::testing_set_send_deadline_ms(0);
    kivo_uninit();
  }
};

// Request A goes out on the first connection, which the server drops; B
// goes out on the next one and is answered after A's time-out. A fails at
// once, and B, on a connection A never saw, gets its reply.
TEST_F(RpcPeers, ALostConnectionFailsItsRequestsAtOnceAndTheirTimeOutSparesTheNext) {
  RawServer srv;
  Client client("127.0.0.1", srv.port.c_str());
  int c1 = srv.accept_one();
  ASSERT_GE(c1, 0);
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  auto t0 = Clock::now();
  std::atomic<int> a_rc{1};
  std::atomic<long> a_ms{-1};
  std::thread a([&] {
    kivo_rpc_msg_t *rsp = nullptr;
    a_rc =
        kivo_rpc_msg_send_single(client.rpc, 1, 1000, 1, MSG_ELM_TYPE_STRING, "a", 0, &rsp, 3000);
    a_ms = ms_since(t0);
    kivo_rpc_msg_release(rsp);
  });
  ASSERT_FALSE(read_frame(c1).empty());
  std::this_thread::sleep_for(300ms);
  close(c1);  // the connection A went out on is gone
  int c2 = srv.accept_one();
  ASSERT_GE(c2, 0);
  ASSERT_TRUE(wait_until([&] { return client.connected() && client.connects.load() == 2; }));
  std::atomic<int> b_rc{1};
  std::thread b([&] {
    kivo_rpc_msg_t *rsp = nullptr;
    b_rc =
        kivo_rpc_msg_send_single(client.rpc, 2, 1000, 1, MSG_ELM_TYPE_STRING, "b", 0, &rsp, 10000);
    kivo_rpc_msg_release(rsp);
  });
  std::vector<uint8_t> fb = read_frame(c2);
  ASSERT_FALSE(fb.empty());
  EXPECT_EQ(field(fb, 8), 2u);
  // Answer B only after A's time-out would have passed.
  while (ms_since(t0) < 3500) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(send_all(c2, frame(2, 1000 | 0x80000000u, 9)));
  a.join();
  b.join();
  EXPECT_LT(a_rc.load(), 0);
  EXPECT_LT(a_ms.load(), 300 + 1500) << "A slept out its time-out after its connection was lost";
  EXPECT_EQ(b_rc.load(), 9) << "B's connection was broken by A's time-out";
  EXPECT_EQ(client.connects.load(), 2);
  close(c2);
}

// A frame header over the limit drops the connection: the caller waiting on
// it returns then, not after its time-out.
TEST_F(RpcPeers, AFrameOverTheLimitFailsTheWaitingCallerAtOnce) {
  RawServer srv;
  Client client("127.0.0.1", srv.port.c_str());
  int c = srv.accept_one();
  ASSERT_GE(c, 0);
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  auto t0 = Clock::now();
  std::atomic<int> rc{1};
  std::thread w([&] {
    kivo_rpc_msg_t *rsp = nullptr;
    rc = kivo_rpc_msg_send_single(client.rpc, 3, 1000, 1, MSG_ELM_TYPE_STRING, "x", 0, &rsp, 3000);
    kivo_rpc_msg_release(rsp);
  });
  ASSERT_FALSE(read_frame(c).empty());
  std::vector<uint8_t> huge = {'K', 'r', 'P', 'C'};
  put32(&huge, KIVO_RPC_MAX_FRAME_SIZE + 1);
  EXPECT_TRUE(send_all(c, huge));
  w.join();
  EXPECT_LT(rc.load(), 0);
  EXPECT_LT(ms_since(t0), 1500);
  EXPECT_TRUE(wait_until([&] { return client.disconnects.load() >= 1; }));
  close(c);
}

// A reply too large for a frame still answers the request: a negative code
// and no data, in place of silence until the caller's time-out.
TEST_F(RpcPeers, AReplyOverTheFrameLimitIsANegativeCodeWithoutData) {
  if (kivo_test::kSanitized) GTEST_SKIP() << "a 64 MiB reply runs in the normal build only";
  Server server;
  ASSERT_NE(server.rpc, KIVO_INVALID_HANDLE);
  Client client("127.0.0.1", server.port.c_str());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  auto t0 = Clock::now();
  kivo_rpc_msg_t *rsp = nullptr;
  int32_t rc =
      kivo_rpc_msg_send_single(client.rpc, 4, 1002, 1, MSG_ELM_TYPE_STRING, "big", 0, &rsp, 20000);
  EXPECT_LT(rc, 0);
  EXPECT_EQ(rsp, nullptr);
  EXPECT_LT(ms_since(t0), 15000);
  kivo_rpc_msg_release(rsp);
  // The connection stays: the next request is answered as usual.
  rc = kivo_rpc_msg_send_single(client.rpc, 5, 1000, 1, MSG_ELM_TYPE_STRING, "ok", 0, &rsp, 5000);
  EXPECT_EQ(rc, 7);
  kivo_rpc_msg_release(rsp);
  EXPECT_EQ(client.disconnects.load(), 0);
}

// A raw client sends requests with large replies and never reads: the
// replies back up until one cannot be written within the send deadline, and
// the endpoint is disconnected and reported. A good client on the same
// server is answered meanwhile.
class RpcNeverReads : public RpcPeers, public ::testing::WithParamInterface<bool> {};

// Both with an application that keeps the reported endpoint and with one
// that destroys it from inside the failing reply's disconnect.
TEST_P(RpcNeverReads, AClientThatNeverReadsLosesItsEndpointAtTheSendDeadline) {
  kivo::conn_internal::testing_set_send_deadline_ms(400);
  Server server(GetParam());
  ASSERT_NE(server.rpc, KIVO_INVALID_HANDLE);
  Client good("127.0.0.1", server.port.c_str());
  ASSERT_TRUE(wait_until([&] { return good.connected(); }));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(server.port)));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_TRUE(wait_until([&] { return server.connects.load() == 2; }));
  // Element 1, a string of 256 KiB, echoed back in every reply.
  std::vector<uint8_t> data = {60, 0, 1};
  const uint32_t n = 256 * 1024;
  put32(&data, n);
  data.insert(data.end(), n, 'z');
  data.push_back(0);
  auto t0 = Clock::now();
  int sent = 0;
  for (int i = 0; i < 64 && server.disconnects.load() == 0; ++i) {
    std::vector<uint8_t> f = frame(100 + i, 1000, 1, data);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 200) != 1) continue;
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) ++sent;
  }
  // Reported on every turn until the application destroys the endpoint.
  EXPECT_TRUE(wait_until([&] { return server.disconnects.load() >= 1; }, 20s))
      << sent << " requests sent";
  EXPECT_LT(ms_since(t0), 20000);
  kivo_rpc_msg_t *rsp = nullptr;
  auto t1 = Clock::now();
  EXPECT_EQ(
      kivo_rpc_msg_send_single(good.rpc, 6, 1000, 1, MSG_ELM_TYPE_STRING, "hi", 0, &rsp, 5000), 7);
  EXPECT_LT(ms_since(t1), 2000);
  kivo_rpc_msg_release(rsp);
  EXPECT_EQ(good.disconnects.load(), 0);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(KeptOrDestroyed, RpcNeverReads, ::testing::Bool());

// Senders on many threads that want no reply share the connection's writes
// (frames queue behind the one writing) and the server keeps back its
// replies to them: every frame arrives whole, none is lost, and a request
// that wants its reply among them gets it.
TEST_F(RpcPeers, PostsFromManyThreadsAllArriveWholeBesideRequests) {
  Server server;
  ASSERT_NE(server.rpc, KIVO_INVALID_HANDLE);
  Client client("127.0.0.1", server.port.c_str());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  const int kThreads = 8, kEach = kivo_test::kSanitized ? 300 : 3000;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t seq = static_cast<uint32_t>(t * kEach + i + 1);
        std::string text = "post " + std::to_string(seq);
        if (kivo_rpc_msg_send_single(client.rpc, seq, 1003, 1, MSG_ELM_TYPE_STRING, text.data(),
                                     static_cast<uint32_t>(text.size()), nullptr, 0) != 0)
          failed++;
      }
    });
  }
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    kivo_rpc_msg_t *rsp = nullptr;
    if (kivo_rpc_msg_send_single(client.rpc, 1000000 + i, 1000, 1, MSG_ELM_TYPE_STRING, "q", 0,
                                 &rsp, 10000) == 7)
      answered++;
    kivo_rpc_msg_release(rsp);
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered, 50);
  const long all = static_cast<long>(kThreads) * kEach;
  EXPECT_TRUE(wait_until([&] { return server.posts.load() + server.bad_posts.load() >= all; }, 30s))
      << server.posts.load() << " of " << all;
  EXPECT_EQ(server.posts.load(), all);
  EXPECT_EQ(server.bad_posts.load(), 0);
  EXPECT_EQ(client.disconnects.load(), 0);
}

// A peer whose loop thread cannot start is dropped and reported, not left
// connected with nobody reading it; the next peer is served.
TEST_F(RpcPeers, APeerWhoseLoopCannotStartIsDroppedAndReported) {
  Server server;
  ASSERT_NE(server.rpc, KIVO_INVALID_HANDLE);
  kivo::internal::rpc_testing_fail_loop_starts(1);
  Client first("127.0.0.1", server.port.c_str());
  ASSERT_TRUE(wait_until([&] { return server.loop_failures.load() == 1; }));
  EXPECT_TRUE(wait_until([&] { return server.disconnects.load() >= 1; }));
  // The client sees its connection closed and connects again.
  EXPECT_TRUE(wait_until([&] { return first.disconnects.load() >= 1; }, 5s));
  EXPECT_TRUE(wait_until([&] { return first.connected() && server.connects.load() >= 2; }, 10s));
  kivo_rpc_msg_t *rsp = nullptr;
  EXPECT_EQ(
      kivo_rpc_msg_send_single(first.rpc, 7, 1000, 1, MSG_ELM_TYPE_STRING, "up", 0, &rsp, 5000), 7);
  kivo_rpc_msg_release(rsp);
}

// Memory follows the bytes that arrive: a header announcing 60 MiB reserves
// nothing like it, and the buffer of a large frame goes back once a small
// frame follows.
TEST_F(RpcPeers, TheReceiveBufferFollowsTheBytesAndShrinksAfterALargeFrame) {
  kivo_handle_t ep = KIVO_INVALID_HANDLE;
  ASSERT_EQ(kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", "1", 100, nullptr,
                                   nullptr, &ep),
            0);
  using kivo::internal::rpc_testing_feed;
  using kivo::internal::rpc_testing_rx_capacity;
  auto feed = [&](const std::vector<uint8_t> &b) {
    ASSERT_TRUE(rpc_testing_feed(ep, b.data(), static_cast<uint32_t>(b.size())));
  };
  // Replies that match nothing: taken and dropped.
  std::vector<uint8_t> big = frame(1, 1000 | 0x80000000u, 0, std::vector<uint8_t>(3u << 20, 7));
  feed(std::vector<uint8_t>(big.begin(), big.begin() + 8 + 100000));
  EXPECT_LT(rpc_testing_rx_capacity(ep), 1u << 20) << "reserved the announced size at once";
  feed(std::vector<uint8_t>(big.begin() + 8 + 100000, big.end()));
  EXPECT_GE(rpc_testing_rx_capacity(ep), 3u << 20);
  feed(frame(2, 1000 | 0x80000000u, 0, std::vector<uint8_t>(100, 1)));
  EXPECT_LE(rpc_testing_rx_capacity(ep), 1u << 20) << "kept the large frame's buffer";
  // Large after large keeps it; the header alone of a 60 MiB frame does not grow it.
  std::vector<uint8_t> hdr = {'K', 'r', 'P', 'C'};
  put32(&hdr, 60u << 20);
  feed(hdr);
  EXPECT_LE(rpc_testing_rx_capacity(ep), 1u << 20);
  kivo_rpc_destroy(ep);
}

}  // namespace
