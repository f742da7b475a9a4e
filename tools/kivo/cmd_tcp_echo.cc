// kivo tcp-echo: a tiny echo server and client over the library's sockets,
// on IPv4, IPv6 or a local (abstract) name.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "command.h"
#include "kivo.h"
#include "kivo_socket.h"

namespace {

// Echoes bytes back to whoever connects, or plays the client and checks that as many bytes return
// as were sent. run picks the role and the address family; serve accepts peers and gives each to
// echo_peer, while client works through standard input in rounds of send and receive. Both sides
// send through send_all, and a connection is closed by the function that serves it, echo_peer or
// client. The library is started before the first socket and shut down after the last step.
const char kName[] = "tcp-echo";

// Port 0 is accepted, as it asks the system for a free port when listening. The range is tested
// before the cast, which would turn 65536 into 0.
bool parse_port(const char *s, uint16_t *port) {
  uint32_t v;
  if (!kivo_tool::parse_u32(s, &v) || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// A send may take only part of the data, so this goes on from where the last one stopped. The cap
// keeps the length within int32_t: 100000 bytes are offered as 65536 and then 34464 if the first
// is taken whole.
bool send_all(kivo_handle_t h, const uint8_t *p, size_t n) {
  while (n > 0) {
    int32_t chunk = n > 65536 ? 65536 : (int32_t)n;
    int32_t r = kivo_socket_send(h, p, chunk);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// Owns conn and closes it however the loop ends, be it a receive that brings nothing or a failed
// send.
void echo_peer(kivo_handle_t conn) {
  uint8_t buf[4096];
  for (;;) {
    int32_t n = kivo_socket_recv(conn, buf, sizeof(buf), KIVO_SOCKET_WAIT_FOREVER);
    if (n <= 0 || !send_all(conn, buf, (size_t)n)) break;
  }
  kivo_close_handle(conn);
}

// The bound port or "local NAME", for the line that tells clients where to go.
std::string where(kivo_handle_t h, const char *local_name) {
  if (local_name) return std::string("local ") + local_name;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // Asks the system rather than repeating the argument, so that with port 0 the line names the
  // port really chosen.
  getsockname(kivo_socket_get_fd(h), reinterpret_cast<sockaddr *>(&ss), &len);
  char text[64] = "";
  uint16_t port;
  if (ss.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    kivo_inet6_ntoa(reinterpret_cast<uint8_t *>(&a->sin6_addr), text, sizeof(text));
    port = a->sin6_port;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    snprintf(text, sizeof(text), "%s", kivo_inet_ntoa(a->sin_addr.s_addr));
    port = a->sin_port;
  }
  // Both branches leave port in network byte order. On a little-endian machine 8080 (0x1F90) reads
  // as 0x901F, or 36895, until it is converted here.
  return std::string(text) + " port " + std::to_string(kivo_ntohs(port));
}

int serve(const char *bind_addr, uint16_t port, const char *local_name, bool once) {
  uint8_t six[16];
  // IPv6 is tried first, and six is filled in only when v6 is true. A local name skips both
  // parsers, so bind_addr does not matter then.
  bool v6 = local_name == nullptr && kivo_inet6_addr(bind_addr, six);
  uint32_t four = 0;
  if (!local_name && !v6 && kivo_inet_pton(bind_addr, &four, 4) != 0)
    return kivo_tool::usage_error(kName, "--bind needs an IPv4 or IPv6 address");
  kivo_handle_t h = local_name ? kivo_socket_create_tcp_local()
                    : v6       ? kivo_socket_create_tcp_ipv6()
                               : kivo_socket_create_tcp();
  if (h == KIVO_INVALID_HANDLE) return kivo_tool::fail_errno(kName, "socket");
  int r;
  if (local_name) {
    r = kivo_socket_bind_local(h, local_name);
  } else {
    // Must come before the bind; it lets the server start again while old connections on the port
    // are still in TIME_WAIT.
    kivo_socket_setopt_reuse_addr(h, 1);
    r = v6 ? kivo_socket_bind_ipv6(h, six, kivo_htons(port))
           : kivo_socket_bind(h, four, kivo_htons(port));
  }
  if (r != 0 || kivo_socket_listen(h, 16) != 0) {
    // Saved first, because closing the handle may change errno.
    int err = errno;
    kivo_close_handle(h);
    std::string what = local_name ? std::string("local ") + local_name
                                  : std::string(bind_addr) + " port " + std::to_string(port);
    return kivo_tool::fail_errno(kName, what, err);
  }
  // Printed only after listen has succeeded, so a script that waits for this line can connect at
  // once.
  fprintf(kivo_tool::out(), "listening on %s\n", where(h, local_name).c_str());
  if (!kivo_tool::out_ok()) {
    kivo_close_handle(h);
    return 1;  // main reports the failed output
  }
  for (;;) {
    kivo_handle_t conn = local_name ? kivo_socket_accept_local(h, nullptr, 0, 1000)
                         : v6       ? kivo_socket_accept_ipv6(h, nullptr, nullptr, 1000)
                                    : kivo_socket_accept(h, nullptr, nullptr, 1000);
    // No connection within the time limit gives an invalid handle too, and the loop just waits
    // again.
    if (conn == KIVO_INVALID_HANDLE) continue;
    if (once) {
      // Served on this thread, because leaving serve ends the process and would cut off a detached
      // one.
      echo_peer(conn);
      break;
    }
    std::thread(echo_peer, conn).detach();
  }
  kivo_close_handle(h);
  return 0;
}

// Sends standard input and writes back what the server returns.
int client(kivo_handle_t h) {
  uint8_t out[4096], back[4096];
  int status = 0;
  for (;;) {
    ssize_t n = read(0, out, sizeof(out));
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = kivo_tool::fail_errno(kName, "standard input");
    if (n <= 0) break;
    if (!send_all(h, out, (size_t)n)) {
      status = kivo_tool::fail_errno(kName, "send");
      break;
    }
    // The echo may arrive in pieces: after 4096 bytes sent and 1448 received, the next call asks
    // for at most 2648. Waiting for the whole round before sending more keeps both sides from
    // blocking on full buffers.
    for (ssize_t got = 0; got < n;) {
      int32_t r = kivo_socket_recv(h, back, (uint32_t)(n - got), 10000);
      if (r <= 0) {
        status = kivo_tool::fail(kName, "server", r == 0 ? "no answer" : "connection closed");
        break;
      }
      fwrite(back, 1, (size_t)r, kivo_tool::out());
      got += r;
    }
    if (!kivo_tool::out_ok()) break;  // main reports the failed output
    // The break on a failed receive leaves only the inner loop, so status has to end the outer
    // one.
    if (status) break;
  }
  fflush(kivo_tool::out());
  kivo_close_handle(h);
  return status;
}

int run(int argc, char **argv) {
  const char *listen_port = nullptr, *bind_addr = "127.0.0.1", *local_name = nullptr;
  bool listen_mode = false, once = false;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--listen")) {
      listen_mode = true;
      if (const char *p = args.optional_value()) listen_port = p;
    } else if (args.is("--bind")) {
      if ((bind_addr = args.value()) == nullptr) return args.error();
    } else if (args.is("--local")) {
      if ((local_name = args.value()) == nullptr) return args.error();
    } else if (args.is("--once")) {
      once = true;
    } else {
      return args.error();
    }
  }
  const auto &ops = args.operands();
  if (ops.size() > 2) return kivo_tool::usage_error(kName, "too many arguments");
  int npos = static_cast<int>(ops.size());
  const char *positional[2] = {npos > 0 ? ops[0] : nullptr, npos > 1 ? ops[1] : nullptr};
  if (!kivo_init()) return kivo_tool::failure(kName, "library start-up failed");
  // From here on every path sets status instead of returning, so that kivo_uninit is reached.
  int status;
  if (listen_mode) {
    uint16_t port = 0;
    if (npos != 0) {
      status = kivo_tool::usage_error(kName, "--listen takes no host");
    } else if (local_name == nullptr &&
               (listen_port == nullptr || !parse_port(listen_port, &port))) {
      status = kivo_tool::usage_error(kName, "--listen needs a port number (0 picks a free one)");
    } else {
      status = serve(bind_addr, port, local_name, once);
    }
  } else if (local_name != nullptr) {
    kivo_handle_t h = npos ? KIVO_INVALID_HANDLE : kivo_socket_create_tcp_local();
    if (npos) {
      status = kivo_tool::usage_error(kName, "--local takes no host or port");
    } else if (h == KIVO_INVALID_HANDLE || kivo_socket_connect_local(h, local_name) != 0) {
      kivo_close_handle(h);
      status = kivo_tool::fail(kName, std::string("local ") + local_name, strerror(errno));
    } else {
      status = client(h);
    }
  } else {
    uint16_t port;
    // The count is tested first, since positional[1] is null with fewer than two operands. The
    // parsed number only validates the text; the connect call takes the port as text.
    if (npos != 2 || !parse_port(positional[1], &port)) {
      status = kivo_tool::usage_error(kName, "expected HOST PORT, --local NAME or --listen PORT");
    } else {
      // Cleared so that 0 after a failed connect means no system error was recorded, which selects
      // the general message below.
      errno = 0;
      kivo_handle_t h = kivo_socket_create_tcp_connection_with_timeout(positional[0], positional[1],
                                                                       nullptr, nullptr, 10000);
      int err = errno;
      std::string peer = std::string(positional[0]) + " port " + positional[1];
      status = h != KIVO_INVALID_HANDLE ? client(h)
               : err != 0               ? kivo_tool::fail_errno(kName, peer, err)
                          : kivo_tool::fail(kName, peer, "cannot connect (-v shows why)");
    }
  }
  kivo_uninit();
  return status;
}

}  // namespace

KIVO_TOOL_COMMAND("tcp-echo",
                  "--listen PORT [--bind ADDR] [--once] | HOST PORT | [--listen] --local NAME",
                  "echo server (--listen) or client sending standard input, over IPv4, IPv6 or "
                  "a local name",
                  run);
