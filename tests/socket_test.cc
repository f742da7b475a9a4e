// Socket handles over loopback: TCP, UDP, IPv6 and local sockets, timed
// connects and accepts, local names, waits interrupted by signals, traffic
// logging, address text and the raw UDP packet layout.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_algorithm.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "linux/kivo_shared_path.h"
#include "test_support.h"

namespace {

// Addresses and ports in these tests stay in network byte order from end to end, so values from
// getsockname, accept and recvfrom compare directly. A port has to go through ntohs before it
// becomes decimal text, as for a service name or an ss filter.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Closes its handle at the end of the scope. Locals of a test body are destroyed before TearDown
// runs, so the close comes before kivo_uninit. Copying is deleted because two owners would close
// the same handle twice; this also rules out moving, so the tests that collect handles in a vector
// store raw ones and close them by hand.
struct Handle {
  kivo_handle_t h = KIVO_INVALID_HANDLE;
  Handle() = default;
  explicit Handle(kivo_handle_t x) : h(x) {}
  ~Handle() { kivo_close_handle(h); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  operator kivo_handle_t() const { return h; }
  int fd() const { return kivo_socket_get_fd(h); }
};

// Finds the local port, whether the system chose it at a bind to port 0 or during a connect. The
// storage is large enough for either family, and the family the kernel fills in decides which
// structure is read. The result is in network byte order. The storage starts zeroed, so a failed
// getsockname gives port 0.
uint16_t bound_port(kivo_handle_t h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(kivo_socket_get_fd(h), reinterpret_cast<sockaddr *>(&ss), &len);
  if (ss.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port;
  return reinterpret_cast<sockaddr_in *>(&ss)->sin_port;
}

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
kivo_handle_t tcp_listener(uint16_t *port, uint16_t backlog = 16) {
  kivo_handle_t h = kivo_socket_create_tcp();
  if (!h) return h;
  kivo_socket_setopt_reuse_addr(h, 1);
  // The listen runs only if the bind succeeded. On failure the handle is closed here and *port is
  // not written, so the port means something only when the returned handle is valid.
  if (kivo_socket_bind(h, kLoopback, 0) != 0 || kivo_socket_listen(h, backlog) != 0) {
    kivo_close_handle(h);
    return KIVO_INVALID_HANDLE;
  }
  *port = bound_port(h);
  return h;
}

// The process id separates test programs running at the same time, and the counter separates calls
// within one program. Two calls in process 4321 could give "full_4321_0" and "file_4321_1": the
// counter is shared by all prefixes.
std::string unique_name(const char *what) {
  static std::atomic<int> n{0};
  return std::string(what) + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// Each test gets its own init and uninit of the library. When the assertion in SetUp fails, gtest
// skips the test body but still runs TearDown.
class Socket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override { kivo_uninit(); }
};

TEST_F(Socket, HandlesCarryTheirTypeAndOwnTheDescriptor) {
  struct Case {
    kivo_handle_t (*create)();
    uint32_t type;
  } cases[] = {{kivo_socket_create_tcp, KIVO_SOCKET_TYPE_IPV4},
               {kivo_socket_create_tcp_ipv6, KIVO_SOCKET_TYPE_IPV6},
               {kivo_socket_create_tcp_local, KIVO_SOCKET_TYPE_LOCAL},
               {kivo_socket_create_udp, KIVO_SOCKET_TYPE_IPV4},
               {kivo_socket_create_udp_ipv6, KIVO_SOCKET_TYPE_IPV6}};
  for (auto &c : cases) {
    kivo_handle_t h = c.create();
    ASSERT_NE(h, KIVO_INVALID_HANDLE);
    // A handle points at memory that begins with the common header, which is what makes this cast
    // possible.
    auto *hdr = static_cast<kivo_handle_header_t *>(h);
    EXPECT_EQ(hdr->cb, 12);
    EXPECT_EQ(hdr->handle_type, KIVO_HANDLE_TYPE_SOCKET);
    EXPECT_EQ(kivo_socket_type(h), c.type);
    // The type decides all three predicates, so exactly one of them is true for each row of the
    // table.
    EXPECT_EQ(kivo_socket_is_ipv4(h), c.type == KIVO_SOCKET_TYPE_IPV4);
    EXPECT_EQ(kivo_socket_is_ipv6(h), c.type == KIVO_SOCKET_TYPE_IPV6);
    EXPECT_EQ(kivo_socket_is_local(h), c.type == KIVO_SOCKET_TYPE_LOCAL);
    // The descriptor number is saved now because the handle cannot be asked for it after the
    // close. Nothing opens another descriptor before the last check, so the number is not reused
    // in between.
    int fd = kivo_socket_get_fd(h);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    kivo_close_handle(h);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed with the handle";
  }
  // Another family gives type 0, which every typed operation refuses.
  Handle other(kivo_socket_create(AF_NETLINK, SOCK_DGRAM, 0));
  ASSERT_NE(other.h, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_socket_type(other), 0u);
  EXPECT_EQ(kivo_socket_bind(other, kLoopback, 0), -1);
  EXPECT_EQ(kivo_socket_bind_local(other, "x"), -1);
  EXPECT_EQ(kivo_socket_accept(other, nullptr, nullptr, 0), KIVO_INVALID_HANDLE);
  // 12345 is no address family, so the system refuses the socket and no handle may come back.
  EXPECT_EQ(kivo_socket_create(12345, SOCK_STREAM, 0), KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_socket_shutdown(KIVO_INVALID_HANDLE), -1);
  kivo_socket_destroy(KIVO_INVALID_HANDLE);
}

TEST_F(Socket, AllocationFailuresLeaveNothingBehind) {
  int saved = kivo_log_level;
  // The failure messages are looked for in the output, so the level goes up to debug before the
  // capture starts. The old level is put back before the text is examined.
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  uint16_t port;
  Handle server(tcp_listener(&port));
  Handle client(kivo_socket_create_tcp());
  // The connection has to be complete and queued before the failing accept, so that the accept has
  // something it could wrongly take.
  ASSERT_EQ(kivo_socket_connect(client, kLoopback, port), 0);
  kivo_test::CaptureStdout out;
  // Makes the next allocation fail. It is armed again before the accept, since the first failure
  // has used it up, and 0 below switches it off.
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_socket_create_tcp(), KIVO_INVALID_HANDLE);
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_socket_accept(server, nullptr, nullptr, 5000), KIVO_INVALID_HANDLE);
  kivo_testing_fail_alloc_nth(0);
  std::string text = out.finish();
  kivo_log_level_set(saved);
  EXPECT_NE(text.find("RVON(p,KIVO_INVALID_HANDLE) failed"), std::string::npos) << text;
  EXPECT_NE(text.find("RVON(new_sock,KIVO_INVALID_HANDLE) failed"), std::string::npos) << text;
  // The connection is still queued for the next accept.
  Handle conn(kivo_socket_accept(server, nullptr, nullptr, 5000));
  EXPECT_NE(conn.h, KIVO_INVALID_HANDLE);
}

// An IPv4 socket is given to an IPv6 and to a local operation. Both must return their failure
// value and log the check that stopped them.
TEST_F(Socket, TypeChecksLogTheirExpression) {
  int saved = kivo_log_level;
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  Handle tcp(kivo_socket_create_tcp());
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_socket_bind_ipv6(tcp, KIVO_IN6ADDR_LOOPBACK, 0), -1);
  EXPECT_EQ(kivo_socket_accept_local(tcp, nullptr, 0, 0), KIVO_INVALID_HANDLE);
  std::string text = out.finish();
  kivo_log_level_set(saved);
  // The expected text is the checked expression as spelled in the library, followed by the value
  // returned. Renaming p or sock_type there changes the log and breaks this test.
  EXPECT_NE(text.find("RVOF(KIVO_SOCKET_TYPE_IPV6 == p->sock_type,-1) failed"), std::string::npos)
      << text;
  EXPECT_NE(text.find("RVOF(KIVO_SOCKET_TYPE_LOCAL == p->sock_type,KIVO_INVALID_HANDLE) failed"),
            std::string::npos)
      << text;
}

