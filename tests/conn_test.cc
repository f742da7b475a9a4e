// Connections: clients, servers and incoming connections over TCP (IPv4,
// IPv6) and local names, plain and over TLS with certificates made at run
// time; server processes killed and restarted; outside TLS peers; leaks and
// scale.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "debug_level.h"
#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_conn_internal.h"
#include "kivo_socket.h"
#include "kivo_systick.h"
#include "conn_port.h"
#include "test_support.h"
#include "tls_test_setup.h"
#include "kivo_tlsu_interface.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The inner test is nested because the
// preprocessor cannot parse __has_feature(...) where that macro is unknown. The scale case with a
// thousand clients is skipped when this is set.
#define CONN_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces the same sanitizers with predefined macros. If both blocks apply, the second
// definition is identical to the first, which the preprocessor accepts.
#define CONN_TEST_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Thread sanitizer alone, kept apart from the macro above because the connect/disconnect cycle
// test still runs under it, with 2000 rounds in place of 10000.
#define CONN_TEST_THREAD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CONN_TEST_THREAD_SANITIZED 1
#endif

namespace {

using kivo_test::certs;
using kivo_test::client_secret;
using kivo_test::init_with_built_tls;
using kivo_test::Secret;
using kivo_test::server_keeping_incoming;
using kivo_test::server_secret;

// Registered while globals are initialised, so the environment is in place before RUN_ALL_TESTS
// starts and its set-up comes before the first test. GoogleTest takes ownership of the object, so
// it must not be deleted here.
const testing::Environment *const conn_env =
    testing::AddGlobalTestEnvironment(new kivo_test::BuiltTlsEnvironment);

using kivo_test::bound_port;

// The process id separates test programs and helpers running side by side, and the atomic counter
// separates calls within one process. In process 4242 the first call with "echo" gives
// conn_test_echo_4242_0, and a following call with "plain" gives conn_test_plain_4242_1.
std::string unique_name(const char *what) {
  static std::atomic<int> n{0};
  return std::string("conn_test_") + what + "_" + std::to_string(getpid()) + "_" +
         std::to_string(n++);
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds. These add
// the same amount each time, so compare two results and do not read one as an exact number.
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// A server on its loop thread that echoes every incoming connection on a
// thread of its own.
class EchoServer {
 public:
  // A failed creation leaves svr null and starts no loop, so a test that may meet this checks svr
  // before calling port(). The callbacks receive this object's address as their context, so it has
  // to stay where it is until stop() has run.
  EchoServer(const void *secret, const char *addr, const char *port, uint32_t max_conn = 64,
             uint32_t timeout = 200) {
    svr = kivo_conn_server_create(secret, addr, port, timeout, max_conn, on_connect, on_disconnect,
                                  this);
    if (svr != nullptr) kivo_conn_server_loop_start(svr);
  }
  ~EchoServer() { stop(); }
  // Echo threads are told to leave and waited for before the server goes, because they still read
  // and write its connections. Each decrements live as its last step. A second call, such as the
  // destructor's after an explicit stop, finds svr null and returns.
  void stop() {
    if (svr == nullptr) return;
    stopping = true;
    while (live.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // No echo thread is left by now. Connections the server still hands to on_disconnect arrive on
    // a thread that is not their echo thread, so that callback destroys them.
    kivo_conn_server_destroy(svr);
    svr = nullptr;
  }
  std::string port() { return bound_port(svr); }

  kivo_conn_t *svr = nullptr;
  // Raised on the server's threads and polled by tests. connects counts connections passed to
  // on_connect, so one refused earlier by the server does not show here.
  std::atomic<int> connects{0}, disconnects{0};
  std::atomic<bool> stopping{false};
  // Echo threads started and not yet finished; stop() waits for zero before it destroys the
  // server.
  std::atomic<int> live{0};
  // Guards peers, which on_connect appends to while a test may be reading it.
  std::mutex mu;
  std::vector<std::string> peers;  // peer names of accepted connections

 private:
  // The connection the present thread is echoing, or null on other threads. Being thread-local, it
  // lets on_disconnect tell whether it was called from inside this thread's own read or write.
  static thread_local kivo_conn_t *current;
  // Set by on_disconnect to tell the echo loop on the same thread that its connection is broken.
  // Only that thread touches its copy, so it needs no atomic.
  static thread_local bool current_gone;

  // The name is stored before connects is raised, so a test that has seen the count also finds the
  // name. live goes up before the thread starts; raised inside the thread, it could still be zero
  // when stop() looks. Returning 0 accepts the connection.
  static int on_connect(kivo_conn_t *conn, void *ctx) {
    auto *self = static_cast<EchoServer *>(ctx);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      self->peers.push_back(kivo_conn_peer_name(conn));
    }
    self->connects++;
    self->live++;
    std::thread(echo, self, conn).detach();
    return 0;
  }
  // When a read or write on the echo thread finds the connection broken, this runs inside that
  // call. Destroying the connection here would pull it from under the echo loop, so a flag is set
  // and echo() destroys it later. On another thread, nobody else is left to free it and it is
  // destroyed at once.
  static void on_disconnect(kivo_conn_t *conn, void *ctx) {
    auto *self = static_cast<EchoServer *>(ctx);
    self->disconnects++;
    if (conn == current)
      current_gone = true;  // the echo thread destroys it when it leaves
    else
      kivo_conn_destroy(conn);
  }
  // Two ways out with different owners. If the connection broke, this thread destroys it. If the
  // server is stopping, the connection is left alone, and stop() passes it on through the server's
  // destroy.
  static void echo(EchoServer *self, kivo_conn_t *conn) {
    current = conn;
    current_gone = false;
    std::vector<uint8_t> buf(65536);
    while (!self->stopping && !current_gone) {
      // The 50 ms limit bounds how long an idle thread takes to notice stopping. A time-out gives
      // 0 and the loop goes round again; a failure is seen through current_gone, which
      // on_disconnect sets during this call.
      int32_t r = kivo_conn_read(conn, buf.data(), (uint32_t)buf.size(), 50);
      if (r > 0) kivo_conn_write(conn, buf.data(), r);
    }
    if (current_gone) kivo_conn_destroy(conn);
    current = nullptr;
    // Must stay last: once live reaches zero, stop() may go on to destroy the server and the
    // EchoServer behind self may disappear.
    self->live--;
  }
};
thread_local kivo_conn_t *EchoServer::current = nullptr;
thread_local bool EchoServer::current_gone = false;

// Reads exactly n bytes (or fails).
std::string read_n(kivo_conn_t *c, size_t n, uint32_t timeout_ms = 5000) {
  // Failure shows as a result shorter than n, with the bytes received so far kept. The time-out
  // applies to each read and starts afresh after every piece, so a slow but steady peer can take
  // longer than timeout_ms in total.
  std::string out;
  std::vector<uint8_t> buf(65536);
  // A read asks for no more than what is still missing, so bytes of a following message stay in
  // the connection. For n = 300000 full reads take 65536 bytes four times and the fifth asks for
  // the remaining 37856.
  while (out.size() < n) {
    int32_t r =
        kivo_conn_read(c, buf.data(), (uint32_t)std::min(buf.size(), n - out.size()), timeout_ms);
    if (r <= 0) break;
    out.append(reinterpret_cast<char *>(buf.data()), (size_t)r);
  }
  return out;
}

// The whole message is written before the first byte is read back, so it relies on the peer
// echoing. A short or altered echo and a time-out both come out as false.
bool round_trip(kivo_conn_t *c, const std::string &msg) {
  if (kivo_conn_write(c, reinterpret_cast<const uint8_t *>(msg.data()), (int32_t)msg.size()) !=
      (int32_t)msg.size())
    return false;
  return read_n(c, msg.size()) == msg;
}

// Byte i is (i * 131 + seed * 7) mod 256: with seed 1 the string starts 7, 138, 13. As 131 is odd,
// the values repeat only after 256 bytes, so lost or shifted pieces show up in the comparison.
// Different small seeds start at different values, which tells successive messages apart.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 131 + seed * 7) & 0xFF);
  return s;
}

// One transport to run the echo test over. The label becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct Endpoint {
  const char *label;
  const char *addr;  // null: a fresh local name
  bool tcp;
  bool tls;
};

