// RPC endpoints over real connections: requests and replies on TCP (IPv4,
// IPv6) and local names, nested sends, many senders, time-outs, a raw peer
// sending hand-made frames, and a server in another process that is killed
// and restarted.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "debug_level.h"
#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_conn_internal.h"
#include "kivo_rpc.h"
#include "kivo_socket.h"
#include "rpc_test_util.h"
#include "conn_port.h"
#include "test_support.h"
#ifdef KIVO_TLSU_DIR
#include "kivo_tlsu_interface.h"
#include "tls_test_certs.h"
#endif

namespace {

using namespace std::chrono_literals;
using kivo_test::CaptureStdout;

using kivo_test::bound_port;

std::string unique_name(const char *what) { return kivo_test::unique_rpc_name("rpc_test_", what); }
using kivo_test::wait_until;

std::string read_string(kivo_rpc_msg_t *m, uint16_t id) {
  std::string buf(1 << 16, '\0');
  uint32_t len = 0;
  if (kivo_rpc_msg_read_element(m, id, MSG_ELM_TYPE_STRING, buf.data(),
                                static_cast<uint32_t>(buf.size()), &len) != 0)
    return "<none>";
  buf.resize(len);
  return buf;
}

// A server whose incoming endpoints run their own loops and answer every
// request by echoing element 1 as element 2 with code 7.
struct EchoServer {
  // Stays KIVO_INVALID_HANDLE when creation fails. The constructor cannot report that itself, so
  // tests that care check this field.
  kivo_handle_t rpc = KIVO_INVALID_HANDLE;
  std::atomic<int> requests{0}, disconnects{0};
  // Read at the start of each request: a change touches only requests handled after it, and a
  // handler already asleep sleeps on.
  std::atomic<int> delay_ms{0};
  // Guarded by mu. An endpoint is added when its peer is first offered and stays until the
  // destructor, so the size counts peers ever seen, not peers connected now.
  std::vector<kivo_handle_t> incoming;
  std::mutex mu;
  // Set by a test: what a request from inside on_msg back to the client got.
  std::atomic<int> nested_code{0};
  // A plain bool that the endpoint threads read: set it before the first client connects.
  bool nested = false;

  // Only on_peer_connecting is registered on the listening handle; the callbacks of each peer's
  // own endpoint are filled in there. The object's address is the context, so it must stay in
  // place until the handles are destroyed.
  EchoServer(const char *addr, const char *port, const void *secret = nullptr) {
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    cb.on_peer_connecting = on_peer_connecting;
    if (kivo_rpc_server_create(secret, addr, port, 100, 64, &cb, this, &rpc) == 0)
      kivo_rpc_loop_start(rpc);
  }
  // The listening handle goes first, so that no new peer is added while the list is walked. The
  // endpoints are then destroyed with mu held, which works because on_connect, on_disconnect and
  // on_msg do not lock it; a callback of theirs that did could block the destroy waiting for it.
  ~EchoServer() {
    if (rpc != KIVO_INVALID_HANDLE) kivo_rpc_destroy(rpc);
    std::lock_guard<std::mutex> lock(mu);
    for (kivo_handle_t h : incoming) kivo_rpc_destroy(h);
  }
  // Servers are created on port "0", which lets the kernel choose, so the real port has to be read
  // back from the listening socket. Needs a server whose creation succeeded.
  std::string port() { return bound_port(conn_of(rpc)); }
  size_t incoming_count() {
    std::lock_guard<std::mutex> lock(mu);
    return incoming.size();
  }
  static kivo_conn_t *conn_of(kivo_handle_t rpc);