TEST_F(Socket, TcpLoopbackRoundTripAndEndOfStream) {
  uint16_t port;
  Handle server(tcp_listener(&port));
  ASSERT_NE(server.h, KIVO_INVALID_HANDLE);
  Handle client(kivo_socket_create_tcp());
  ASSERT_EQ(kivo_socket_connect(client, kLoopback, port), 0);
  EXPECT_TRUE(kivo_socket_is_connected(client));
  // The client was never bound by the test; connecting to a loopback address gave it this local
  // address.
  EXPECT_EQ(kivo_socket_get_sock_addr(client), kLoopback);
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
  Handle conn(kivo_socket_accept(server, &peer_addr, &peer_port, 5000));
  ASSERT_NE(conn.h, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_socket_type(conn), KIVO_SOCKET_TYPE_IPV4);
  EXPECT_EQ(peer_addr, kLoopback);
  // The port that accept reports for the peer is the client's own local port, both in network byte
  // order.
  EXPECT_EQ(peer_port, bound_port(client));

  uint8_t buf[64];
  EXPECT_EQ(kivo_socket_recv(conn, buf, sizeof(buf), 0), 0) << "time-out 0 waits briefly";
  // A wait returns 0 when the time runs out and a positive value once data can be read, as the
  // same call shows after the send.
  EXPECT_EQ(kivo_socket_wait_for_recv(conn, 10), 0);
  ASSERT_EQ(kivo_socket_send(client, "hello", 5), 5);
  EXPECT_GT(kivo_socket_wait_for_recv(conn, 5000), 0);
  ASSERT_EQ(kivo_socket_recv(conn, buf, sizeof(buf), 5000), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "hello");
  EXPECT_EQ(kivo_socket_send(client, "x", -1), -1);

  // Shutdown ends the stream but leaves the handle open. The receiver must see -1 for this,
  // because 0 already means that the time ran out.
  kivo_socket_shutdown(client);
  EXPECT_EQ(kivo_socket_recv(conn, buf, sizeof(buf), 5000), -1) << "end of stream is -1";
  EXPECT_FALSE(kivo_socket_is_connected(conn));
  // A vanished peer is an error, never SIGPIPE.
  kivo_close_handle(client.h);
  // The handle was closed by hand, so the field is reset to keep the destructor from closing it a
  // second time.
  client.h = KIVO_INVALID_HANDLE;
  int r = 0;
  // The first send can still succeed, because the kernel learns that the peer is gone only from
  // the answer to it. The loop repeats until a send fails and stops there, so errno below belongs
  // to that send.
  for (int i = 0; i < 100 && r >= 0; ++i) r = kivo_socket_send(conn, "ping", 4);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(Socket, ConnectRestoresTheBlockingModeAndReportsRefusal) {
  uint16_t port;
  Handle server(tcp_listener(&port));
  // A timed connect has to return with the descriptor's flags as it found them. Both starting
  // modes are tried, since code that simply switched to blocking at the end would pass with the
  // first alone.
  for (bool nonblock : {false, true}) {
    Handle c(kivo_socket_create_tcp());
    ASSERT_EQ(kivo_socket_set_nonblock(c, nonblock), 0);
    int before = fcntl(c.fd(), F_GETFL);
    EXPECT_EQ(kivo_socket_connect_with_timeout(c, kLoopback, port, 5000), 0);
    EXPECT_EQ(fcntl(c.fd(), F_GETFL), before);
    int v = 0;
    socklen_t len = sizeof(v);
    // These values fix how soon a silent peer is noticed: after 30 idle seconds a probe goes out,
    // then one every 3 seconds, and 3 unanswered probes end the connection, about 30 + 3 * 3 = 39
    // seconds in all.
    getsockopt(c.fd(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(v, 30);
    getsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(v, 3);
    getsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
    EXPECT_EQ(v, 3);
  }
  // A port nobody listens on: bound but not listening.
  Handle idle(kivo_socket_create_tcp());
  // Holding the port with a bound socket keeps other programs from listening on it, so the refusal
  // is certain as long as idle stays open.
  ASSERT_EQ(kivo_socket_bind(idle, kLoopback, 0), 0);
  Handle c(kivo_socket_create_tcp());
  int before = fcntl(c.fd(), F_GETFL);
  EXPECT_EQ(kivo_socket_connect_with_timeout(c, kLoopback, bound_port(idle), 5000), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  // The flags have to be restored on the failure path too, not only after a successful connect.
  EXPECT_EQ(fcntl(c.fd(), F_GETFL), before);
}

// The kernel reports a listener's backlog as its send queue.
TEST_F(Socket, ListenBacklogIsCappedAt128) {
  if (access("/usr/bin/ss", X_OK) != 0) GTEST_SKIP() << "ss (iproute2) is not installed";
  uint16_t port;
  // Asks for far more than the cap, so a backlog passed on unchanged would not show up as 128.
  Handle server(tcp_listener(&port, 1000));
  ASSERT_NE(server.h, KIVO_INVALID_HANDLE);
  std::string filter = "sport = :" + std::to_string(ntohs(port));
  // The options select listening TCP sockets, with numeric ports and no header line. Together with
  // the port filter this makes the first line of output the one for this server.
  auto r = kivo_test::run_program({"/usr/bin/ss", "-ltnH", filter});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // State Recv-Q Send-Q Local Peer
  char state[32];
  int recvq = -1, sendq = -1;
  // The width of 31 leaves room for the terminator in state. All three fields must be read, or the
  // queue values would still be the -1 they started with.
  ASSERT_EQ(sscanf(r.output.c_str(), "%31s %d %d", state, &recvq, &sendq), 3) << r.output;
  EXPECT_EQ(sendq, 128) << r.output;
}

// Connect time-outs against a listener whose queue is full: the next
// connect cannot complete and must end in -2 after the time-out.
TEST_F(Socket, ConnectTimesOutAgainstAFullBacklog) {
  uint16_t port;
  // Even with a backlog of 0 Linux queues a connection, so the first connect can succeed. The loop
  // therefore does not count on a fixed number and goes on until a connect reports -2, with 16 as
  // its limit.
  Handle server(tcp_listener(&port, 0));
  ASSERT_NE(server.h, KIVO_INVALID_HANDLE);
  std::vector<kivo_handle_t> clients;
  int r = 0;
  for (int i = 0; i < 16 && r != -2; ++i) {
    kivo_handle_t c = kivo_socket_create_tcp();
    clients.push_back(c);
    r = kivo_socket_connect_with_timeout(c, kLoopback, port, 300);
  }
  EXPECT_EQ(r, -2);
  for (auto c : clients) kivo_close_handle(c);

  std::string name = unique_name("full");
  Handle local(kivo_socket_create_tcp_local());
  ASSERT_EQ(kivo_socket_bind_local(local, name.c_str()), 0);
  ASSERT_EQ(kivo_socket_listen(local, 0), 0);
  clients.clear();
  r = 0;
  for (int i = 0; i < 16 && r != -2; ++i) {
    kivo_handle_t c = kivo_socket_create_tcp_local();
    clients.push_back(c);
    int before = fcntl(kivo_socket_get_fd(c), F_GETFL);
    // A full local queue shows itself differently from a full TCP one: a non-blocking connect
    // fails at once with EAGAIN instead of staying in progress. The library has to turn this into
    // a wait that ends in -2, hence the check that -1 does not appear.
    r = kivo_socket_connect_local_with_timeout(c, name.c_str(), 200);
    EXPECT_NE(r, -1);
    EXPECT_EQ(fcntl(kivo_socket_get_fd(c), F_GETFL), before);
  }
  EXPECT_EQ(r, -2) << "a full local queue is a time-out, not a connection";
  // Room in the queue lets a waiting connect through.
  kivo_handle_t last = clients.back();
  // The accept comes 100 ms after the thread starts, well inside the 10000 ms of the connect, so
  // the connect meets a full queue first and must notice when a place becomes free. The thread
  // uses local by reference and is joined before local goes out of scope.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kivo_close_handle(kivo_socket_accept_local(local, nullptr, 0, 5000));
  });
  EXPECT_EQ(kivo_socket_connect_local_with_timeout(last, name.c_str(), 10000), 0);
  drain.join();
  for (auto c : clients) kivo_close_handle(c);
}

TEST_F(Socket, Ipv6LoopbackAndTheExportedAddresses) {
  static const uint8_t any[16] = {0};
  EXPECT_EQ(memcmp(KIVO_IN6ADDR_ANY, any, 16), 0);
  // Compared with the C library's own constant, so the exported bytes are checked against an
  // independent source.
  EXPECT_EQ(memcmp(KIVO_IN6ADDR_LOOPBACK, &in6addr_loopback, 16), 0);
  Handle server(kivo_socket_create_tcp_ipv6());
  // A machine without IPv6 loopback cannot bind here. That says nothing about the library, so the
  // test is skipped, not failed.
  if (kivo_socket_bind_ipv6(server, KIVO_IN6ADDR_LOOPBACK, 0) != 0) GTEST_SKIP() << "no ::1 here";
  ASSERT_EQ(kivo_socket_listen(server, 4), 0);
  Handle client(kivo_socket_create_tcp_ipv6());
  ASSERT_EQ(kivo_socket_connect_ipv6(client, KIVO_IN6ADDR_LOOPBACK, bound_port(server)), 0);
  uint8_t addr[16] = {0};
  uint16_t port = 0;
  Handle conn(kivo_socket_accept_ipv6(server, addr, &port, 5000));
  ASSERT_NE(conn.h, KIVO_INVALID_HANDLE);
  EXPECT_EQ(memcmp(addr, KIVO_IN6ADDR_LOOPBACK, 16), 0);
  EXPECT_EQ(port, bound_port(client));
  EXPECT_EQ(kivo_socket_get_sock_addr(client), 0u) << "no IPv4 address on an IPv6 socket";
}

TEST_F(Socket, ConnectByNameSkipsOtherFamiliesAndPublishesThePendingHandle) {
  uint16_t port;
  Handle server(tcp_listener(&port));
  // The service is decimal text in host order, while port is in network order.
  std::string service = std::to_string(ntohs(port));
  // "localhost" may resolve to ::1 first; the IPv4 socket takes only IPv4.
  Handle c(kivo_socket_create_tcp());
  EXPECT_EQ(kivo_socket_connect_ex(c, "localhost", service.c_str(), nullptr, 5000), 0);
  Handle c6(kivo_socket_create_tcp_ipv6());
  // The name has only an IPv4 address, which an IPv6 socket cannot use. With no address left to
  // try, the call must fail and say why in errno.
  EXPECT_EQ(kivo_socket_connect_ex(c6, "127.0.0.1", service.c_str(), nullptr, 5000), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  Handle bad(kivo_socket_create_tcp());
  // The top-level name "invalid" is reserved and never assigned to real hosts, so the lookup has
  // nothing to find.
  EXPECT_EQ(kivo_socket_connect_ex(bad, "no-such-host.invalid", "1", nullptr, 5000), -1);

  // The slot starts with a value that is neither a real handle nor the invalid one. Finding it
  // invalid afterwards proves that the call wrote to it and cleared it before returning.
  kivo_handle_t pending = reinterpret_cast<kivo_handle_t>(1);
  Handle made(kivo_socket_create_tcp_connection("127.0.0.1", service.c_str(), nullptr, &pending));
  ASSERT_NE(made.h, KIVO_INVALID_HANDLE);
  EXPECT_EQ(pending, KIVO_INVALID_HANDLE);
  EXPECT_TRUE(kivo_socket_is_connected(made));
  // The slot is optional: null is passed here, and the call must still fail in the normal way.
  EXPECT_EQ(kivo_socket_create_tcp_connection_with_timeout("no-such-host.invalid", "1", nullptr,
                                                           nullptr, 100),
            KIVO_INVALID_HANDLE);
}

// While a connect by name waits, another thread sees its socket in the slot.
TEST_F(Socket, PendingSlotHoldsTheSocketDuringTheConnect) {
  uint16_t port;
  // The queue is filled first, as in the time-out test, so that the connect by name stays waiting
  // long enough to be observed.
  Handle server(tcp_listener(&port, 0));
  std::vector<kivo_handle_t> fillers;
  int r = 0;
  for (int i = 0; i < 16 && r != -2; ++i) {
    fillers.push_back(kivo_socket_create_tcp());
    r = kivo_socket_connect_with_timeout(fillers.back(), kLoopback, port, 300);
  }
  ASSERT_EQ(r, -2) << "could not fill the backlog";
  std::string service = std::to_string(ntohs(port));
  kivo_handle_t pending = KIVO_INVALID_HANDLE;
  // Starts different from the invalid handle, so the check after the join shows that the call
  // really returned a failure.
  kivo_handle_t result = reinterpret_cast<kivo_handle_t>(1);
  std::thread t([&] {
    result = kivo_socket_create_tcp_connection_with_timeout("127.0.0.1", service.c_str(), nullptr,
                                                            &pending, 1000);
  });
  bool seen = false;
  // Looks about once per millisecond for up to 5000 rounds, which outlasts the connect's 1000 ms.
  // The slot is written by the other thread while this one reads it, hence the atomic load.
  for (int i = 0; i < 5000 && !seen; ++i) {
    seen = __atomic_load_n(&pending, __ATOMIC_SEQ_CST) != KIVO_INVALID_HANDLE;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After the join no other thread writes result or pending, so both can be read plainly. The slot
  // must be empty again, or a reader could pick up a handle that is no longer in use.
  t.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(result, KIVO_INVALID_HANDLE);
  EXPECT_EQ(pending, KIVO_INVALID_HANDLE);
  for (auto c : fillers) kivo_close_handle(c);
}

// A managed thread that is asked to stop makes no new connection.
struct StopCtx {
  std::string service;
  std::atomic<bool> ready{false};
  bool before = false;
  bool after_stop = false;
};

// The managed thread calls this function repeatedly, so a pass after the first finds ready set and
// returns at once. The first pass connects, reports ready, waits for the stop request and tries
// again.
void *connect_until_stopped(void *arg, void *) {
  auto *c = static_cast<StopCtx *>(arg);
  if (c->ready) return nullptr;  // one pass does the work
  kivo_handle_t h =
      kivo_socket_create_tcp_connection("127.0.0.1", c->service.c_str(), nullptr, nullptr);
  c->before = h != KIVO_INVALID_HANDLE;
  kivo_close_handle(h);
  c->ready = true;
  // If no stop request comes within 30 seconds, the second try is left out and after_stop stays
  // false, which fails the test.
  if (kivo_thread_wait_for_stop(30000)) {
    // The listener is still open and accepted a connection a moment ago, so a failure here comes
    // from the stop request and not from the server.
    h = kivo_socket_create_tcp_connection("127.0.0.1", c->service.c_str(), nullptr, nullptr);
    c->after_stop = h == KIVO_INVALID_HANDLE;
    kivo_close_handle(h);
  }
  return nullptr;
}

TEST_F(Socket, ConnectionByNameEndsWhenTheThreadIsAskedToStop) {
  uint16_t port;
  Handle server(tcp_listener(&port));
  StopCtx ctx;
  ctx.service = std::to_string(ntohs(port));
  kivo_handle_t t = kivo_thread_start(connect_until_stopped, &ctx, nullptr, 10, "stop_test");
  ASSERT_NE(t, KIVO_INVALID_HANDLE);
  // The stop is requested only after the first connection has been tried; an earlier request could
  // make that one fail as well. The wait is bounded at about 10 seconds.
  for (int i = 0; i < 10000 && !ctx.ready; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kivo_thread_stop(t);
  EXPECT_TRUE(ctx.before);
  EXPECT_TRUE(ctx.after_stop);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 ends the process, while a
// handler that returns only interrupts the wait.
void on_signal(int) {}

// A signal in the middle of a wait: the wait goes on with the time left.
TEST_F(Socket, WaitsContinueAfterASignal) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_signal;  // no SA_RESTART: poll sees EINTR
  sigaction(SIGUSR1, &sa, &old);
  uint16_t port;
  Handle server(tcp_listener(&port));
  // Taken in the thread that runs the test, so the signals reach the thread that waits and not one
  // of the helpers.
  pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  // One signal every 20 ms interrupts the accept about 15 times in the 300 ms before the client
  // connects.
  std::thread pester([&] {
    while (!stop) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kivo_handle_t c = kivo_socket_create_tcp();
    kivo_socket_connect(c, kLoopback, port);
    kivo_socket_send(c, "z", 1);
    // Keeps the connection open while the test makes its last, 100 ms receive. A close during that
    // time would turn the expected 0 into the -1 of an ended stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kivo_close_handle(c);
  });
  Handle conn(kivo_socket_accept(server, nullptr, nullptr, 10000));
  EXPECT_NE(conn.h, KIVO_INVALID_HANDLE) << "the accept must not end at the first signal";
  uint8_t b;
  EXPECT_EQ(kivo_socket_recv(conn, &b, 1, 10000), 1);
  // About five signals fall into these 100 ms. A wait that began again with the full time after
  // each of them would not end until the client closed.
  EXPECT_EQ(kivo_socket_recv(conn, &b, 1, 100), 0) << "an interrupted wait is still a time-out";
  // The sending thread must be finished before the old action is restored, because a late signal
  // could then end the process.
  stop = true;
  pester.join();
  client.join();
  sigaction(SIGUSR1, &old, nullptr);
}

// select() cannot watch descriptors from 1024 on; these waits must.
TEST_F(Socket, WaitsWorkOnDescriptorsAbove1024) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The test needs descriptor number 1500, so the hard limit has to lie above it. The soft limit
  // is then raised to the hard one, which needs no privilege.
  if (rl.rlim_max < 1600) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &raised);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Handle h(kivo_socket_create_tcp_local());
  int high = dup2(pair[0], 1500);
  ASSERT_EQ(high, 1500);
  close(pair[0]);
  // The descriptor the handle was created with is closed before the field is overwritten, since
  // afterwards fd() would name the new one. From then on the handle owns number 1500 and closes
  // it, while pair[1] stays with the test.
  close(h.fd());
  static_cast<kivo_socket_t *>(h.h)->handle = high;
  uint8_t buf[8];
  EXPECT_EQ(kivo_socket_recv(h, buf, sizeof(buf), 20), 0);
  ASSERT_EQ(write(pair[1], "abc", 3), 3);
  EXPECT_GT(kivo_socket_wait_for_recv(h, 5000), 0);
  EXPECT_EQ(kivo_socket_recv(h, buf, sizeof(buf), 5000), 3);
  close(pair[1]);
}

TEST_F(Socket, UdpDatagramsCarryTheirSender) {
  Handle rx(kivo_socket_create_udp());
  ASSERT_EQ(kivo_socket_bind(rx, kLoopback, 0), 0);
  Handle tx(kivo_socket_create_udp());
  // The sender is bound as well, so that its port is known and can be compared with the one
  // recvfrom reports.
  ASSERT_EQ(kivo_socket_bind(tx, kLoopback, 0), 0);
  char buf[32];
  uint32_t addr = 0;
  uint16_t port = 0;
  EXPECT_EQ(kivo_socket_recvfrom(rx, buf, sizeof(buf), &addr, &port, 0), 0) << "0 only polls";
  ASSERT_EQ(kivo_socket_sendto(tx, "dgram", 5, kLoopback, bound_port(rx)), 5);
  ASSERT_EQ(kivo_socket_recvfrom(rx, buf, sizeof(buf), &addr, &port, 5000), 5);
  EXPECT_EQ(addr, kLoopback);
  EXPECT_EQ(port, bound_port(tx));
  // A datagram without an IPv4 sender counts as none and is dropped.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  Handle local(kivo_socket_create_udp());
  close(local.fd());
  // Puts one end of a local datagram pair behind a UDP handle. Its peer has no IPv4 address, which
  // gives a datagram whose sender cannot be reported.
  static_cast<kivo_socket_t *>(local.h)->handle = pair[0];
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(kivo_socket_recvfrom(local, buf, sizeof(buf), &addr, &port, 5000), 0);
  // A second look finds nothing, so the datagram was taken off the queue and not merely passed
  // over.
  EXPECT_EQ(kivo_socket_recvfrom(local, buf, sizeof(buf), &addr, &port, 0), 0);
  close(pair[1]);
  // Loopback's netmask is 255.0.0.0 in the start-up snapshot.
  uint32_t bcast = 0;
  EXPECT_TRUE(kivo_socket_get_broadcast_addr(rx, &bcast));
  EXPECT_EQ(bcast, inet_addr("127.255.255.255"));
  EXPECT_TRUE(kivo_socket_is_this_site_addr(kLoopback));
  EXPECT_FALSE(kivo_socket_is_this_site_addr(inet_addr("192.0.2.77")));
  EXPECT_FALSE(kivo_socket_get_broadcast_addr(KIVO_INVALID_HANDLE, &bcast));
  EXPECT_EQ(kivo_socket_get_if_addr("lo"), kLoopback);
  EXPECT_EQ(kivo_socket_get_if_addr("no_such_if0"), 0u);
  // At 23 characters this is longer than Linux allows for an interface name, which is at most 15
  // and a terminator. It must count as unknown, even though it begins with a real name.
  EXPECT_EQ(kivo_socket_get_if_addr("lo_and_a_very_long_name"), 0u);
}

TEST_F(Socket, AbstractNamesHaveTheFixedForm) {
  Handle h(kivo_socket_create_tcp_local());
  ASSERT_EQ(kivo_socket_bind_local(h, "a"), 0);
  sockaddr_un sa{};
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(h.fd(), reinterpret_cast<sockaddr *>(&sa), &len), 0);
  // 2 bytes of family, the leading zero byte and the 12 characters of "/kivo/sock/a". The exact
  // length matters because each byte it covers is part of an abstract name; trailing zeros would
  // make it a different name.
  EXPECT_EQ(len, 15u);
  EXPECT_EQ(sa.sun_path[0], '\0');
  EXPECT_EQ(std::string(sa.sun_path + 1, 12), "/kivo/sock/a");
  // A name too long for the address is refused, not cut to another name.
  Handle l(kivo_socket_create_tcp_local());
  // With the 11 characters of the prefix this needs 131 bytes, but only 107 follow the leading
  // zero in sun_path. Connect has to refuse it as bind does, or a cut name could reach another
  // service.
  std::string longname(120, 'n');
  EXPECT_EQ(kivo_socket_bind_local(l, longname.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(kivo_socket_connect_local_with_timeout(l, longname.c_str(), 10), -1);
  EXPECT_EQ(kivo_socket_bind_local(l, nullptr), -1);
}

TEST_F(Socket, FileNamesLiveInTheSharedDirectory) {
  // This test uses the real shared directory, where other programs may have sockets, so the name
  // must be unique and the test removes the file itself.
  std::string name = unique_name("file");
  std::string path = "/tmp/kivo/" + name + ".sock";
  Handle h(kivo_socket_create_tcp_local());
  ASSERT_EQ(kivo_socket_bind_local_not_abstract(h, name.c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  unlink(path.c_str());
}

// Local sockets as files, in a directory of the test's own.
class LocalFiles : public Socket {
 protected:
  void SetUp() override {
    Socket::SetUp();
    kivo::internal::set_local_socket_dir(dir_.file("kivo").c_str());
  }
  void TearDown() override {
    kivo::internal::set_local_socket_dir(nullptr);
    Socket::TearDown();
  }
  std::string sock(const std::string &name) { return dir_.file("kivo/" + name + ".sock"); }
  kivo_test::TempDir dir_;
};

TEST_F(LocalFiles, BindCreatesAStickyDirectoryAndAWorldWritableSocket) {
  // With this mask a socket created with mode 0666 would end up as 0600, so the modes checked
  // below must have been set explicitly.
  mode_t old_mask = umask(077);
  Handle h(kivo_socket_create_tcp_local());
  EXPECT_EQ(kivo_socket_bind_local_not_abstract(h, "a"), 0);
  // umask returns the mask it replaces, so one call both restores the old mask and shows whether
  // the bind changed it.
  EXPECT_EQ(umask(old_mask), 077) << "the process umask is left alone";
  struct stat st;
  ASSERT_EQ(stat(dir_.file("kivo").c_str(), &st), 0);
  // Everyone may create sockets here, and the sticky bit keeps ordinary users from removing or
  // renaming entries that belong to others.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(lstat(sock("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(kivo_socket_listen(h, 4), 0);
  Handle c(kivo_socket_create_tcp_local());
  EXPECT_EQ(kivo_socket_connect_local_not_abstract(c, "a", 5000), 0);
}

TEST_F(LocalFiles, AStaleEntryOfAnyKindButADirectoryIsReplaced) {
  {
    // The inner scope closes this socket before the name is bound again, so what the second bind
    // meets is a leftover and not a socket in use.
    Handle old(kivo_socket_create_tcp_local());
    ASSERT_EQ(kivo_socket_bind_local_not_abstract(old, "stale"), 0);
  }
  Handle again(kivo_socket_create_tcp_local());
  EXPECT_EQ(kivo_socket_bind_local_not_abstract(again, "stale"), 0);

  // A regular file left behind no longer blocks the service.
  kivo_test::write_file(sock("file"), "stale");
  Handle f(kivo_socket_create_tcp_local());
  EXPECT_EQ(kivo_socket_bind_local_not_abstract(f, "file"), 0);
  struct stat st;
  ASSERT_EQ(lstat(sock("file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // A link is removed itself; what it names is not touched.
  std::string target = dir_.file("target");
  kivo_test::write_file(target, "t");
  // The target gets a mode unlike the 0666 of a socket, so a mode change that followed the link
  // would be seen below. Its content is checked for the same reason.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), sock("link").c_str()), 0);
  Handle l(kivo_socket_create_tcp_local());
  EXPECT_EQ(kivo_socket_bind_local_not_abstract(l, "link"), 0);
  // lstat looks at the entry itself. stat would follow a link and could not show that the link has
  // gone.
  ASSERT_EQ(lstat(sock("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(kivo_test::read_file(target), "t");

  // A directory is kept and the bind fails on it.
  ASSERT_EQ(mkdir(sock("dir").c_str(), 0700), 0);
  Handle d(kivo_socket_create_tcp_local());
  EXPECT_LT(kivo_socket_bind_local_not_abstract(d, "dir"), 0);
  ASSERT_EQ(lstat(sock("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(LocalFiles, ALinkInPlaceOfTheSharedDirectoryIsRefused) {
  std::string elsewhere = dir_.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  // The link is in place before the first bind, exactly where the library would create its
  // directory.
  ASSERT_EQ(symlink(elsewhere.c_str(), dir_.file("kivo").c_str()), 0);
  Handle h(kivo_socket_create_tcp_local());
  EXPECT_LT(kivo_socket_bind_local_not_abstract(h, "a"), 0);
  struct stat st;
  EXPECT_NE(lstat((elsewhere + "/a.sock").c_str(), &st), 0) << "a socket went through the link";
  ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
  // The mode would be 01777 if the library had followed the link and prepared the directory behind
  // it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(LocalFiles, ADirectoryOfAnotherUserIsUsedOnlyWhenSticky) {
  if (!kivo_test::can_become_other_user())
    GTEST_SKIP() << "planting a directory as another user needs root";
  // Lets the other user create an entry in the temporary directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  std::string shared = dir_.file("kivo");
  // The mode is set with chmod after mkdir because the umask can take bits away from the mode
  // given to mkdir. At 0777 without the sticky bit, any user could replace a socket made there.
  ASSERT_TRUE(kivo_test::as_other_user(
      [&] { return mkdir(shared.c_str(), 0700) == 0 && chmod(shared.c_str(), 0777) == 0; }));
  Handle h(kivo_socket_create_tcp_local());
  EXPECT_LT(kivo_socket_bind_local_not_abstract(h, "a"), 0);
  struct stat st;
  EXPECT_NE(lstat(sock("a").c_str(), &st), 0) << "a socket was made in a foreign directory";

  // Only the sticky bit changes between the two attempts; the owner stays the same. This shows
  // that the bit, and not the ownership, decides the refusal.
  ASSERT_TRUE(kivo_test::as_other_user([&] { return chmod(shared.c_str(), 01777) == 0; }));
  Handle again(kivo_socket_create_tcp_local());
  EXPECT_EQ(kivo_socket_bind_local_not_abstract(again, "a"), 0);
  ASSERT_EQ(lstat(sock("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Another user swaps the socket just bound for a link to a private file of
// ours, in the gap before its mode is set.
std::string g_private_file;

// Runs as the library's hook and receives the path of the socket just bound. The private file's
// name comes from a global because the hook is a plain function with no other argument. The
// directory is the path up to its last slash: "/x/kivo/a.sock" gives "/x/kivo".
void swap_socket_for_link(const char *path) {
  // The sticky bit the library keeps on the directory would stop the swap
  // by itself; it is taken away here to show that the mode change alone
  // never goes through a link.
  std::string dir(path, strrchr(path, '/') - path);
  EXPECT_EQ(chmod(dir.c_str(), 0777), 0);
  EXPECT_TRUE(kivo_test::as_other_user(
      [&] { return unlink(path) == 0 && symlink(g_private_file.c_str(), path) == 0; }));
}

TEST_F(LocalFiles, TheModeIsNeverSetThroughALinkSwappedForTheSocket) {
  if (!kivo_test::can_become_other_user())
    GTEST_SKIP() << "swapping the socket as another user needs root";
  // The other user must be able to pass through the temporary directory to reach the socket, but
  // needs no right to write in it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  g_private_file = dir_.file("private");
  kivo_test::write_file(g_private_file, "secret");
  ASSERT_EQ(chmod(g_private_file.c_str(), 0600), 0);
  // g_private_file is set before the hook, which reads it during the bind. The hook is removed
  // right after the bind so that later binds run without the swap.
  kivo::internal::testing_set_before_set_mode_hook(swap_socket_for_link);
  Handle h(kivo_socket_create_tcp_local());
  // The entry is no longer the socket that was bound, so the bind must report a failure besides
  // leaving the private file alone.
  EXPECT_LT(kivo_socket_bind_local_not_abstract(h, "a"), 0);
  kivo::internal::testing_set_before_set_mode_hook(nullptr);
  struct stat st;
  ASSERT_EQ(stat(g_private_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode went through the link";
  EXPECT_EQ(kivo_test::read_file(g_private_file), "secret");
}

TEST_F(LocalFiles, AcceptReportsThePeersBoundName) {
  Handle server(kivo_socket_create_tcp_local());
  std::string sname = unique_name("srv");
  ASSERT_EQ(kivo_socket_bind_local(server, sname.c_str()), 0);
  ASSERT_EQ(kivo_socket_listen(server, 8), 0);
  struct Case {
    int form;  // 0 abstract, 1 file, 2 unbound
    const char *expect;
  } cases[] = {{0, "peer"}, {1, "peer"}, {2, "unchanged"}};
  // Client and connection are closed at the end of each round, which frees the name "peer" for the
  // next one.
  for (auto &c : cases) {
    Handle client(kivo_socket_create_tcp_local());
    if (c.form == 0) ASSERT_EQ(kivo_socket_bind_local(client, "peer"), 0);
    if (c.form == 1) ASSERT_EQ(kivo_socket_bind_local_not_abstract(client, "peer"), 0);
    // A connect completes as soon as the listener has queued it, so one thread can connect first
    // and accept afterwards.
    ASSERT_EQ(kivo_socket_connect_local(client, sname.c_str()), 0);
    // The buffer is filled in advance so that an unbound client shows whether accept leaves it
    // alone. For the bound forms the prefix, or the directory and the ".sock" ending, is stripped
    // and both yield "peer".
    char name[32] = "unchanged";
    Handle conn(kivo_socket_accept_local(server, name, sizeof(name), 5000));
    ASSERT_NE(conn.h, KIVO_INVALID_HANDLE);
    EXPECT_STREQ(name, c.expect) << "form " << c.form;
  }
  // Truncated to the buffer and terminated.
  Handle client(kivo_socket_create_tcp_local());
  ASSERT_EQ(kivo_socket_bind_local(client, "longpeername"), 0);
  ASSERT_EQ(kivo_socket_connect_local(client, sname.c_str()), 0);
  // Five bytes hold four characters and the terminator, so "longpeername" becomes "long".
  char small[5] = "xxxx";
  Handle conn(kivo_socket_accept_local(server, small, sizeof(small), 5000));
  EXPECT_STREQ(small, "long");
}

TEST(SocketPeerName, IsReadByTheReturnedLengthOnly) {
  // A peer path that fills all 108 bytes has no terminator; the bytes after
  // it must not be read.
  struct {
    sockaddr_un sa;
    char after[8];
  } buf;
  // The filler makes reading too far visible: a name that ran past the path would pick up letters
  // Z.
  memset(&buf, 'Z', sizeof(buf));
  buf.sa.sun_family = AF_UNIX;
  buf.sa.sun_path[0] = '\0';
  // The prefix has 11 characters, so 107 - 11 = 96 letters q fill the path completely behind its
  // leading zero byte.
  std::string text = "/kivo/sock/" + std::string(107 - 11, 'q');
  memcpy(buf.sa.sun_path + 1, text.data(), text.size());
  char name[200];
  ASSERT_TRUE(kivo::internal::local_peer_name(&buf.sa, sizeof(sockaddr_un), name, sizeof(name)));
  EXPECT_EQ(std::string(name), std::string(96, 'q'));
  // Shorter length: only the bytes it covers.
  ASSERT_TRUE(kivo::internal::local_peer_name(&buf.sa, 2 + 1 + 11 + 3, name, sizeof(name)));
  EXPECT_STREQ(name, "qqq");
  // A length of 2 covers the family alone, which is how an unbound peer appears. The next length,
  // 8, ends after "/kivo", so the prefix is incomplete and the name is not one of the library's.
  EXPECT_FALSE(kivo::internal::local_peer_name(&buf.sa, 2, name, sizeof(name)));
  EXPECT_FALSE(kivo::internal::local_peer_name(&buf.sa, 2 + 1 + 5, name, sizeof(name)));
}

TEST(SocketText, ByteOrderAndAddressText) {
  // The reversed bytes are what a little-endian host gives. The round trip below holds for either
  // byte order.
  EXPECT_EQ(kivo_htonll(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(kivo_ntohll(kivo_htonll(0x1122334455667788ull)), 0x1122334455667788ull);
  EXPECT_EQ(kivo_htonl(0x01020304u), htonl(0x01020304u));
  EXPECT_EQ(kivo_ntohs(kivo_htons(0xABCD)), 0xABCD);
  EXPECT_EQ(kivo_inet_addr("10.1.2.3"), inet_addr("10.1.2.3"));
  EXPECT_EQ(kivo_inet_addr(nullptr), INADDR_NONE);
  EXPECT_STREQ(kivo_inet_ntoa(inet_addr("192.168.0.254")), "192.168.0.254");
  uint8_t six[16];
  EXPECT_TRUE(kivo_inet6_addr("::1", six));
  EXPECT_EQ(memcmp(six, KIVO_IN6ADDR_LOOPBACK, 16), 0);
  // Besides refusing IPv4 text, the failed call must leave six unchanged, because the checks below
  // still expect ::1 in it.
  EXPECT_FALSE(kivo_inet6_addr("1.2.3.4", six));
  char text[64];
  EXPECT_STREQ(kivo_inet6_ntoa(six, text, sizeof(text)), "::1");
  // "::1" needs four bytes with its terminator, so a size of 2 must give null and not a shortened
  // text.
  EXPECT_EQ(kivo_inet6_ntoa(six, text, 2), nullptr);
  // This function selects the family by the version number, 4 or 6, while kivo_inet_pton below
  // takes the address size in bytes, 4 or 16.
  EXPECT_STREQ(kivo_inet_ntop(six, 6, text, sizeof(text)), "::1");
  uint32_t four = inet_addr("1.2.3.4");
  EXPECT_STREQ(kivo_inet_ntop(&four, 4, text, sizeof(text)), "1.2.3.4");
  // The size has to match the family of the text. A valid address with the other family's size, or
  // with a size that fits neither, gives -1.
  struct Case {
    const char *text;
    int size;
    int result;
  } cases[] = {{"1.2.3.4", 4, 0},  {"1.2.3.4", 8, -1}, {"1.2.3.4", 16, -1},
               {"fe80::1", 16, 0}, {"fe80::1", 4, -1}, {"nonsense", 4, -1}};
  for (auto &c : cases) {
    uint8_t buf[16];
    EXPECT_EQ(kivo_inet_pton(c.text, buf, c.size), c.result) << c.text << " " << c.size;
  }
}

TEST(SocketText, NtoaKeepsOneBufferPerThread) {
  // The pointer is kept, not copied, across all the calls of the other thread. If the threads
  // shared a buffer, the text behind it would change.
  const char *mine = kivo_inet_ntoa(inet_addr("1.1.1.1"));
  std::string theirs;
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) kivo_inet_ntoa(inet_addr("2.2.2.2"));
    // Copied into a string inside the thread, since its buffer need not outlive it.
    theirs = kivo_inet_ntoa(inet_addr("2.2.2.2"));
  });
  t.join();
  EXPECT_STREQ(mine, "1.1.1.1");
  EXPECT_EQ(theirs, "2.2.2.2");
}

// The packet as the wire carries it, worked out by hand for a 3-byte payload.
TEST(SocketRawUdp, PacketLayoutIsExact) {
  uint8_t packet[540];
  // The destination address and port come first and the source second, while the packet carries
  // the source first. The length is 20 bytes of IP header, 8 of UDP header and 3 of data.
  size_t n = kivo::internal::build_raw_udp(packet, inet_addr("10.0.0.2"), htons(5000),
                                           inet_addr("10.0.0.1"), htons(4000), "abc", 3);
  ASSERT_EQ(n, 31u);
  // The IP header words without the checksum add up to 0xd933, whose complement is 0x26cc. For
  // UDP, the pseudo-header gives 0x141f, the header 0x2333 and the data, padded with a zero byte,
  // 0xc462. Together that is 0xfbb4, whose complement is 0x044b.
  const uint8_t expect[31] = {0x45, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x26,
                              0xcc, 10,   0,    0,    1,    10,   0,    0,    2,    0x0f, 0xa0,
                              0x13, 0x88, 0x00, 0x0b, 0x04, 0x4b, 'a',  'b',  'c'};
  EXPECT_EQ(memcmp(packet, expect, sizeof(expect)), 0);
  // Both checksums verify: the sums over the header, and over pseudo-header
  // and datagram, are all ones.
  EXPECT_EQ(kivo_algorithm_inet_chksum(packet, 20), 0);
  // Data that makes the UDP sum come out as zero: zero means "no checksum"
  // to a receiver, so the same value is sent as all ones.
  uint8_t data[2] = {0, 0};
  // The first build, with zero data, yields the checksum of everything else, found at offset 20 +
  // 6 = 26. Using it as the data brings the sum to 0xffff: a sum of 0x1234 has the checksum
  // 0xedcb, and both add up to 0xffff. The complement is then 0, the case under test.
  kivo::internal::build_raw_udp(packet, 1, 2, 3, 4, data, 2);
  memcpy(data, packet + 26, 2);
  kivo::internal::build_raw_udp(packet, 1, 2, 3, 4, data, 2);
  EXPECT_EQ(packet[26], 0xFF);
  EXPECT_EQ(packet[27], 0xFF);
  // One byte more than the 512 of payload that fit in a 540-byte packet after 28 bytes of headers.
  EXPECT_EQ(kivo_socket_send_raw_udp(1, packet, 0, 0, 0, 0, packet, 513), -1);
}

TEST(SocketTraffic, LoggedOnlyWhenSwitchedOn) {
  for (bool on : {true, false}) {
    // The switch is an environment variable, so each round runs the helper program with its own
    // value instead of changing it in this process.
    auto r = kivo_test::run_helper("traffic", {}, {on ? "KIVO_LOG_SOCKET=1" : "KIVO_LOG_SOCKET=0"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Comparing with on checks both directions: the mark must be there when logging is on and
    // absent when it is off. The 4 in the last text is the length of "ping".
    EXPECT_EQ(r.output.find("[TX]") != std::string::npos, on) << r.output;
    EXPECT_EQ(r.output.find("[RX]") != std::string::npos, on) << r.output;
    EXPECT_EQ(r.output.find("] send return [4], errno = [") != std::string::npos, on) << r.output;
  }
}

}  // namespace

// Sends four bytes from one handle to the other so that both directions of traffic can be logged.
// The exit code tells the calling test which step failed: 3 for the library's start, 4 for the
// socket pair, 5 for the transfer.
KIVO_TEST_HELPER(traffic) {
  if (!kivo_init()) return 3;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 4;
  kivo_handle_t a = kivo_socket_create_tcp_local();
  kivo_handle_t b = kivo_socket_create_tcp_local();
  // Both original descriptors are closed before the fields are overwritten. After that the handles
  // own the two ends of the pair, and closing the handles closes them.
  close(kivo_socket_get_fd(a));
  close(kivo_socket_get_fd(b));
  static_cast<kivo_socket_t *>(a)->handle = pair[0];
  static_cast<kivo_socket_t *>(b)->handle = pair[1];
  uint8_t buf[8];
  // The receive is tried only if all four bytes were sent. They are then already waiting at the
  // other end, so the one-second limit matters only when something has gone wrong.
  int ok = kivo_socket_send(a, "ping", 4) == 4 && kivo_socket_recv(b, buf, 8, 1000) == 4;
  kivo_close_handle(a);
  kivo_close_handle(b);
  kivo_uninit();
  return ok ? 0 : 5;
}