class ConnEcho : public testing::TestWithParam<Endpoint> {};

// Port "0" lets the system choose, and the real port is read back from the socket. A null port
// selects a local name instead, for the server and the client alike.
TEST_P(ConnEcho, EchoesAndNamesBothEnds) {
  const Endpoint &e = GetParam();
  std::string local = unique_name("echo");
  const char *addr = e.addr != nullptr ? e.addr : local.c_str();
  Secret ss = server_secret(), cs = client_secret();
  EchoServer server(e.tls ? ss.get() : nullptr, addr, e.tcp ? "0" : nullptr);
  ASSERT_NE(server.svr, nullptr);
  std::string port = e.tcp ? server.port() : "";
  std::atomic<int> client_connects{0}, client_disconnects{0};
  auto on_c = [](kivo_conn_t *, void *ctx) {
    (*static_cast<std::atomic<int> *>(ctx))++;
    return 0;
  };
  // Both callbacks get the address of client_connects as their context, so connects and
  // disconnects add to the same counter.
  kivo_conn_t *c = kivo_conn_create(
      e.tls ? cs.get() : nullptr, nullptr, nullptr, addr, e.tcp ? port.c_str() : nullptr, 2000,
      on_c, [](kivo_conn_t *, void *ctx) { (*static_cast<std::atomic<int> *>(ctx))++; },
      &client_connects);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  EXPECT_TRUE(kivo_conn_is_connected(c));
  EXPECT_FALSE(kivo_conn_is_incoming(c));
  // Checked before the first disconnect, which would raise this counter too.
  EXPECT_EQ(client_connects.load(), 1);
  std::string peer = e.tcp ? std::string(addr) + ":" + port : std::string(addr);
  EXPECT_EQ(kivo_conn_peer_name(c), peer);
  EXPECT_EQ(std::string(kivo_conn_name(c)),
            std::string(kivo_conn_bind_name(c)) + "<->" + kivo_conn_peer_name(c));
  // The sizes run from a single byte, through exactly one 65536-byte read buffer, to a message
  // that needs several reads at both ends. The size also serves as the seed.
  for (size_t n : {1u, 64u, 4096u, 65536u, 300000u})
    EXPECT_TRUE(round_trip(c, pattern(n, (unsigned)n))) << n;
  EXPECT_EQ(server.connects.load(), 1);
  kivo_conn_disconnect(c);
  EXPECT_FALSE(kivo_conn_is_connected(c));
  kivo_conn_disconnect(c);  // a second one calls nothing
  (void)client_disconnects;
  // Reconnects from scratch.
  ASSERT_EQ(kivo_conn_connect(c), 0);
  EXPECT_TRUE(round_trip(c, "again"));
  kivo_conn_destroy(c);
  // The server notices a close on its own threads, so the test waits up to two seconds for the two
  // disconnects, one from the explicit call and one from the destroy.
  for (int i = 0; i < 200 && server.disconnects.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.disconnects.load(), 2);
  // Held to the end of the test, since peers belongs to the server's threads as well.
  std::lock_guard<std::mutex> lock(server.mu);
  ASSERT_EQ(server.peers.size(), 2u);
  if (!e.tcp) {
    // The server learns the client's generated name.
    std::string expect = std::string("conn_test_") + std::to_string(getpid()) + "_";
    // rfind from position 0 is a prefix test. The server's own name continues "conn_test_echo_",
    // while the generated client name has the process id right after "conn_test_", so the server's
    // name reported by mistake would not pass.
    EXPECT_EQ(server.peers[0].rfind(expect, 0), 0u) << server.peers[0];
  }
}

// Local names have no TLS row because a TLS record given without a port is ignored, as
// CreationChecksAndMessages shows.
INSTANTIATE_TEST_SUITE_P(Transports, ConnEcho,
                         testing::Values(Endpoint{"ipv4", "127.0.0.1", true, false},
                                         Endpoint{"ipv6", "::1", true, false},
                                         Endpoint{"local", nullptr, false, false},
                                         Endpoint{"ipv4_tls", "127.0.0.1", true, true},
                                         Endpoint{"ipv6_tls", "::1", true, true}),
                         [](const testing::TestParamInfo<Endpoint> &i) { return i.param.label; });