  // Runs for each new peer before on_connect: sets the callbacks of the incoming endpoint and
  // passes this server on as their context. The endpoint is recorded here and not in on_connect,
  // so the destructor also frees one that never got that far.
  static int on_peer_connecting(kivo_handle_t, void *ctx, const char *, kivo_handle_t ep,
                                KIVO_RPC_CALLBACK *cb, void **new_ctx) {
    auto *self = static_cast<EchoServer *>(ctx);
    cb->on_msg = on_msg;
    cb->on_connect = on_connect;
    cb->on_disconnect = on_disconnect;
    *new_ctx = self;
    std::lock_guard<std::mutex> lock(self->mu);
    self->incoming.push_back(ep);
    return 0;
  }
  // An incoming endpoint has no thread until this call; without it nobody would read the peer's
  // requests.
  static void on_connect(kivo_handle_t ep, void *) { kivo_rpc_loop_start(ep); }
  static void on_disconnect(kivo_handle_t, void *ctx) {
    static_cast<EchoServer *>(ctx)->disconnects++;
  }
  // Counts the request before any delay, so a test sees a slow one arrive at once. Then it sleeps,
  // asks the peer back if nested is set, and echoes the text. Id 1001 writes its echo like the
  // others but returns -3, which lets a test check that a negative code drops the data.
  static int on_msg(kivo_handle_t ep, uint32_t seq, uint32_t id, kivo_rpc_msg_t *req,
                    kivo_rpc_msg_t *rsp, void *ctx) {
    auto *self = static_cast<EchoServer *>(ctx);
    self->requests++;
    if (int d = self->delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (self->nested) {
      // A request back to the peer from inside the handler: answered by
      // turns this thread runs itself.
      kivo_rpc_msg_t *back = nullptr;
      // The sequence number is moved away from that of the outer request: 10 becomes 1010. The
      // 3,000 ms limit is shorter than the 8,000 ms the outer sender waits, so a nested failure is
      // recorded before the outer send gives up.
      self->nested_code = kivo_rpc_msg_send_single(ep, seq + 1000, 2000, 1, MSG_ELM_TYPE_STRING,
                                                   "inner", 0, &back, 3000);
      kivo_rpc_msg_release(back);
    }
    if (rsp != nullptr && req != nullptr) {
      std::string s = read_string(req, 1);
      kivo_rpc_msg_write_element_value(rsp, 2, MSG_ELM_TYPE_STRING, s.data(),
                                       static_cast<uint32_t>(s.size()));
    }
    return id == 1001 ? -3 : 7;
  }
};

// Reads the connection by laying a struct with the same leading fields over the library's own
// object. Order and types of the fields before conn must match that object exactly: a field added
// there and not here makes conn a wrong pointer, with no compile error. The handle must be a valid
// one.
kivo_conn_t *EchoServer::conn_of(kivo_handle_t rpc) {
  // The server's listening connection: the one field the tests need.
  struct Peek {
    kivo_handle_header_t header;
    char *bind_addr, *bind_port, *peer_addr, *peer_port, *name;
    uint32_t obj_type;
    KIVO_RPC_CALLBACK callbacks;
    void *context;
    kivo_conn_t *conn;
  };
  return static_cast<Peek *>(rpc)->conn;
}

// A client endpoint that counts its callbacks. They receive the object's address as context, so it
// must stay in place until rpc is destroyed.
struct Client {
  kivo_handle_t rpc = KIVO_INVALID_HANDLE;
  std::atomic<int> connects{0}, disconnects{0}, requests{0};
  Client(const char *addr, const char *port, bool start = true, const void *secret = nullptr) {
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    // The callbacks are plain function pointers, so these lambdas capture nothing and reach the
    // counters through the context argument.
    cb.on_connect = [](kivo_handle_t, void *c) { static_cast<Client *>(c)->connects++; };
    cb.on_disconnect = [](kivo_handle_t, void *c) { static_cast<Client *>(c)->disconnects++; };
    // Reached only when a server sends a request back to its client. The 42 differs from the 7 of
    // EchoServer, so a test can tell which side answered.
    cb.on_msg = [](kivo_handle_t, uint32_t, uint32_t, kivo_rpc_msg_t *, kivo_rpc_msg_t *rsp,
                   void *c) -> int {
      static_cast<Client *>(c)->requests++;
      if (rsp != nullptr) kivo_rpc_msg_write_element_value(rsp, 9, MSG_ELM_TYPE_STRING, "ok", 0);
      return 42;
    };
    // With start false no thread is started, and the test drives the endpoint by its own turns.
    // Creation does not mean connected: tests wait for connected() or run a turn first.
    if (kivo_rpc_client_create(secret, nullptr, nullptr, addr, port, 2000, &cb, this, &rpc) == 0 &&
        start)
      kivo_rpc_loop_start(rpc);
  }
  ~Client() {
    // A test that destroys the handle itself sets rpc to KIVO_INVALID_HANDLE, so it is not
    // destroyed twice.
    if (rpc != KIVO_INVALID_HANDLE) kivo_rpc_destroy(rpc);
  }
  bool connected() { return kivo_rpc_is_connected(rpc); }
};

class Rpc : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KIVO_TLSU_DIR
    // Once loaded by path, the bare name the library asks for resolves to it.
    dlopen(KIVO_TLSU_DIR "/libTlsUtil.so", RTLD_NOW | RTLD_GLOBAL);
#endif
    // A failed assertion here makes the framework skip the test body, so no test runs on an
    // uninitialised library.
    ASSERT_TRUE(kivo_init());
  }
  // Runs after the locals of the test body are gone, so its servers and clients are destroyed
  // before the library is shut down.
  void TearDown() override { kivo_uninit(); }
};

// One transport to test. With tcp false, addr is null: the test makes up a unique local name and
// passes a null port.
struct Where {
  const char *addr;
  bool tcp;
};

class RpcTransports : public Rpc, public ::testing::WithParamInterface<Where> {};