TEST(Conn, AddressWalkTriesEachAddressWithEachPortInOrder) {
  EchoServer server(nullptr, "127.0.0.1", "0");
  ASSERT_NE(server.svr, nullptr);
  std::string p = server.port();
  // A port nobody listens on: bind one and keep it unlistened.
  int hold = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port. The socket stays open until the end of
  // the test, which keeps others from taking the port and listening on it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  getsockname(hold, reinterpret_cast<sockaddr *>(&a), &len);
  std::string q = std::to_string(ntohs(a.sin_port));
  std::string ports = p + "|" + q;
  // The address list mixes a comma, a space and a semicolon on purpose: several separators in a
  // row must not produce an empty address.
  kivo_conn_t *c = kivo_conn_create(nullptr, nullptr, nullptr, "::1, ;127.0.0.1", ports.c_str(),
                                    1000, nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  kivo_test::CaptureStdout out;
  ASSERT_EQ(kivo_conn_connect(c), 0);
  std::string log = out.finish();
  // The order of the attempts can be seen only in the log, so the positions of the two failure
  // messages are compared.
  size_t first = log.find("connect to ::1:" + p + " failed");
  size_t second = log.find("connect to ::1:" + q + " failed");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_EQ(log.find("127.0.0.1:" + q), std::string::npos) << "stopped at the first success";
  EXPECT_EQ(std::string(kivo_conn_peer_name(c)), "127.0.0.1:" + p);
  // No bind address was given, so the part of the name before the arrow is empty.
  EXPECT_EQ(std::string(kivo_conn_name(c)), "<->127.0.0.1:" + p);
  EXPECT_TRUE(round_trip(c, "walk"));
  kivo_conn_destroy(c);
  close(hold);
}

TEST(Conn, CreationChecksAndMessages) {
  kivo_test::DebugLevel debug;
  kivo_test::CaptureStdout out;
  EXPECT_EQ(
      kivo_conn_create(nullptr, nullptr, nullptr, nullptr, "1", 10, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_EQ(kivo_conn_server_create(nullptr, "127.0.0.1", "0", 10, 4, nullptr, nullptr, nullptr),
            nullptr);
  auto on_c = [](kivo_conn_t *, void *) { return 0; };
  // A limit of zero connections fails creation when the server makes its connection list, which is
  // the conn_list message looked for below.
  EXPECT_EQ(kivo_conn_server_create(nullptr, "127.0.0.1", "0", 10, 0, on_c, nullptr, nullptr),
            nullptr);
  // The .invalid top-level domain is reserved and does not resolve, so this fails in the address
  // lookup whatever network the test runs on.
  EXPECT_EQ(
      kivo_conn_server_create(nullptr, "no.such.host.invalid", "0", 10, 1, on_c, nullptr, nullptr),
      nullptr);
  EXPECT_FALSE(kivo_conn_is_connected(nullptr));
  EXPECT_FALSE(kivo_conn_is_incoming(nullptr));
  EXPECT_EQ(kivo_conn_name(nullptr), nullptr);
  EXPECT_LT(kivo_conn_connect(nullptr), 0);
  // A record without a port is ignored: a plain local connection.
  Secret bogus;
  // Paths that cannot be loaded make use of the record visible: were it not ignored for a local
  // name, creating the server and client below would fail.
  bogus.cert = "/nonexistent.crt";
  bogus.key = "/nonexistent.key";
  std::string name = unique_name("plain");
  EchoServer server(bogus.get(), name.c_str(), nullptr);
  ASSERT_NE(server.svr, nullptr);
  kivo_conn_t *c = kivo_conn_create(bogus.get(), nullptr, nullptr, name.c_str(), nullptr, 1000,
                                    nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  // No TLS context was made, so the record was really left aside and not merely tolerated.
  EXPECT_EQ(c->tls_ctx_h, nullptr);
  EXPECT_EQ(kivo_conn_idle_time_ms(c), 0u);
  EXPECT_EQ(kivo_conn_timeout_get(c), 1000u);
  EXPECT_EQ(kivo_conn_timeout_set(c, 1500), 0);
  EXPECT_EQ(kivo_conn_timeout_get(c), 1500u);
  uint8_t b = 0;
  // Write and read are tried before connecting to reach the is_connected check. The zero-length
  // write further down comes after connecting, so that it gets past that check and fails on the
  // length.
  EXPECT_LT(kivo_conn_write(c, &b, 1), 0);  // not connected
  EXPECT_LT(kivo_conn_read(c, &b, 1, 0), 0);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  EXPECT_LT(kivo_conn_write(c, &b, 0), 0);
  // A server's connection object cannot be used as a client; the refusal has its own message in
  // the list below.
  EXPECT_LT(kivo_conn_connect(server.svr), 0);
  // The loop thread runs: no second one, no step on the caller's thread.
  EXPECT_LT(kivo_conn_server_loop_start(server.svr), 0);
  EXPECT_LT(kivo_conn_server_loop(server.svr), 0);
  // A TLS record whose files do not exist fails the context.
  EXPECT_EQ(kivo_conn_create(bogus.get(), nullptr, nullptr, "127.0.0.1", "1", 10, nullptr, nullptr,
                             nullptr),
            nullptr);
  kivo_conn_destroy(c);
  std::string log = out.finish();
  // These texts quote the conditions of the library's own checks, so rewording such a condition
  // means changing its entry here. The last but one proves that the context failed for the TLS
  // record with a port.
  for (const char *m :
       {"RVON(peer_addr,NULL) failed", "RVON(on_connect,NULL) failed",
        "BOF(svr->conn_list != KIVO_INVALID_HANDLE) failed",
        "getaddrinfo failed for ( "
        "no.such.host.invalid : 0 )",
        "RVON(conn,false) failed", "RVOF(conn->is_connected,KIVO_ERRLN) failed",
        "RVOF(buf_len > 0,KIVO_ERRLN) failed", "cannot do connect on incoming or server socket!",
        "generate bind_addr [conn_test_", "BON(tls_ctx_h) failed",
        "RVOF(KIVO_INVALID_HANDLE == svr->thread,KIVO_ERRLN) failed"})
    EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
}

// The third client connects successfully because the kernel completes TCP connections from the
// listen queue. The server then finds its limit of 2 reached and closes it without calling
// on_connect, so connects stays at 2.
TEST(Conn, IncomingConnectionsAreBoundedByMaxConn) {
  EchoServer server(nullptr, "127.0.0.1", "0", 2);
  ASSERT_NE(server.svr, nullptr);
  std::string port = server.port();
  kivo_test::CaptureStdout out;
  std::vector<kivo_conn_t *> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(kivo_conn_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 1000,
                                  nullptr, nullptr, nullptr));
    ASSERT_EQ(kivo_conn_connect(cs.back()), 0);
    // A completed echo proves that the server has accepted this client and counts it, so the third
    // one really meets a full server.
    if (i < 2) EXPECT_TRUE(round_trip(cs.back(), "x"));
  }
  uint8_t buf[4];
  // The close reaches the client some time after its connect returned, so the read is given three
  // seconds to fail.
  EXPECT_LT(kivo_conn_read(cs[2], buf, sizeof(buf), 3000), 0) << "the third is closed";
  EXPECT_FALSE(kivo_conn_is_connected(cs[2]));
  std::string log = out.finish();
  EXPECT_NE(log.find("max connection count 2 exceed!"), std::string::npos) << log;
  EXPECT_EQ(server.connects.load(), 2);
  for (auto *c : cs) kivo_conn_destroy(c);
}

// The accept step: refusal by on_connect, the statistics report, the peer
// certificate and cipher in the log, and the time-out of incoming ones.
TEST(Conn, AcceptStepRefusalStatisticsAndLogs) {
  kivo_test::DebugLevel debug;
  Secret ss = server_secret("server", true);
  // Filled by on_connect: how often it ran, the time-out it found on an incoming connection, and
  // the accepted connection for use at the end.
  struct Ctx {
    int calls = 0;
    uint32_t timeout = 0;
    kivo_conn_t *first = nullptr;
  } ctx;
  // No loop thread is started here. The test calls kivo_conn_server_loop itself, one step per
  // client, to control which client comes first.
  kivo_conn_t *svr = kivo_conn_server_create(
      ss.get(), "127.0.0.1", "0", 1000, 4,
      [](kivo_conn_t *conn, void *p) {
        auto *c = static_cast<Ctx *>(p);
        c->timeout = kivo_conn_timeout_get(conn);
        if (c->first == nullptr) c->first = conn;
        EXPECT_TRUE(kivo_conn_is_incoming(conn));
        EXPECT_TRUE(kivo_conn_is_connected(conn));
        // The old value of calls decides: 0 on the first call accepts, 1 on the second returns
        // non-zero and refuses.
        return c->calls++ == 0 ? 0 : 1;  // the second is refused
      },
      nullptr, &ctx);
  ASSERT_NE(svr, nullptr);
  std::string port = bound_port(svr);
  // The server was told to ask for client certificates, so the clients bring one; its subject is
  // the "CN = client" expected in the log.
  Secret cs = client_secret("ca", "localhost", "client");
  // Wide limits: a loaded machine may take seconds over a handshake.
  kivo_conn_t *a = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 10000,
                                    nullptr, nullptr, nullptr);
  kivo_conn_t *b = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 10000,
                                    nullptr, nullptr, nullptr);
  kivo_test::CaptureStdout out;
  // The connect runs on another thread because a TLS handshake needs both ends at work, and the
  // server's end moves only through the step called below.
  std::thread ca([a] { EXPECT_EQ(kivo_conn_connect(a), 0); });
  // Puts the last statistics report far enough in the past for a new one to fall due without
  // waiting. Its lines, such as "total 1 connections", are among those looked for below.
  svr->last_stats_tick = kivo_systick_get() - 60001;
  ASSERT_EQ(kivo_conn_server_loop(svr), 0);
  ca.join();
  std::thread cb([b] { kivo_conn_connect(b); });
  ASSERT_EQ(kivo_conn_server_loop(svr), 0);
  cb.join();
  uint8_t buf[4];
  // b may believe itself connected before the refusal arrives, so its own connect result is not
  // checked. This read fails once the server has closed it, and only then are the log and the call
  // count examined.
  EXPECT_LT(kivo_conn_read(b, buf, sizeof(buf), 10000), 0) << "refused and closed";
  std::string log = out.finish();
  EXPECT_EQ(ctx.calls, 2);
  // The server was created with a time-out of 1000, so this shows that an incoming connection does
  // not take over the server's value.
  EXPECT_EQ(ctx.timeout, 30000u);
  for (const char *m : {"---[ PEER CERT ]---", "CN = client",
                        "Accept connection from 127.0.0.1:", ", cipher = TLS_",
                        "********************", "total 1 connections", ", connected",
                        "--------------------", "this connection is reject by upper level!"})
    EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
  // Without a server on_disconnect a broken one is destroyed inside its own
  // disconnect, on the reader's thread; the read returns without it.
  kivo_conn_destroy(a);
  // ctx.first is gone when this returns and must not be used again, not even to destroy it.
  EXPECT_LT(kivo_conn_read(ctx.first, buf, sizeof(buf), 10000), 0);
  kivo_conn_destroy(b);
  kivo_conn_server_destroy(svr);
}

// The disconnect callback runs while the connection still counts as connected, and just once,
// however the connection is used afterwards.
TEST(Conn, ReadAfterPeerCloseDisconnectsOnce) {
  EchoServer server(nullptr, "127.0.0.1", "0");
  std::string port = server.port();
  std::atomic<int> downs{0};
  kivo_conn_t *c = kivo_conn_create(
      nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 1000, nullptr,
      [](kivo_conn_t *conn, void *ctx) {
        EXPECT_TRUE(kivo_conn_is_connected(conn));
        (*static_cast<std::atomic<int> *>(ctx))++;
      },
      &downs);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  ASSERT_TRUE(round_trip(c, "hello"));
  server.stop();  // closes the incoming side
  uint8_t buf[16];
  int32_t r = 0;
  // A result of 0 is a time-out, meaning the close has not arrived yet, so the loop tries again
  // for up to 100 reads of 100 ms. The assignment in the condition keeps the last result for the
  // check after the loop.
  for (int i = 0; i < 100 && (r = kivo_conn_read(c, buf, sizeof(buf), 100)) == 0; ++i) {
  }
  EXPECT_LT(r, 0);
  EXPECT_EQ(downs.load(), 1);
  EXPECT_FALSE(kivo_conn_is_connected(c));
  // This read fails because the connection is already down. Neither it nor the destroy below may
  // call the callback again.
  EXPECT_LT(kivo_conn_read(c, buf, sizeof(buf), 10), 0);
  EXPECT_EQ(downs.load(), 1);
  kivo_conn_destroy(c);
  EXPECT_EQ(downs.load(), 1);
}

// A connection used by several threads: writers never interleave, and a
// disconnect from another thread wakes a blocked reader without closing the
// socket under it.
TEST(Conn, WritersAreSerialisedAndDisconnectWakesTheReader) {
  for (bool use_tls : {false, true}) {
    Secret ss = server_secret(), cs = client_secret();
    EchoServer server(use_tls ? ss.get() : nullptr, "127.0.0.1", "0");
    std::string port = server.port();
    kivo_conn_t *c = kivo_conn_create(use_tls ? cs.get() : nullptr, nullptr, nullptr, "127.0.0.1",
                                      port.c_str(), 1000, nullptr, nullptr, nullptr);
    ASSERT_EQ(kivo_conn_connect(c), 0);
    // 4 writers with 20 messages of 20000 bytes make 1,600,000 bytes to read back. Equal sizes
    // matter: they put message borders at multiples of kSize, which the reader depends on.
    constexpr int kWriters = 4, kMsgs = 20, kSize = 20000;
    std::atomic<bool> reader_ok{true};
    // Started before the writers, so echoes are drained while they write. Otherwise the echoing
    // server could get stuck on its own writes and stop reading.
    std::thread reader([&] {
      std::string all = read_n(c, (size_t)kWriters * kMsgs * kSize, 10000);
      if (all.size() != (size_t)kWriters * kMsgs * kSize) reader_ok = false;
      // Each message is one letter repeated, so a block of kSize bytes must hold a single letter.
      // The search gives the first differing position: at or beyond the block's end, or npos for
      // no difference, is fine, and a position inside it means two messages were mixed.
      for (size_t off = 0; off + kSize <= all.size(); off += kSize)
        if (all.find_first_not_of(all[off], off) < off + kSize) reader_ok = false;
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        std::string msg(kSize, (char)('a' + w));
        for (int i = 0; i < kMsgs; ++i)
          EXPECT_EQ(kivo_conn_write(c, reinterpret_cast<const uint8_t *>(msg.data()), kSize),
                    kSize);
      });
    }
    for (auto &t : writers) t.join();
    reader.join();
    EXPECT_TRUE(reader_ok.load()) << "tls " << use_tls;
    // A reader blocked without limit is woken by a disconnect elsewhere.
    std::atomic<int32_t> got{1};
    std::thread blocked([&] {
      uint8_t b[8];
      got = kivo_conn_read(c, b, sizeof(b), KIVO_SOCKET_WAIT_FOREVER);
    });
    // Time for the reader to enter its wait, so that the disconnect meets a blocked read and not
    // one that has yet to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kivo_conn_disconnect(c);
    // The thread must be finished before the destroy below, as it still works on c until its read
    // returns.
    blocked.join();
    EXPECT_LT(got.load(), 0);
    EXPECT_FALSE(kivo_conn_is_connected(c));
    kivo_conn_destroy(c);
  }
}

// Both ends write a lot at once while their readers wait for the other's
// data: a reader must keep draining its transport while its own writer holds
// the TLS session, or both writers block for ever.
TEST(Conn, BothEndsWritingAtOnceOverTlsDoNotStall) {
  Secret ss = server_secret(), cs = client_secret();
  std::atomic<kivo_conn_t *> incoming{nullptr};
  kivo_conn_t *svr = server_keeping_incoming(ss.get(), 1000, &incoming);
  ASSERT_NE(svr, nullptr);
  std::string port = bound_port(svr);
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 2000,
                                    nullptr, nullptr, nullptr);
  // The handshake needs both ends, so the client connects on its own thread while this one takes
  // the server's step.
  std::thread connector([c] { EXPECT_EQ(kivo_conn_connect(c), 0); });
  ASSERT_EQ(kivo_conn_server_loop(svr), 0);
  connector.join();
  // The handshake runs beside the step; on_connect follows it.
  for (int i = 0; i < 500 && incoming.load() == nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kivo_conn_t *in = incoming.load();
  ASSERT_NE(in, nullptr);
  // 16 MiB each way, 16,777,216 bytes, sent as 64 blocks of 256 KiB. That is far more than one
  // write can leave behind in socket buffers, so progress depends on the readers.
  constexpr size_t kTotal = 16u << 20;
  std::atomic<size_t> got_c{0}, got_in{0};
  auto writer = [](kivo_conn_t *conn) {
    std::string block(256 * 1024, 'w');
    // A failed ASSERT in this lambda returns from the lambda only; the test goes on and reports
    // the missing bytes through the counters.
    for (size_t sent = 0; sent < kTotal; sent += block.size())
      ASSERT_EQ(kivo_conn_write(conn, reinterpret_cast<const uint8_t *>(block.data()),
                                (int32_t)block.size()),
                (int32_t)block.size());
  };
  // The ten-second limit per read turns a stall into a short count, so a blocked connection
  // appears as a failed comparison and not as a reader waiting without end.
  auto reader = [](kivo_conn_t *conn, std::atomic<size_t> *got) {
    std::vector<uint8_t> buf(65536);
    while (*got < kTotal) {
      int32_t r = kivo_conn_read(conn, buf.data(), (uint32_t)buf.size(), 10000);
      if (r <= 0) break;
      *got += (size_t)r;
    }
  };
  // Writers and readers of both ends overlap on purpose; finishing one direction before starting
  // the other would not exercise the session from two threads at once.
  std::thread w1(writer, c), w2(writer, in), r1(reader, c, &got_c), r2(reader, in, &got_in);
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  EXPECT_EQ(got_c.load(), kTotal);
  EXPECT_EQ(got_in.load(), kTotal);
  kivo_conn_destroy(c);
  kivo_conn_server_destroy(svr);
}