TEST_P(RpcTransports, RequestReplyAndFireAndForget) {
  std::string addr = GetParam().tcp ? GetParam().addr : unique_name("echo");
  EchoServer server(addr.c_str(), GetParam().tcp ? "0" : nullptr);
  ASSERT_NE(server.rpc, KIVO_INVALID_HANDLE);
  std::string port = GetParam().tcp ? server.port() : "";
  Client client(addr.c_str(), GetParam().tcp ? port.c_str() : nullptr);
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  EXPECT_EQ(client.connects.load(), 1);

  kivo_rpc_msg_t *rsp = nullptr;
  EXPECT_EQ(
      kivo_rpc_msg_send_single(client.rpc, 1, 1000, 1, MSG_ELM_TYPE_STRING, "hello", 0, &rsp, 5000),
      7);
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(read_string(rsp, 2), "hello");
  // The reply carries the request's own sequence number and id. On the wire the id has its top bit
  // set, but kivo_rpc_msg_id gives the plain 1000.
  EXPECT_EQ(kivo_rpc_msg_seq_no(rsp), 1u);
  EXPECT_EQ(kivo_rpc_msg_id(rsp), 1000u);
  kivo_rpc_msg_release(rsp);

  // A negative code sends no data back.
  rsp = nullptr;
  EXPECT_EQ(
      kivo_rpc_msg_send_single(client.rpc, 2, 1001, 1, MSG_ELM_TYPE_STRING, "x", 0, &rsp, 5000),
      -3);
  // The handler did write element 2 for this request, so a null reply shows that the negative code
  // discarded it.
  EXPECT_EQ(rsp, nullptr);
  // Ids up to 999 are the library's own: unknown ones get a negative code
  // and never reach on_msg.
  int handled = server.requests.load();
  for (uint32_t id : {500u, 999u}) {
    EXPECT_LT(
        kivo_rpc_msg_send_single(client.rpc, 3, id, 1, MSG_ELM_TYPE_STRING, "x", 0, &rsp, 5000), 0)
        << id;
  }
  EXPECT_EQ(server.requests.load(), handled);
  EXPECT_TRUE(client.connected());

  int before = server.requests.load();
  // Without a place for the reply the call returns 0 once the request is sent, not the handler's
  // 7. Arrival can therefore only be seen from the server's count.
  EXPECT_EQ(
      kivo_rpc_msg_send_single(client.rpc, 4, 1000, 1, MSG_ELM_TYPE_STRING, "ff", 0, nullptr, 0),
      0);
  EXPECT_TRUE(wait_until([&] { return server.requests.load() == before + 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Each, RpcTransports,
    ::testing::Values(Where{"127.0.0.1", true}, Where{"::1", true}, Where{nullptr, false}),
    [](const auto &info) {
      // The tcp flag is tested first because addr is null for the local case. "::1" begins with a
      // colon, which tells it from 127.0.0.1.
      return std::string(info.param.tcp ? (info.param.addr[0] == ':' ? "ipv6" : "ipv4") : "local");
    });

// Request 10 reaches the server's on_msg, which sends request 1010 back on the same connection.
// The client's loop thread answers it with 42 while the outer send still waits, and only then does
// the server finish with 7.
TEST_F(Rpc, ASendInsideOnMsgIsAnsweredByNestedTurns) {
  EchoServer server("127.0.0.1", "0");
  server.nested = true;
  std::string port = server.port();
  Client client("127.0.0.1", port.c_str());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  kivo_rpc_msg_t *rsp = nullptr;
  EXPECT_EQ(kivo_rpc_msg_send_single(client.rpc, 10, 1000, 1, MSG_ELM_TYPE_STRING, "outer", 0, &rsp,
                                     8000),
            7);
  EXPECT_EQ(read_string(rsp, 2), "outer");
  kivo_rpc_msg_release(rsp);
  EXPECT_EQ(server.nested_code.load(), 42);
  EXPECT_EQ(client.requests.load(), 1);
}

TEST_F(Rpc, FramesOfManySendersNeverInterleave) {
  EchoServer server("127.0.0.1", "0");
  std::string port = server.port();
  Client client("127.0.0.1", port.c_str());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Lengths run from 100 bytes to 100 + 7 * 997 + 49 * 31 = 8,598, and each thread has its
        // own letter, so a mix-up of two frames changes the length or the text.
        std::string text(100 + t * 997 + i * 31, static_cast<char>('a' + t));
        // Unique over all threads: thread 0 uses 1 to 50, thread 7 uses 7001 to 7050. Two pending
        // requests with the same number and id would be refused.
        uint32_t seq = static_cast<uint32_t>(t * 1000 + i + 1);
        kivo_rpc_msg_t *rsp = nullptr;
        int rc =
            kivo_rpc_msg_send_single(client.rpc, seq, 1000, 1, MSG_ELM_TYPE_STRING, text.data(),
                                     static_cast<uint32_t>(text.size()), &rsp, 10000);
        if (rc == 7 && rsp != nullptr && read_string(rsp, 2) == text &&
            kivo_rpc_msg_seq_no(rsp) == seq)
          good++;
        kivo_rpc_msg_release(rsp);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

TEST_F(Rpc, ANoReplyTimesOutDisconnectsAndTheClientReconnects) {
  EchoServer server("127.0.0.1", "0");
  std::string port = server.port();
  Client client("127.0.0.1", port.c_str());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  // Much longer than the 300 ms time-out below. The upper bound of 1,400 ms then proves that the
  // sender gave up by itself and did not return because the late reply came in.
  server.delay_ms = 1500;
  auto start = std::chrono::steady_clock::now();
  kivo_rpc_msg_t *rsp = nullptr;
  EXPECT_LT(
      kivo_rpc_msg_send_single(client.rpc, 1, 1000, 1, MSG_ELM_TYPE_STRING, "slow", 0, &rsp, 300),
      0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1400ms);
  EXPECT_EQ(rsp, nullptr);
  server.delay_ms = 0;
  EXPECT_TRUE(wait_until([&] { return client.disconnects.load() >= 1; }));
  // The count must reach 2 as well, since connected() alone could still describe the first
  // connection.
  EXPECT_TRUE(wait_until([&] { return client.connected() && client.connects.load() >= 2; }));
  EXPECT_EQ(
      kivo_rpc_msg_send_single(client.rpc, 2, 1000, 1, MSG_ELM_TYPE_STRING, "again", 0, &rsp, 5000),
      7);
  kivo_rpc_msg_release(rsp);
}

TEST_F(Rpc, DestroyingAConnectedClientDoesNotWaitOutItsRead) {
  EchoServer server("127.0.0.1", "0");
  std::string port = server.port();
  std::chrono::steady_clock::duration spent{};
  for (int i = 0; i < 6; ++i) {
    auto client = std::make_unique<Client>("127.0.0.1", port.c_str());
    ASSERT_TRUE(wait_until([&] { return client->connected(); }));
    std::this_thread::sleep_for(20ms);  // the loop thread is inside its 500 ms read
    auto start = std::chrono::steady_clock::now();
    kivo_rpc_destroy(client->rpc);
    // Only the destroy is timed, not the connecting.
    spent += std::chrono::steady_clock::now() - start;
    // Keeps the destructor of Client from destroying the handle again at the end of the round.
    client->rpc = KIVO_INVALID_HANDLE;
    EXPECT_EQ(client->disconnects.load(), 0);  // no callback while destroying
  }
  // Waiting out the read would cost about 480 ms a round, close to 2.9 s for six. The limit allows
  // 150 ms each on average, so a single slow round does not fail the test.
  EXPECT_LT(spent, 900ms);
}

TEST_F(Rpc, ADuplicatePendingRequestIsRefused) {
  EchoServer server("127.0.0.1", "0");
  std::string port = server.port();
  Client client("127.0.0.1", port.c_str());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  // Keeps the first request pending long enough for the second to meet it: that one is sent after
  // 100 ms, well inside the 400 ms.
  server.delay_ms = 400;
  kivo_rpc_msg_t *rsp = nullptr;
  std::atomic<int> waiting{0};
  std::thread w([&] {
    kivo_rpc_msg_t *r = nullptr;
    waiting =
        kivo_rpc_msg_send_single(client.rpc, 6, 1000, 1, MSG_ELM_TYPE_STRING, "b", 0, &r, 5000);
    kivo_rpc_msg_release(r);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(
      kivo_rpc_msg_send_single(client.rpc, 6, 1000, 1, MSG_ELM_TYPE_STRING, "c", 0, &rsp, 5000), 0);
  w.join();
  // The refusal must not disturb the request already waiting, which still gets its own reply.
  EXPECT_EQ(waiting.load(), 7);
}

// A peer of our own making: a listening socket on 127.0.0.1 that reads and
// writes raw bytes.
struct RawPeer {
  int listen_fd = -1, fd = -1;
  std::string port;
  std::vector<uint8_t> rest;  // read past the last frame handed out
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The socket listens from here on, so a client can connect before accept_one is called.
  RawPeer() {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(listen_fd, 4);
    socklen_t len = sizeof(a);
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~RawPeer() {
    if (fd >= 0) close(fd);
    close(listen_fd);
  }
  bool accept_one() {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    fd = accept(listen_fd, nullptr, nullptr);
    return fd >= 0;
  }
  // Expects one write to take everything, which suits the small frames sent here; a very large
  // frame needs a loop that goes on after partial writes. The ASSERT leaves only this function,
  // not the test.
  void send_bytes(const std::vector<uint8_t> &b) {
    ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Reads one frame (magic, length, body); empty on time-out. Bytes of the
  // frames after it wait for the next call.
  std::vector<uint8_t> frame(int timeout_ms = 3000) {
    std::vector<uint8_t> out;
    // Starts with what the last call read too much, and leaves rest empty.
    out.swap(rest);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (out.size() >= 8) {
        // The length is big-endian and counts only what follows the first 8 bytes: 0, 0, 0, 16
        // means a frame of 24 bytes in all.
        uint32_t n = (out[4] << 24) | (out[5] << 16) | (out[6] << 8) | out[7];
        if (out.size() >= 8 + size_t{n}) {
          // Two 24-byte replies may arrive in one read: the first is returned and the other 24
          // bytes are kept.
          rest.assign(out.begin() + 8 + n, out.end());
          out.resize(8 + size_t{n});
          return out;
        }
      }
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of 20 ms so that the overall deadline is checked even when nothing
      // arrives.
      if (poll(&p, 1, 20) == 1) {
        uint8_t b[4096];
        ssize_t r = read(fd, b, sizeof(b));
        // A closed connection or a read error gives the same empty result as a time-out, and the
        // bytes of an unfinished frame are dropped.
        if (r <= 0) return {};
        out.insert(out.end(), b, b + r);
      }
    }
    return {};
  }
  // True only for an orderly end of the stream, where read gives 0. A byte still to be read, an
  // error or silence until the time-out all give false.
  bool closed_by_peer(int timeout_ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    uint8_t b;
    return read(fd, &b, 1) == 0;
  }
};

// Builds a frame with big-endian fields: magic at 0, length at 4, seq at 8, id at 12, data length
// at 16, code at 20, data from 24. The length counts the four fields after it plus the data, so 4
// data bytes give a length of 20 and a frame of 28 bytes. Tests change single bytes by these
// offsets.
std::vector<uint8_t> frame(uint32_t seq, uint32_t id, uint32_t code,
                           const std::vector<uint8_t> &data = {}) {
  std::vector<uint8_t> f = {'K', 'r', 'P', 'C'};
  auto put = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(v >> s));
  };
  put(16 + static_cast<uint32_t>(data.size()));
  put(seq);
  put(id);
  put(static_cast<uint32_t>(data.size()));
  put(code);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Reads the big-endian number at offset at. The frame must reach four bytes past it, which is why
// tests check for 24 bytes before reading the code at 20.
uint32_t field(const std::vector<uint8_t> &f, size_t at) {
  return (f[at] << 24) | (f[at + 1] << 16) | (f[at + 2] << 8) | f[at + 3];
}

// Both replies carry sequence number 0 and differ only in the id. If the client matched by number
// alone, the send would return the keep-alive's -5 instead of 9.
TEST_F(Rpc, AKeepAliveReplyDoesNotCompleteARequestWithSequenceZero) {
  RawPeer peer;
  Client client("127.0.0.1", peer.port.c_str());
  ASSERT_TRUE(peer.accept_one());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  std::atomic<int> rc{0};
  std::thread sender([&] {
    kivo_rpc_msg_t *rsp = nullptr;
    rc = kivo_rpc_msg_send_single(client.rpc, 0, 1000, 1, MSG_ELM_TYPE_STRING, "q", 0, &rsp, 5000);
    kivo_rpc_msg_release(rsp);
  });
  std::vector<uint8_t> req = peer.frame();
  ASSERT_GE(req.size(), 24u);
  EXPECT_EQ(field(req, 8), 0u);
  EXPECT_EQ(field(req, 12), 1000u);
  EXPECT_EQ(field(req, 20), 1u);                                      // waits for a reply
  peer.send_bytes(frame(0, 0x80000000u, static_cast<uint32_t>(-5)));  // a keep-alive reply
  // Lets the client handle the keep-alive reply on its own before the real one arrives.
  std::this_thread::sleep_for(100ms);
  peer.send_bytes(frame(0, 0x80000000u | 1000, 9));
  sender.join();
  EXPECT_EQ(rc.load(), 9);
}

TEST_F(Rpc, AServerTakesOnlyWellFormedFrames) {
  EchoServer server("127.0.0.1", "0");
  std::string port = server.port();
  RawPeer peer;  // only its reading helpers are used
  // A socket connected to the server takes the place of an accepted one; the destructor of RawPeer
  // closes it.
  peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_EQ(connect(peer.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  ASSERT_TRUE(wait_until([&] { return server.incoming_count() == 1; }));

  // A stray first magic byte in front of a frame does not hide it.
  std::vector<uint8_t> f = frame(11, 1000, 1);
  // The stream starts "KKrPC": a reader that gives up on the second K without trying it as a new
  // start would miss the frame.
  f.insert(f.begin(), 'K');
  peer.send_bytes(f);
  std::vector<uint8_t> r = peer.frame();
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(field(r, 8), 11u);
  EXPECT_EQ(field(r, 12), 0x80000000u | 1000);
  EXPECT_EQ(field(r, 20), 7u);

  // The keep-alive, a frame of invalid size and a frame whose lengths
  // disagree get no reply; the next good frame does.
  std::vector<uint8_t> bad_len = frame(12, 1000, 1, {1, 2, 3, 4});
  // Byte 19 is the low byte of the data length, so the frame claims 200 bytes where it has 4. Its
  // own length field stays right.
  bad_len[19] = 200;  // data_len beyond the body
  std::vector<uint8_t> all = {'K', 'r', 'P', 'C', 0, 0, 0, 0};
  std::vector<uint8_t> five = {'K', 'r', 'P', 'C', 0, 0, 0, 5, 1, 2, 3, 4, 5};
  all.insert(all.end(), five.begin(), five.end());
  all.insert(all.end(), bad_len.begin(), bad_len.end());
  std::vector<uint8_t> good = frame(13, 1000, 1);
  all.insert(all.end(), good.begin(), good.end());
  {
    // Capture starts before the bytes are sent. The frames are handled in order, so once the reply
    // to the last one is here, the messages about the earlier ones are in the log.
    CaptureStdout out;
    peer.send_bytes(all);
    r = peer.frame();
    std::string log = out.finish();
    EXPECT_NE(log.find("invalid frame size [5]!"), std::string::npos) << log;
    EXPECT_NE(log.find("frame lengths disagree"), std::string::npos) << log;
  }
  ASSERT_GE(r.size(), 24u);
  // The first reply to come back belongs to 13, so none of the three frames before it was
  // answered.
  EXPECT_EQ(field(r, 8), 13u);

  // A frame announcing more than the limit disconnects the peer.
  peer.send_bytes({'K', 'r', 'P', 'C', 0x7F, 0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(peer.closed_by_peer());
}

// A raw socket connected to a server on 127.0.0.1.
int connect_raw(const std::string &port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  // Returns a descriptor the caller owns, or -1; here it is handed to a RawPeer, which closes it.
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Rpc, ADataLengthPastTheBodyByOneByteIsDropped) {
  EchoServer server("127.0.0.1", "0");
  RawPeer peer;
  peer.fd = connect_raw(server.port());
  ASSERT_GE(peer.fd, 0);
  struct Case {
    int delta;  // data_len minus the bytes the body has for data
    bool answered;
  };
  uint32_t seq = 20;
  // With 8 data bytes in the body, claims of 7 and 8 are answered and a claim of 9 is dropped.
  for (Case c : {Case{-1, true}, Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.delta);
    std::vector<uint8_t> f = frame(seq, 1000, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    f[19] = static_cast<uint8_t>(8 + c.delta);
    // The frame after it is read from its own first byte.
    std::vector<uint8_t> next = frame(seq + 1, 1000, 0);
    f.insert(f.end(), next.begin(), next.end());
    peer.send_bytes(f);
    std::vector<uint8_t> r = peer.frame();
    ASSERT_GE(r.size(), 24u);
    if (c.answered) {
      EXPECT_EQ(field(r, 8), seq);
      // An accepted frame gives two replies, its own and that of the good frame after it; a
      // dropped one gives only the second.
      r = peer.frame();
      ASSERT_GE(r.size(), 24u);
    }
    EXPECT_EQ(field(r, 8), seq + 1);
    // New numbers for each case (20 and 21, then 22 and 23, then 24 and 25), so a reply left over
    // from one case cannot pass for the next.
    seq += 2;
  }
}

TEST_F(Rpc, AFrameOfTheLargestSizeIsReceived) {
  EchoServer server("127.0.0.1", "0");
  RawPeer peer;
  peer.fd = connect_raw(server.port());
  ASSERT_GE(peer.fd, 0);
  // The limit applies to the length field, which includes the 16 bytes of fixed fields, so the
  // data is 16 bytes shorter than the limit and the whole frame 8 bytes longer.
  std::vector<uint8_t> f =
      frame(30, 1000, 0, std::vector<uint8_t>(KIVO_RPC_MAX_FRAME_SIZE - 16, 0x5A));
  ASSERT_EQ(field(f, 4), KIVO_RPC_MAX_FRAME_SIZE);
  // A peer that is dropped half-way is an error here, never SIGPIPE.
  for (size_t at = 0; at < f.size();) {
    ssize_t n = send(peer.fd, f.data() + at, f.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::vector<uint8_t> r = peer.frame(kivo_test::kSanitized ? 30000 : 10000);
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(field(r, 8), 30u);
  EXPECT_EQ(field(r, 20), 7u);
  // One byte more disconnects.
  std::vector<uint8_t> over = {'K', 'r', 'P', 'C'};
  for (int s = 24; s >= 0; s -= 8)
    over.push_back(static_cast<uint8_t>((KIVO_RPC_MAX_FRAME_SIZE + 1) >> s));
  peer.send_bytes(over);
  EXPECT_TRUE(peer.closed_by_peer());
}

TEST_F(Rpc, ASecondReplyLeavesTheFirstInPlace) {
  RawPeer peer;
  // No loop thread: the sender's own turns read both replies in one pass,
  // before it looks at its pending record.
  Client client("127.0.0.1", peer.port.c_str(), false);
  // This one turn connects the client. The peer accepts afterwards, as the kernel already
  // completed the connection for the listening socket.
  kivo_rpc_loop(client.rpc);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(peer.accept_one());
  std::atomic<int> rc{0};
  std::string got;
  // A jthread joins by itself if the assertion below ends the test early. It is joined by hand
  // before rc and got are read.
  std::jthread sender([&] {
    kivo_rpc_msg_t *rsp = nullptr;
    rc = kivo_rpc_msg_send_single(client.rpc, 5, 1000, 1, MSG_ELM_TYPE_STRING, "q", 0, &rsp, 5000);
    got = rsp != nullptr ? read_string(rsp, 2) : "<no reply message>";
    kivo_rpc_msg_release(rsp);
  });
  ASSERT_GE(peer.frame().size(), 24u);
  // The data comes from a real message, so its element encoding is the library's own; only the
  // frame around it is made by hand.
  auto reply = [](const char *text, uint32_t code) {
    kivo_rpc_msg_t *m = kivo_rpc_msg_create();
    kivo_rpc_msg_write_element_value(m, 2, MSG_ELM_TYPE_STRING, text, 0);
    const uint8_t *raw = kivo_rpc_msg_get_raw_buffer(m);
    std::vector<uint8_t> f = frame(5, 0x80000000u | 1000, code,
                                   std::vector<uint8_t>(raw, raw + kivo_rpc_msg_buffer_len(m)));
    kivo_rpc_msg_release(m);
    return f;
  };
  std::vector<uint8_t> both = reply("first", 9);
  std::vector<uint8_t> second = reply("second", 10);
  both.insert(both.end(), second.begin(), second.end());
  // One write for both replies, so that a single read can deliver them together.
  peer.send_bytes(both);
  sender.join();
  EXPECT_EQ(rc.load(), 9);
  EXPECT_EQ(got, "first");
}

TEST_F(Rpc, KeepAlivesFlowBothWays) {
  // A silent client sends the 24-byte keep-alive after 10 s of quiet.
  RawPeer peer;
  Client client("127.0.0.1", peer.port.c_str());
  ASSERT_TRUE(peer.accept_one());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  // The wait must exceed the 10 s of quiet, with some room for a slow machine.
  std::vector<uint8_t> ka = peer.frame(14000);
  ASSERT_EQ(ka.size(), 24u);
  EXPECT_EQ(field(ka, 4), 16u);
  EXPECT_EQ(field(ka, 8), 0u);
  EXPECT_EQ(field(ka, 12), 0u);
  // A server answers that keep-alive with a reply of id 0 and a negative
  // code, and the 8-byte form with nothing.
  EchoServer server("127.0.0.1", "0");
  std::string port = server.port();
  RawPeer to_server;
  to_server.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_EQ(connect(to_server.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  // Sent before the longer form: if it drew a reply, that would be the first frame read below.
  to_server.send_bytes({'K', 'r', 'P', 'C', 0, 0, 0, 0});
  // The very bytes a real client sent above, so both ends are checked against the same form.
  to_server.send_bytes(ka);
  std::vector<uint8_t> r = to_server.frame();
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(field(r, 12), 0x80000000u);
  EXPECT_LT(static_cast<int32_t>(field(r, 20)), 0);
}

#ifdef KIVO_TLSU_DIR
TEST_F(Rpc, RequestsAndRepliesOverTls) {
  static kivo_test::TestCerts certs;
  std::string crt = certs.crt("server"), key = certs.key("server"), ca = certs.crt("ca");
  std::string other_ca = certs.crt("other_ca");
  // The secrets hold bare pointers into the strings above, which are declared before the server
  // and clients and so outlive them.
  tlsu_secret_t ss{}, cs{}, wrong{};
  ss.cert_file = crt.c_str();
  ss.key_file = key.c_str();
  cs.ca_file = ca.c_str();
  cs.peer_name = "localhost";
  wrong.ca_file = other_ca.c_str();
  EchoServer server("127.0.0.1", "0", &ss);
  ASSERT_NE(server.rpc, KIVO_INVALID_HANDLE) << "TLS library not loaded";
  std::string port = server.port();
  Client client("127.0.0.1", port.c_str(), true, &cs);
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  kivo_rpc_msg_t *rsp = nullptr;
  // More than one TLS record can hold (16,384 bytes), so the message spans at least four, yet
  // still fits the buffer of read_string.
  std::string big(60000, 't');
  EXPECT_EQ(kivo_rpc_msg_send_single(client.rpc, 1, 1000, 1, MSG_ELM_TYPE_STRING, big.data(),
                                     static_cast<uint32_t>(big.size()), &rsp, 5000),
            7);
  EXPECT_EQ(read_string(rsp, 2), big);
  kivo_rpc_msg_release(rsp);
  // A server certificate from another CA is never accepted.
  Client stranger("127.0.0.1", port.c_str(), true, &wrong);
  // That something never happens cannot be waited for, so the client gets a fixed time to try.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(stranger.connected());
  EXPECT_EQ(stranger.connects.load(), 0);
}
#endif

TEST_F(Rpc, ChecksOfCreationAndSettings) {
  kivo_handle_t h = KIVO_INVALID_HANDLE;
  EXPECT_LT(kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", "1", 100, nullptr,
                                   nullptr, nullptr),
            0);
  KIVO_RPC_CALLBACK small{};
  // Too small a size is reported in the log, but creation still succeeds.
  small.size = 40;
  {
    CaptureStdout out;
    ASSERT_EQ(kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", "1", 100, &small,
                                     nullptr, &h),
              0);
    EXPECT_NE(out.finish().find("KIVO_RPC_CALLBACK size too small!"), std::string::npos);
  }
  EXPECT_EQ(kivo_rpc_get_max_conn_count(h), 100u);
  // A refused value must leave the old one in place, as the next line checks.
  EXPECT_EQ(kivo_rpc_set_max_conn_count(h, 0), -1);
  EXPECT_EQ(kivo_rpc_get_max_conn_count(h), 100u);
  EXPECT_EQ(kivo_rpc_set_max_conn_count(h, 5), 0);
  EXPECT_FALSE(kivo_rpc_is_connected(h));
  // No turn has run on this endpoint, so it is not connected and even a send without a reply must
  // fail.
  EXPECT_LT(kivo_rpc_msg_send_single(h, 1, 1000, 1, MSG_ELM_TYPE_STRING, "x", 0, nullptr, 0), 0);
  // A send whose element cannot be written sends nothing.
  EXPECT_LT(kivo_rpc_msg_send_single(h, 1, 1000, 0, MSG_ELM_TYPE_STRING, "x", 0, nullptr, 0), 0);
  EXPECT_LT(kivo_rpc_loop_stop(h), 0);
  kivo_close_handle(h);
  EXPECT_FALSE(kivo_rpc_destroy(nullptr));
}

TEST_F(Rpc, AServerWithoutOnPeerConnectingRefusesPeers) {
  kivo_handle_t svr = KIVO_INVALID_HANDLE;
  // Creation without callbacks succeeds; the refusal comes only when a peer connects.
  ASSERT_EQ(kivo_rpc_server_create(nullptr, "127.0.0.1", "0", 100, 4, nullptr, nullptr, &svr), 0);
  ASSERT_EQ(kivo_rpc_loop_start(svr), 0);
  std::string port = bound_port(EchoServer::conn_of(svr));
  {
    CaptureStdout out;
    Client client("127.0.0.1", port.c_str());
    std::this_thread::sleep_for(300ms);
    std::string log = out.finish();
    EXPECT_NE(log.find("no on_peer_connecting"), std::string::npos) << log;
  }
  kivo_rpc_destroy(svr);
}

// A server in its own process: ADDRESS [PORT [CERT KEY]]; "-" for no port.
// Tells the port it listens on, then serves until killed.
KIVO_TEST_HELPER(rpc_server) {
#ifdef KIVO_TLSU_DIR
  dlopen(KIVO_TLSU_DIR "/libTlsUtil.so", RTLD_NOW | RTLD_GLOBAL);
#endif
  if (argc < 1 || !kivo_init()) return 2;
  // A null port makes the address a local name.
  const char *port = argc > 1 && strcmp(argv[1], "-") != 0 ? argv[1] : nullptr;
#ifdef KIVO_TLSU_DIR
  tlsu_secret_t secret{};
  if (argc > 3) {
    secret.cert_file = argv[2];
    secret.key_file = argv[3];
  }
  const void *tls = argc > 3 ? &secret : nullptr;
#else
  const void *tls = nullptr;
#endif
  {
    EchoServer server(argv[0], port, tls);
    if (server.rpc == KIVO_INVALID_HANDLE) return 3;
    // The parent waits for this line before it connects, and takes the port from it. It is printed
    // only once the server exists.
    printf("@@ ready %s\n", port != nullptr ? server.port().c_str() : "-");
    fflush(stdout);
    // The server's threads do the work. The loop never ends, so the destructor does not run and
    // the process has to be killed.
    for (;;) pause();
  }
}

struct ProcCase {
  const char *name;
  const char *addr;  // null: a local name
  bool tls;
};

class RpcProcesses : public Rpc, public ::testing::WithParamInterface<ProcCase> {};

TEST_P(RpcProcesses, AClientReconnectsToAServerThatWasKilledAndRestarted) {
  const ProcCase &c = GetParam();
  std::string addr = c.addr != nullptr ? c.addr : unique_name("proc");
  // The child's arguments are kept for the restart. The first start asks for port 0, or "-" for a
  // local name.
  std::vector<std::string> args = {addr, c.addr != nullptr ? "0" : "-"};
  const void *client_secret = nullptr;
#ifdef KIVO_TLSU_DIR
  static kivo_test::TestCerts certs;
  std::string ca = certs.crt("ca");
  tlsu_secret_t cs{};
  cs.ca_file = ca.c_str();
  cs.peer_name = "localhost";
  if (c.tls) {
    client_secret = &cs;
    args.push_back(certs.crt("server"));
    args.push_back(certs.key("server"));
  }
#else
  if (c.tls) GTEST_SKIP() << "the TLS library is not built";
#endif
  auto server = std::make_unique<kivo_test::ChildProcess>("rpc_server", args);
  std::string ready = server->line();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  // Skips the six characters of "ready ": "ready 40123" gives "40123".
  std::string port = ready.substr(6);
  if (c.addr != nullptr) args[1] = port;  // the restart takes the same port
  Client client(addr.c_str(), c.addr != nullptr ? port.c_str() : nullptr, true, client_secret);
  ASSERT_TRUE(wait_until([&] { return client.connected(); }));
  kivo_rpc_msg_t *rsp = nullptr;
  EXPECT_EQ(
      kivo_rpc_msg_send_single(client.rpc, 1, 1000, 1, MSG_ELM_TYPE_STRING, "one", 0, &rsp, 5000),
      7);
  EXPECT_EQ(read_string(rsp, 2), "one");
  kivo_rpc_msg_release(rsp);
  EXPECT_EQ(
      kivo_rpc_msg_send_single(client.rpc, 2, 1000, 1, MSG_ELM_TYPE_STRING, "ff", 0, nullptr, 0),
      0);
  server.reset();  // SIGKILL
  // The loss must be seen first, otherwise the wait after the restart could succeed on the dead
  // connection.
  EXPECT_TRUE(wait_until([&] { return !client.connected(); }));
  server = std::make_unique<kivo_test::ChildProcess>("rpc_server", args);
  ASSERT_EQ(server->line().rfind("ready ", 0), 0u);
  ASSERT_TRUE(wait_until([&] { return client.connected(); }, 20s));
  // Still holds the address of the message released above.
  rsp = nullptr;
  EXPECT_EQ(
      kivo_rpc_msg_send_single(client.rpc, 3, 1000, 1, MSG_ELM_TYPE_STRING, "two", 0, &rsp, 5000),
      7);
  EXPECT_EQ(read_string(rsp, 2), "two");
  kivo_rpc_msg_release(rsp);
}

INSTANTIATE_TEST_SUITE_P(Each, RpcProcesses,
                         ::testing::Values(ProcCase{"local", nullptr, false},
                                           ProcCase{"ipv4", "127.0.0.1", false},
                                           ProcCase{"ipv6", "::1", false},
                                           ProcCase{"tls", "127.0.0.1", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