// A write that stops part-way leaves a torn stream: the connection is
// disconnected. A write that sends nothing only fails.
TEST(Conn, TornWriteDisconnects) {
  // The peer is a bare socket so that the test decides how much is read and how the connection
  // ends.
  std::atomic<kivo_conn_t *> incoming{nullptr};
  std::atomic<int> downs{0};
  struct Ctx {
    std::atomic<kivo_conn_t *> *in;
    std::atomic<int> *downs;
  } ctx{&incoming, &downs};
  kivo_conn_t *svr = kivo_conn_server_create(
      nullptr, "127.0.0.1", "0", 200, 4,
      [](kivo_conn_t *conn, void *p) {
        static_cast<Ctx *>(p)->in->store(conn);
        return 0;
      },
      [](kivo_conn_t *, void *p) { (*static_cast<Ctx *>(p)->downs)++; }, &ctx);
  ASSERT_NE(svr, nullptr);
  std::string port = bound_port(svr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, so the small receive buffer already limits the window offered to the
  // server and the large write soon has to wait.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(port.c_str()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  // Plain TCP connects through the listen queue without the server's help, so one step afterwards,
  // on the same thread, is enough to accept it and run on_connect.
  ASSERT_EQ(kivo_conn_server_loop(svr), 0);
  kivo_conn_t *in = incoming.load();
  ASSERT_NE(in, nullptr);
  // The pause lets the big write get under way first. Some bytes have then gone out, which is what
  // makes the failure a torn stream and not a write that sent nothing.
  std::thread closer([fd] {
    char buf[1000];
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)!read(fd, buf, sizeof(buf));
    linger l{1, 0};  // reset: the rest cannot be delivered
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
  });
  // 33,554,432 bytes, much more than the socket buffers of both ends take up, so the write is
  // still unfinished when the reset arrives.
  std::string big(32 << 20, 'z');
  int32_t r =
      kivo_conn_write(in, reinterpret_cast<const uint8_t *>(big.data()), (int32_t)big.size());
  closer.join();
  EXPECT_LT(r, 0);
  EXPECT_FALSE(kivo_conn_is_connected(in));
  // The callback ran during the failed write. The one-byte write below fails as well, on a
  // connection that is already down.
  EXPECT_EQ(downs.load(), 1);
  // Nothing can be sent now: only the failure.
  EXPECT_LT(kivo_conn_write(in, reinterpret_cast<const uint8_t *>("x"), 1), 0);
  kivo_conn_server_destroy(svr);  // `in` was handed over and is ours
  kivo_conn_destroy(in);
}

// The server's destroy detaches the connections it hands over; a destroy
// from inside its own callbacks is safe.
TEST(Conn, ServerDestroyDetachesAndMayRunInsideCallbacks) {
  // Context of the first part. The callback keeps the connection and leaves it alive, which makes
  // the test its owner.
  struct Owner {
    std::vector<kivo_conn_t *> kept;
    std::atomic<int> handed{0};
  } owner;
  auto on_c = [](kivo_conn_t *, void *) { return 0; };
  kivo_conn_t *svr = kivo_conn_server_create(
      nullptr, "127.0.0.1", "0", 200, 8, on_c,
      [](kivo_conn_t *conn, void *p) {
        auto *o = static_cast<Owner *>(p);
        o->handed++;
        o->kept.push_back(conn);  // kept beyond the server's life
      },
      &owner);
  ASSERT_NE(svr, nullptr);
  std::string port = bound_port(svr);
  kivo_conn_t *c = kivo_conn_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 1000,
                                    nullptr, nullptr, nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  ASSERT_EQ(kivo_conn_server_loop(svr), 0);
  // The connection is still healthy here, so it is the destroy that passes it to on_disconnect.
  // The checks below depend on this having happened before the call returns.
  kivo_conn_server_destroy(svr);
  ASSERT_EQ(owner.handed.load(), 1);
  ASSERT_EQ(owner.kept.size(), 1u);
  // Breaking it now must not reach the destroyed server.
  uint8_t b[4];
  kivo_conn_destroy(c);
  // The client's end is gone, so this read discovers the break. With the server already destroyed,
  // it has to fail without calling back into it.
  EXPECT_LT(kivo_conn_read(owner.kept[0], b, sizeof(b), 2000), 0);
  kivo_conn_destroy(owner.kept[0]);

  // Destroyed from inside on_connect on the loop thread.
  std::atomic<bool> done{false};
  struct Self {
    kivo_conn_t *svr;
    std::atomic<bool> *done;
  } self{nullptr, &done};
  // self.svr is filled in after creation, while on_connect already needs it. This works because no
  // connection is accepted until the loop is started further down.
  self.svr = kivo_conn_server_create(
      nullptr, "127.0.0.1", "0", 100, 8,
      [](kivo_conn_t *, void *p) {
        auto *s = static_cast<Self *>(p);
        kivo_conn_server_destroy(s->svr);
        s->done->store(true);
        return 0;
      },
      nullptr, &self);
  ASSERT_NE(self.svr, nullptr);
  // Read before the loop starts: once a client has connected, the callback may have destroyed the
  // server and self.svr must not be used.
  port = bound_port(self.svr);
  ASSERT_EQ(kivo_conn_server_loop_start(self.svr), 0);
  c = kivo_conn_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 1000, nullptr, nullptr,
                       nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  // The destroy happens on the loop thread, so the test waits for its flag, up to three seconds.
  for (int i = 0; i < 300 && !done.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load());
  EXPECT_LT(kivo_conn_read(c, b, sizeof(b), 2000), 0) << "destroyed with the server";
  kivo_conn_destroy(c);

  // Destroyed from inside its on_disconnect, on the reader's thread.
  struct Self2 {
    // Context of the third part. Both pointers are dead once done is true, so only the flag may be
    // read after that.
    kivo_conn_t *svr = nullptr;
    kivo_conn_t *in = nullptr;
    std::atomic<bool> done{false};
  } s2;
  s2.svr = kivo_conn_server_create(
      nullptr, "127.0.0.1", "0", 200, 8,
      [](kivo_conn_t *conn, void *p) {
        static_cast<Self2 *>(p)->in = conn;
        return 0;
      },
      [](kivo_conn_t *conn, void *p) {
        auto *s = static_cast<Self2 *>(p);
        // The server goes first and the connection after it, both from inside the read that found
        // the break. The read then has to return without touching either.
        kivo_conn_server_destroy(s->svr);  // the broken one is ours now
        kivo_conn_destroy(conn);
        s->done = true;
      },
      &s2);
  port = bound_port(s2.svr);
  c = kivo_conn_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 1000, nullptr, nullptr,
                       nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  ASSERT_EQ(kivo_conn_server_loop(s2.svr), 0);
  ASSERT_NE(s2.in, nullptr);
  kivo_conn_destroy(c);
  // Runs the callback above on this thread. The connection and the server are both gone when it
  // returns, so nothing is left to destroy.
  EXPECT_LT(kivo_conn_read(s2.in, b, sizeof(b), 2000), 0);
  EXPECT_TRUE(s2.done.load());
}

// ---- TLS ------------------------------------------------------------------

struct TlsCase {
  const char *label;
  const char *server_cert;  // the server's certificate
  const char *client_ca;    // the CA the client trusts
  const char *peer_name;    // the name the client expects
  const char *client_cert;  // "" for none
  bool require_client;      // the server asks for a client certificate
  // Expected outcome: true means connect, echo and one on_connect; false means that on_connect is
  // not reached at all.
  bool ok;
};

class ConnTls : public testing::TestWithParam<TlsCase> {};

TEST_P(ConnTls, HandshakeVerifiesPeers) {
  const TlsCase &t = GetParam();
  Secret ss = server_secret(t.server_cert, t.require_client);
  Secret cs = client_secret(t.client_ca, t.peer_name, t.client_cert);
  EchoServer server(ss.get(), "127.0.0.1", "0");
  ASSERT_NE(server.svr, nullptr);
  std::string port = server.port();
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 2000,
                                    nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  int32_t r = kivo_conn_connect(c);
  if (t.ok) {
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(round_trip(c, "verified"));
    EXPECT_EQ(server.connects.load(), 1);
  } else {
    // Either the handshake fails here, or (a refused client certificate
    // under TLS 1.3) the first read does; nothing is ever delivered.
    if (r == 0) {
      // Under TLS 1.3 the client can finish its side before the server has judged its certificate,
      // so this write may appear to work and its result is not checked. Had the server let the
      // client in, the bytes would be echoed and the read below would succeed.
      kivo_conn_write(c, reinterpret_cast<const uint8_t *>("leak"), 4);
      uint8_t b[8];
      EXPECT_LT(kivo_conn_read(c, b, sizeof(b), 3000), 0);
    }
    // Leaves time for a wrongly accepted connection to reach on_connect before the count is taken
    // as zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.connects.load(), 0);
  }
  kivo_conn_destroy(c);
}

// Each refused row differs in one input from an accepted one. unrelated_ca, expired and wrong_name
// change the server certificate of "good"; no_client_cert and foreign_client_cert change the
// client certificate of "client_cert". A refusal can thus be put down to that input.
INSTANTIATE_TEST_SUITE_P(
    Certificates, ConnTls,
    testing::Values(TlsCase{"good", "server", "ca", "localhost", "", false, true},
                    TlsCase{"by_address", "server", "ca", "127.0.0.1", "", false, true},
                    TlsCase{"unrelated_ca", "other_server", "ca", "localhost", "", false, false},
                    TlsCase{"expired", "expired", "ca", "localhost", "", false, false},
                    TlsCase{"wrong_name", "wrong_name", "ca", "localhost", "", false, false},
                    TlsCase{"client_cert", "server", "ca", "localhost", "client", true, true},
                    TlsCase{"no_client_cert", "server", "ca", "localhost", "", true, false},
                    TlsCase{"foreign_client_cert", "server", "ca", "localhost", "other_client",
                            true, false}),
    [](const testing::TestParamInfo<TlsCase> &i) { return i.param.label; });

TEST(ConnTlsMore, VerificationOffOnlyWhenAskedAndSilentPeersTimeOut) {
  Secret ss = server_secret("other_server");
  // Set before the server is created from the record. It is far below the client's 2000 ms, so a
  // waiting client can outlast the silent peer.
  ss.s.handshake_timeout_ms = 300;
  EchoServer server(ss.get(), "127.0.0.1", "0");
  std::string port = server.port();
  Secret cs = client_secret("ca", "localhost");
  // The server's certificate is the one that the unrelated_ca case refuses with the same CA, so
  // this connect succeeds only because verification is turned off.
  cs.s.verify_mode = TLSU_VERIFY_NONE;
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 2000,
                                    nullptr, nullptr, nullptr);
  ASSERT_EQ(kivo_conn_connect(c), 0);
  EXPECT_TRUE(round_trip(c, "unverified"));
  kivo_conn_destroy(c);
  // A peer that never speaks holds the loop for the handshake limit only.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(port.c_str()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  // Gives the loop time to pick up the silent socket first, so the next client really comes after
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 2000, nullptr,
                       nullptr, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kivo_conn_connect(c), 0);
  EXPECT_TRUE(round_trip(c, "after the silent one"));
  // A wide bound for loaded machines; the aim is to show that the wait ends, not to measure the
  // 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  kivo_conn_destroy(c);
  close(silent);
}

// The values are the protocol's version codes: 0x0301 to 0x0304 stand for TLS 1.0 to 1.3. Zero
// sets no minimum and is accepted. Port 1 is not contacted, since the test creates connections
// without connecting them.
TEST(ConnTlsMore, AMinimumVersionBelowTls12FailsTheContext) {
  struct {
    uint32_t min_version;
    bool made;
  } table[] = {{0x0301, false}, {0x0302, false}, {0, true}, {0x0303, true}, {0x0304, true}};
  for (auto &t : table) {
    Secret cs = client_secret();
    cs.s.min_version = t.min_version;
    kivo_test::CaptureStdout quiet;
    kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", "1", 100, nullptr,
                                      nullptr, nullptr);
    quiet.finish();
    EXPECT_EQ(c != nullptr, t.made) << std::hex << t.min_version;
    if (c == nullptr) continue;
    EXPECT_NE(c->tls_ctx_h, nullptr);
    kivo_conn_destroy(c);
  }
}

// ---- outside TLS peers ----------------------------------------------------

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address is zeroed, so the system picks a free port. It is released again before returning
  // and may be taken by someone else before the caller uses it, so callers need a retry or must
  // accept that risk.
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Checks the same absolute path that the two tests below run, so a copy found elsewhere through
// PATH does not count.
bool have_openssl() { return access("/usr/bin/openssl", X_OK) == 0; }

TEST(ConnTlsPeers, OurClientAgainstOpensslServer) {
  if (!have_openssl()) GTEST_SKIP() << "no openssl program";
  std::string port = std::to_string(free_port());
  // Built before the fork. The child of a process with threads should not allocate memory, since a
  // lock may have been held by a thread that does not exist there; it makes just system calls up
  // to execl.
  std::string accept = "127.0.0.1:" + port, crt = certs().crt("server"),
              key = certs().key("server");
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl("/usr/bin/openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
          crt.c_str(), "-key", key.c_str(), "-rev", "-naccept", "1", "-quiet", (char *)nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the parent, so the child cannot act as a second test run.
    _exit(127);
  }
  Secret cs = client_secret("ca", "localhost");
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", port.c_str(), 1000,
                                    nullptr, nullptr, nullptr);
  int32_t r = -1;
  // The program needs a moment before it listens, and refused attempts do not use up its single
  // accepted connection. Up to 100 attempts 50 ms apart give it about five seconds.
  for (int i = 0; i < 100 && (r = kivo_conn_connect(c)) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(r, 0);
  // With -rev the server reverses each line and keeps the newline at its end, so "hello\n" comes
  // back as "olleh\n". The newline is needed for it to answer.
  ASSERT_EQ(kivo_conn_write(c, reinterpret_cast<const uint8_t *>("hello\n"), 6), 6);
  std::string back = read_n(c, 6);
  EXPECT_EQ(back, "olleh\n");
  kivo_conn_destroy(c);
  kill(pid, SIGTERM);
  // Collects the child so that it does not remain as a zombie for the rest of the run.
  waitpid(pid, nullptr, 0);
}

TEST(ConnTlsPeers, OpensslClientAgainstOurServer) {
  if (!have_openssl()) GTEST_SKIP() << "no openssl program";
  Secret ss = server_secret("server", true);
  EchoServer server(ss.get(), "127.0.0.1", "0");
  std::string port = server.port();
  // The sleep keeps the client's input open for a second after the line is sent. With -no_ign_eof
  // it quits at the end of input, which could otherwise come before the echo. -verify_return_error
  // makes a certificate problem end the connection.
  std::string cmd =
      "(printf 'ping-from-outside\\n'; sleep 1) | /usr/bin/openssl s_client -connect "
      "127.0.0.1:" +
      port + " -CAfile " + certs().crt("ca") + " -cert " + certs().crt("client") + " -key " +
      certs().key("client") + " -verify_return_error -verify_hostname localhost -no_ign_eof -brief";
  auto r = kivo_test::run_program({"/bin/sh", "-c", cmd}, {}, 20000);
  EXPECT_NE(r.output.find("ping-from-outside"), std::string::npos) << r.output;
  EXPECT_EQ(server.connects.load(), 1);
}

// ---- processes ------------------------------------------------------------

// A helper process serving echo; prints its port, then serves until killed.
KIVO_TEST_HELPER(conn_echo_server) {
  // The arguments start with the address at argv[0], without a program name. Exit code 2 means too
  // few arguments and 3 that no server could be made.
  if (argc < 2) return 2;
  init_with_built_tls();
  // The parent's certificates: ADDR PORT [tls CERT KEY].
  Secret ss;
  // TLS needs the word and both file names, hence at least five arguments; otherwise the server is
  // plain.
  bool tls = argc > 4 && std::string(argv[2]) == "tls";
  if (tls) {
    // The certificates were made by the parent while it ran, and the parent's clients trust their
    // CA. A set made by this process would not match it.
    ss.cert = argv[3];
    ss.key = argv[4];
  }
  EchoServer server(tls ? ss.get() : nullptr, argv[0], argv[1]);
  if (server.svr == nullptr) return 3;
  // With port "0" the parent cannot know the number in advance. The line also tells it that the
  // server is ready for clients.
  kivo_test::tell_parent("PORT " + server.port());
  kivo_test::wait_to_be_killed();
  return 0;
}

// The echo helper, killed and restarted on the same port by the parent.
class Child : public kivo_test::ChildProcess {
 public:
  // The arguments go unchanged to the conn_echo_server helper: address, port, and optionally "tls"
  // with a certificate and key file.
  explicit Child(const std::vector<std::string> &args) : ChildProcess("conn_echo_server", args) {}
  // The port the helper tells first, or "".
  std::string port() {
    // "PORT 40123" gives "40123". Any other first line, as from a helper that failed to start,
    // gives an empty string for the caller to check.
    std::string l = line(10000);
    return l.rfind("PORT ", 0) == 0 ? l.substr(5) : "";
  }
  void kill9() { kill_hard(); }
};

// Runs four times, for IPv4 and IPv6, plain and over TLS. The server is a separate process because
// a hard kill has to take away its sockets without an orderly close by the library.
TEST(ConnProcesses, ManyClientsThenKilledAndRestartedServer) {
  for (const char *addr : {"127.0.0.1", "::1"}) {
    for (bool use_tls : {false, true}) {
      std::vector<std::string> args = {addr, "0"};
      if (use_tls) args.insert(args.end(), {"tls", certs().crt("server"), certs().key("server")});
      auto server = std::make_unique<Child>(args);
      std::string port = server->port();
      ASSERT_FALSE(port.empty());
      Secret cs = client_secret("ca", "localhost");
      constexpr int kClients = 16;
      std::vector<kivo_conn_t *> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(kivo_conn_create(use_tls ? cs.get() : nullptr, nullptr, nullptr, addr,
                                           port.c_str(), 2000, nullptr, nullptr, nullptr));
      }
      std::vector<std::thread> ts;
      std::atomic<int> ok{0};
      for (auto *c : clients) {
        ts.emplace_back([c, &ok] {
          // An early return leaves ok unraised, so a client that failed to connect is missing from
          // the count just like one with a wrong echo.
          if (kivo_conn_connect(c) != 0) return;
          bool all = true;
          // The seed changes with k, so a late echo of an earlier message is not mistaken for the
          // current one. After a failure, && skips the remaining round trips.
          for (int k = 0; k < 20; ++k) all = all && round_trip(c, pattern(5000, (unsigned)k));
          if (all) ok++;
        });
      }
      for (auto &t : ts) t.join();
      EXPECT_EQ(ok.load(), kClients) << addr << " tls " << use_tls;
      // Killed mid-stream: the client's next read fails.
      kivo_conn_write(clients[0], reinterpret_cast<const uint8_t *>("abc"), 3);
      server->kill9();
      uint8_t b[16];
      int32_t r = 0;
      // The echo of "abc" may have been sent before the kill, so data as well as time-outs keep
      // the loop going until a read fails.
      for (int i = 0; i < 50 && (r = kivo_conn_read(clients[0], b, sizeof(b), 100)) >= 0; ++i) {
      }
      EXPECT_LT(r, 0);
      EXPECT_FALSE(kivo_conn_is_connected(clients[0]));
      // Restarted on the same port: the client reconnects.
      args[1] = port;
      // The new helper starts before the assignment releases the old Child object, so it is kill9
      // above and not the destructor that has to free the port.
      server = std::make_unique<Child>(args);
      ASSERT_EQ(server->port(), port);
      int32_t cr = -1;
      // Reuses the same connection object, which has to recover fully after the broken one.
      // Attempts are repeated for about five seconds.
      for (int i = 0; i < 50 && (cr = kivo_conn_connect(clients[0])) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(cr, 0);
      EXPECT_TRUE(round_trip(clients[0], "back again"));
      for (auto *c : clients) kivo_conn_destroy(c);
    }
  }
}

// ---- the TLS library binding ----------------------------------------------

KIVO_TEST_HELPER(conn_tls_binding) {
  // Set before kivo_init, so messages from initialisation on are covered; the parent searches this
  // output for them.
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  kivo_init();
  Secret cs = client_secret();
  // No connection is attempted. Creating a TLS connection needs a context from the TLS library, so
  // a null result tells the parent that the library could not be used.
  kivo_conn_t *c = kivo_conn_create(cs.get(), nullptr, nullptr, "127.0.0.1", "1", 100, nullptr,
                                    nullptr, nullptr);
  printf("RESULT tls=%d\n", c != nullptr ? 1 : 0);
  kivo_conn_destroy(c);
  std::string name = unique_name("binding");
  // The same record with a local name and no port is ignored, so this pair must work even when the
  // TLS library is absent.
  EchoServer server(cs.get(), name.c_str(), nullptr);
  c = kivo_conn_create(cs.get(), nullptr, nullptr, name.c_str(), nullptr, 1000, nullptr, nullptr,
                       nullptr);
  bool plain = c != nullptr && kivo_conn_connect(c) == 0 && round_trip(c, "plain");
  printf("RESULT plain=%d\n", plain ? 1 : 0);
  kivo_conn_destroy(c);
  // Stopped by hand because the destructor would run only after kivo_uninit. It then finds svr
  // null and does nothing.
  server.stop();
  kivo_uninit();
  return 0;
}

TEST(ConnTlsBinding, MissingOrBrokenLibraryLeavesPlainConnections) {
  // dir is the library directory given to the helper, tls says whether a TLS connection can be
  // created from it, and error is a message that must appear. A null error means that no ERROR
  // line may appear.
  struct Case {
    std::string dir;
    bool tls;
    const char *error;  // expected ERROR text, or null
  };
  kivo_test::TempDir empty;
  // A missing library is a normal situation and logs no error, while one that is present without
  // its entry point, or whose entry point fails, must be reported.
  for (const Case &k :
       std::vector<Case>{{KIVO_TLSU_DIR, true, nullptr},
                         {empty.path(), false, nullptr},
                         {KIVO_TLSU_NOENTRY_DIR, false, "no tlsu_if_get function in library"},
                         {KIVO_TLSU_FAILING_DIR, false, "tlsu_if_get failed, rc = [-5]"}}) {
    // A fresh process for each case: the loader reads LD_LIBRARY_PATH when a program starts, so
    // changing it in this process would come too late.
    auto r = kivo_test::run_helper("conn_tls_binding", {}, {"LD_LIBRARY_PATH=" + k.dir});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find(k.tls ? "RESULT tls=1" : "RESULT tls=0"), std::string::npos)
        << k.dir << "\n"
        << r.output;
    EXPECT_NE(r.output.find("RESULT plain=1"), std::string::npos) << r.output;
    if (!k.tls)
      EXPECT_NE(r.output.find("TLS util library is not available!"), std::string::npos) << r.output;
    if (k.error != nullptr)
      EXPECT_NE(r.output.find(k.error), std::string::npos) << r.output;
    else
      EXPECT_EQ(r.output.find(".ERROR"), std::string::npos) << r.output;
  }
}

// ---- leaks and scale ------------------------------------------------------

TEST(ConnScale, ConnectDisconnectCyclesLeakNothing) {
  EchoServer server(nullptr, "127.0.0.1", "0", 1024, 50);
  std::string port = server.port();
  kivo_conn_t *c = kivo_conn_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 1000,
                                    nullptr, nullptr, nullptr);
  // Taken with the server running and the client created but not connected, the same state as
  // after the last cycle, so the two counts can be compared.
  int before = open_fds();
#if defined(CONN_TEST_THREAD_SANITIZED)
  // Fewer rounds, as the thread sanitizer slows each one down considerably.
  constexpr int kCycles = 2000;
#else
  constexpr int kCycles = 10000;
#endif
  int ok = 0;
  for (int i = 0; i < kCycles; ++i) {
    // The echo makes sure that the server has accepted this connection before it is closed, so
    // disconnects can be expected to reach exactly kCycles.
    if (kivo_conn_connect(c) == 0 && round_trip(c, "x")) ++ok;
    kivo_conn_disconnect(c);
  }
  EXPECT_EQ(ok, kCycles);
  // Both ends live in this process, so the server's descriptors count too, and its side has to
  // catch up before the comparison.
  for (int i = 0; i < 300 && server.disconnects.load() < kCycles; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.disconnects.load(), kCycles);
  EXPECT_EQ(open_fds(), before);
  kivo_conn_destroy(c);
}

TEST(ConnScale, OneLoopHoldsAThousandClients) {
#if defined(CONN_TEST_SANITIZED)
  GTEST_SKIP() << "scale case runs in the normal build only";
#endif
  constexpr int kClients = 1000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // A client and its incoming connection each take a descriptor in this process: 1000 * 2, with
  // 200 to spare, gives 2200.
  rlim_t need = kClients * 2 + 200;
  if (rl.rlim_cur < need) {
    // A process may raise its soft limit up to the hard limit without privileges. If the hard
    // limit is lower than needed, the test is skipped.
    rl.rlim_cur = std::min(need, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < need) GTEST_SKIP() << "descriptor limit too low";
  // Ten places above the number of clients, so the connection limit itself is not what this test
  // meets.
  EchoServer server(nullptr, "127.0.0.1", "0", kClients + 10, 200);
  std::string port = server.port();
  std::vector<kivo_conn_t *> cs(kClients);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    // Stay within the listen backlog, so the rate is the loop's and not
    // that of the retransmitted handshakes of an overflowing queue.
    while (i - server.connects.load() > 64) std::this_thread::yield();
    cs[i] = kivo_conn_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 5000, nullptr,
                             nullptr, nullptr);
    ASSERT_EQ(kivo_conn_connect(cs[i]), 0);
  }
  // The last connects can return while their connections still wait in the listen queue, so the
  // clock is stopped only after the server has reported them.
  for (int i = 0; i < 1000 && server.connects.load() < kClients; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(server.connects.load(), kClients);
  int ok = 0;
  // true adds 1. Each client sends its own number, so an echo delivered to the wrong connection
  // fails the comparison.
  for (int i = 0; i < kClients; ++i) ok += round_trip(cs[i], "echo " + std::to_string(i));
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(ok, kClients);
  // The rates are printed for information; no check depends on them, so a slow machine does not
  // fail here.
  double accept_s = std::chrono::duration<double>(t1 - t0).count();
  double echo_s = std::chrono::duration<double>(t2 - t1).count();
  printf("accepted %d connections in %.3f s (%.0f/s); %d echoes in %.3f s (%.0f/s)\n", kClients,
         accept_s, kClients / accept_s, kClients, echo_s, kClients / echo_s);
  for (auto *c : cs) kivo_conn_destroy(c);
}

// ---- the kivo tool ---------------------------------------------------------

#if defined(KIVO_TOOL_PATH)
// Starts `kivo conn serve` on a port that was free a moment ago, and again
// on another one when a test running beside this one took it meanwhile.
std::unique_ptr<kivo_test::ChildProcess> serve_tool(const std::vector<std::string> &options,
                                                    const std::string &suffix, std::string *port) {
  using Program = kivo_test::ChildProcess;
  // Each failed attempt drops its process at the end of the loop body and tries a new port. After
  // success *port holds the port in use.
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = std::to_string(free_port());
    std::vector<std::string> words = {KIVO_TOOL_PATH, "conn", "serve"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"127.0.0.1", *port});
    auto p = std::make_unique<Program>(Program::Program{}, words);
    // The expected line doubles as the sign that the server is ready. It must match exactly,
    // including " (TLS)" when asked for, so an error message counts as a failed attempt.
    if (p->line() == "listening on 127.0.0.1:" + *port + suffix) return p;
  }
  // Five failures in a row; the callers assert on the null pointer.
  return nullptr;
}

// The exit codes of the tool are part of what is checked: 0 for an exchange that worked, 1 for a
// connection that could not be made, 2 for an unknown option.
TEST(ConnTool, ServeAndSendPlainAndOverTls) {
  std::string port;
  auto plain_p = serve_tool({}, "", &port);
  ASSERT_NE(plain_p, nullptr);
  auto &plain = *plain_p;
  auto r = kivo_test::run_program({KIVO_TOOL_PATH, "conn", "send", "127.0.0.1", port, "hi there"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("hi there\n"), std::string::npos) << r.output;
  // The server's lines are read in order, so the connect must be reported before the disconnect
  // that follows when the sending program ends.
  EXPECT_EQ(plain.line().rfind("connect 127.0.0.1:", 0), 0u);
  EXPECT_EQ(plain.line().rfind("disconnect 127.0.0.1:", 0), 0u);

  std::string tls_port;
  auto tls_p =
      serve_tool({"--tls", certs().crt("server"), certs().key("server")}, " (TLS)", &tls_port);
  ASSERT_NE(tls_p, nullptr);
  // No library path: the private copy beside libKIVO.so is loaded.
  r = kivo_test::run_program({KIVO_TOOL_PATH, "conn", "send", "--tls", "--ca", certs().crt("ca"),
                              "--name", "localhost", "127.0.0.1", tls_port, "secret words"},
                             {"LD_LIBRARY_PATH=", "KIVO_LOG_LEVEL=debug"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("secret words\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("TLS util library loaded from the private copy"), std::string::npos)
      << r.output;
  // The wrong CA is refused; turning verification off is said aloud.
  r = kivo_test::run_program({KIVO_TOOL_PATH, "conn", "send", "--tls", "--ca",
                              certs().crt("other_ca"), "127.0.0.1", tls_port, "x"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("kivo conn: 127.0.0.1:" + tls_port + ": cannot connect"),
            std::string::npos)
      << r.output;
  // The same server that was just refused for its CA is accepted here, without a CA being given,
  // because verification is off.
  r = kivo_test::run_program(
      {KIVO_TOOL_PATH, "conn", "send", "--tls", "--insecure", "127.0.0.1", tls_port, "x"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("verification is off"), std::string::npos) << r.output;
  r = kivo_test::run_program({KIVO_TOOL_PATH, "conn", "send", "--bogus", "a", "b"});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  // Without --name the address connected to is the name checked: the
  // server's certificate has it among its IP addresses.
  r = kivo_test::run_program({KIVO_TOOL_PATH, "conn", "send", "--tls", "--ca", certs().crt("ca"),
                              "127.0.0.1", tls_port, "by address"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // A certificate of the trusted CA for another name is refused at this
  // address; --name says which name to expect instead.
  std::string other_port;
  auto other_p = serve_tool({"--tls", certs().crt("wrong_name"), certs().key("wrong_name")},
                            " (TLS)", &other_port);
  ASSERT_NE(other_p, nullptr);
  r = kivo_test::run_program({KIVO_TOOL_PATH, "conn", "send", "--tls", "--ca", certs().crt("ca"),
                              "127.0.0.1", other_port, "x"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  // Same server, CA and address as in the refused attempt above; the expected name is what makes
  // this one succeed.
  r = kivo_test::run_program({KIVO_TOOL_PATH, "conn", "send", "--tls", "--ca", certs().crt("ca"),
                              "--name", "elsewhere.example", "127.0.0.1", other_port, "named"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("named\n"), std::string::npos) << r.output;
}
#endif

}  // namespace
