// Connections: creation, address walk, connect, read, write, disconnect and
// destruction of clients and incoming connections.
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>

#include "kivo_conn_internal.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"

namespace {

using kivo::conn_internal::tls;
using kivo::internal::or_empty;
using kivo::internal::PosixMutexLock;

// Counter of generated local client names, process-wide.
std::atomic<int> name_counter{0};

// How long a write waits for a peer to make room before it fails: a peer
// that stops reading costs its own connection, never the writer's thread.
std::atomic<uint32_t> g_send_deadline_ms{kivo::conn_internal::kSendDeadlineMs};

// Null means either a null input or no memory; a caller that must tell them apart compares with
// its input, as create does.
char *copy_text(const char *s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  auto *p = static_cast<char *>(kivo_mem_alloc(n));
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

// "%s%s%s" of an address, ":" when a port is present, and the port; null
// when memory runs out (the caller's failure path then cleans up).
char *join_addr(const char *addr, const char *port) try {
  // A null address counts as empty text, so a null result can only mean that memory ran out.
  // "host" with port "80" gives "host:80".
  std::string s = or_empty(addr);
  if (port != nullptr) s += std::string(":") + port;
  return copy_text(s.c_str());
} catch (const std::bad_alloc &) {
  return nullptr;
}

// Takes ownership of `text` and frees the old value, so pointers handed out earlier for this field
// become invalid.
void replace_text(char **field, char *text) {
  kivo_mem_free(*field);
  *field = text;
}

// The new text is complete before the old one is freed, so a failure leaves the previous name in
// place.
bool build_name(kivo_conn_t *conn) try {
  std::string s = std::string(or_empty(conn->bind_name)) + "<->" + or_empty(conn->peer_name);
  char *n = copy_text(s.c_str());
  if (n == nullptr) return false;
  replace_text(&conn->name, n);
  return true;
} catch (const std::bad_alloc &) {
  return false;
}

// Other threads read `sock` under state_mu when they start a read, a write or a disconnect, so it
// changes under the same lock.
void set_sock(kivo_conn_t *conn, kivo_handle_t sock) {
  PosixMutexLock lock(&conn->state_mu);
  conn->sock = sock;
}

void dump(const kivo_conn_t *conn, const uint8_t *buf, int32_t len) {
  if (KIVO_LOG_LEVEL_NOW() < KIVO_LOG_LEVEL_DEBUG) return;
  kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_DEBUG, KIVO_FILE_NAME, __LINE__, __func__,
               conn->tls_h != nullptr ? "TLS" : "TCP", buf, (uint32_t)len);
}

bool stop_asked() { return kivo_thread_wait_for_stop(0); }

using AddrHandler = int (*)(const char *bind_addr, const char *bind_port, const char *peer_addr,
                            const char *peer_port, void *ctx);

bool is_separator(char c) { return c == ',' || c == ';' || c == '|' || c == ' '; }

// The entries of a list; runs of separators count as one.
template <typename Fn>
bool for_each_entry(const char *list, Fn fn) {
  // "a, b;c" calls fn with a, b and c. An empty list makes no call and counts as success; false
  // means that fn ended the walk.
  std::string copy = list;
  size_t i = 0;
  while (i < copy.size()) {
    while (i < copy.size() && is_separator(copy[i])) ++i;
    size_t end = i;
    while (end < copy.size() && !is_separator(copy[end])) ++end;
    if (end > i && !fn(copy.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

// Calls the handler for each address with each port in order, ending at the
// first result > 0 or when the calling thread is asked to stop.
int addr_walk(const char *bind_addr, const char *bind_port, const char *peer_addrs,
              const char *peer_ports, AddrHandler handler, void *ctx) {
  // Without a peer address there is nothing to walk: the handler runs once, and the port text is
  // passed on unsplit.
  if (peer_addrs == nullptr) return handler(bind_addr, bind_port, nullptr, peer_ports, ctx);
  int r = 0;
  for_each_entry(peer_addrs, [&](const std::string &addr) {
    if (peer_ports != nullptr) {
      for_each_entry(peer_ports, [&](const std::string &port) {
        // Addresses "a,b" with ports "1,2" are tried as a:1, a:2, b:1, b:2. The stop request is
        // checked after a call, so the first pair is tried even when a stop is already pending.
        r = handler(bind_addr, bind_port, addr.c_str(), port.c_str(), ctx);
        return r <= 0 && !stop_asked();
      });
    } else {
      r = handler(bind_addr, bind_port, addr.c_str(), nullptr, ctx);
    }
    // The inner walk's return value is dropped, so the same test is repeated here to end the outer
    // walk too.
    return r <= 0 && !stop_asked();
  });
  return r;
}

// One connection attempt: 1 ends the walk with the socket stored in the connection, 0 moves on to
// the next address. Callers of the walk judge success by conn->sock, so a failed attempt must
// leave it invalid.
int addr_handler_connect(const char *bind_addr, const char *bind_port, const char *peer_addr,
                         const char *peer_port, void *ctx) {
  auto *conn = static_cast<kivo_conn_t *>(ctx);
  if (conn->sock != KIVO_INVALID_HANDLE) {
    kivo_socket_destroy(conn->sock);
    set_sock(conn, KIVO_INVALID_HANDLE);
  }
  kivo_handle_t sock =
      kivo::conn_internal::socket_create(bind_addr, bind_port, peer_addr, peer_port);
  if (sock == KIVO_INVALID_HANDLE) {
    KIVO_DEBUG("RVOF(conn->sock != KIVO_INVALID_HANDLE,0) failed");
    return 0;
  }
  // The timeout applies to a single attempt, so a list of three silent addresses can take about
  // three times as long.
  uint32_t timeout = conn->timeout.load();
  int32_t r = kivo_socket_is_local(sock)
                  ? kivo_socket_connect_local_with_timeout(sock, peer_addr, timeout)
                  : kivo_socket_connect_ex(sock, peer_addr, peer_port, nullptr, timeout);
  if (r == 0) {
    // The peer name may have held the whole address list; it is narrowed to the address that
    // answered. Running out of memory here keeps the old name and does not fail the connection.
    char *peer = join_addr(peer_addr, peer_port);
    if (peer != nullptr) {
      replace_text(&conn->peer_name, peer);
      build_name(conn);
    }
    set_sock(conn, sock);
    return 1;
  }
  // A timeout has its own result code, so it is mapped to ETIMEDOUT. Otherwise errno is saved at
  // once, before logging and closing can change it.
  int e = r == KIVO_SOCKET_CONNECT_TIMEOUT ? ETIMEDOUT : errno;
  KIVO_WARN("connect to %s%s%s failed, error = %d (%s)", or_empty(peer_addr),
            peer_port != nullptr ? ":" : "", or_empty(peer_port), e, strerror(e));
  kivo_socket_destroy(sock);
  return 0;
}

// Walks the client's addresses until its socket is connected.
void walk_connect(kivo_conn_t *conn) {
  addr_walk(conn->bind_addr, conn->bind_port, conn->peer_addr, conn->peer_port,
            addr_handler_connect, conn);
}

}  // namespace

namespace kivo::conn_internal {

// Sets the flag that a waiting frame checks after its callback, as disconnect_claimed does, to
// learn that it must not touch the connection again.
void mark_gone(kivo_conn_guard *list) {
  for (kivo_conn_guard *g = list; g != nullptr; g = g->next) g->gone = true;
}

// Returns a socket that is bound if a bind address was given but not yet connected, and which the
// caller owns. With neither port present it is a local socket; otherwise the address is resolved
// and the result picks IPv4 or IPv6.
kivo_handle_t socket_create(const char *bind_addr, const char *bind_port, const char *peer_addr,
                            const char *peer_port) {
  if (bind_port == nullptr && peer_port == nullptr) {
    kivo_handle_t sock = kivo_socket_create_tcp_local();
    if (sock == KIVO_INVALID_HANDLE) {
      KIVO_ERROR("fail to create socket, error = %d (%s)", errno, strerror(errno));
      return sock;
    }
    if (bind_addr != nullptr && kivo_socket_bind_local(sock, bind_addr) != 0) {
      int e = errno;
      KIVO_ERROR("fail to bind addr = %s, error = %d (%s)", bind_addr, e, strerror(e));
      kivo_socket_destroy(sock);
      return KIVO_INVALID_HANDLE;
    }
    return sock;
  }
  // With no bind address the peer is resolved just to learn the address family; connecting is left
  // to the caller.
  const char *host = bind_addr != nullptr ? bind_addr : peer_addr;
  const char *service = bind_addr != nullptr ? bind_port : peer_port;
  int rc = 0;
  addrinfo *res = kivo::internal::resolve_stream(host, service, &rc);
  if (res == nullptr) {
    KIVO_ERROR("getaddrinfo failed for ( %s : %s ), rc = %d (%s)", or_empty(host),
               or_empty(service), rc, gai_strerror(rc));
    return KIVO_INVALID_HANDLE;
  }
  kivo_handle_t sock = KIVO_INVALID_HANDLE;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    // Other families are skipped. The first IPv4 or IPv6 entry decides the outcome, because the
    // break below ends the loop whether or not its bind succeeded.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sock = kivo_socket_create(ai->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock == KIVO_INVALID_HANDLE) {
      KIVO_ERROR("fail to create socket, error = %d (%s)", errno, strerror(errno));
      break;
    }
    if (bind_addr != nullptr) {
      // Has to come before the bind. It lets a restarted listener take its port again while old
      // connections are still in TIME_WAIT.
      kivo_socket_setopt_reuse_addr(sock, 1);
      int32_t r;
      if (ai->ai_family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(ai->ai_addr);
        r = kivo_socket_bind(sock, sin->sin_addr.s_addr, sin->sin_port);
      } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ai->ai_addr);
        r = kivo_socket_bind_ipv6(sock, sin6->sin6_addr.s6_addr, sin6->sin6_port);
      }
      if (r != 0) {
        int e = errno;
        KIVO_ERROR("fail to bind addr = %s, port = %s, error = %d (%s)", bind_addr,
                   or_empty(bind_port), e, strerror(e));
        kivo_socket_destroy(sock);
        sock = KIVO_INVALID_HANDLE;
      }
    }
    break;
  }
  // Freed after the loop, since the bind calls read addresses that live inside this list.
  freeaddrinfo(res);
  return sock;
}

// Zero selects the process-wide default. The value is read when a write starts, so a write already
// under way keeps its deadline.
void set_send_timeout(kivo_conn_t *conn, uint32_t timeout_ms) {
  if (conn != nullptr) conn->send_timeout_ms.store(timeout_ms);
}

// Gives a fixed point in time, not a pause per send, so a peer that drains a few bytes now and
// then cannot stretch a write without end.
kivo::internal::Deadline send_deadline(kivo_conn_t *conn) {
  uint32_t ms = conn->send_timeout_ms.load();
  return kivo::internal::Deadline::after_ms(ms != 0 ? ms : g_send_deadline_ms.load());
}

// Returns the number of bytes sent, which is below `len` when an error or the deadline cut the
// write short; errno then holds the reason. A socket without a descriptor gives -1.
int32_t send_all(kivo_handle_t sock, const uint8_t *buf, int32_t len,
                 const kivo::internal::Deadline &deadline) {
  int fd = kivo_socket_get_fd(sock);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  int32_t sent = 0;
  while (sent < len) {
    // MSG_DONTWAIT makes a full send buffer return at once, so that waiting happens in poll_fd
    // under the deadline. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
    // could end the process.
    ssize_t r = send(fd, buf + sent, (size_t)(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    KIVO_SOCKET_TRAFFIC("[%p] send return [%d], errno = [%d]", KIVO_FD_AS_PTR(fd), (int)r, errno);
    if (r > 0) {
      sent += (int32_t)r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // No room: wait for it, until the write's deadline.
    int n = kivo::internal::poll_fd(fd, POLLOUT, deadline);
    if (n == 0) {
      errno = ETIMEDOUT;
      break;
    }
    if (n < 0) break;
  }
  return sent;
}

// The caller must have set `disconnecting` and `disconnector` under state_mu and hold no lock.
// That claim keeps a second thread out. The order is: wake blocked threads, wait for the reader,
// close TLS and socket, run on_disconnect, then give up the claim.
void disconnect_claimed(kivo_conn_t *conn) {
  pthread_t self = pthread_self();
  {
    PosixMutexLock lock(&conn->state_mu);
    // The calling thread is left out, since waiting for its own read to end would block forever.
    bool other_reader = conn->reading && !pthread_equal(conn->reader, self);
    // Wake a reader or writer blocked on the socket; only the thread that
    // disconnects closes it, once they have left.
    if ((other_reader || conn->writing) && conn->sock != KIVO_INVALID_HANDLE)
      kivo_socket_shutdown(conn->sock);
    // Ends when kivo_conn_read clears `reading` and broadcasts. The loop covers spurious wakeups.
    while (conn->reading && !pthread_equal(conn->reader, self))
      pthread_cond_wait(&conn->state_cv, conn->state_mu.native());
  }
  {
    // kivo_conn_write holds io_mu for its whole send, so taking it waits for the writer, which the
    // shutdown above has unblocked. The order is io_mu before state_mu, as in the write; reversing
    // it in one place could deadlock.
    PosixMutexLock io(&conn->io_mu);
    if (conn->tls_h != nullptr) {
      KIVO_DEBUG("destroy tls_h");
      // The closing alert is a courtesy: a peer that stopped reading must
      // not hold the disconnect.
      conn->closing.store(true);
      // Done while the socket is still open, because the closing alert has to travel over it.
      tls().tls_destroy(conn->tls_h);
      conn->closing.store(false);
    }
    if (conn->sock != KIVO_INVALID_HANDLE) {
      KIVO_DEBUG("close sock");
      kivo_socket_destroy(conn->sock);
    }
    PosixMutexLock lock(&conn->state_mu);
    conn->tls_h = nullptr;
    conn->sock = KIVO_INVALID_HANDLE;
  }
  // The guard lives on this stack, not in the connection, so it can still be read after the
  // callback has destroyed the connection.
  kivo_conn_guard guard;
  guard.thread = self;
  kivo_conn_on_disconnect_t cb = nullptr;
  void *ctx = nullptr;
  {
    PosixMutexLock lock(&conn->state_mu);
    // `is_connected` is still set at this point, so on_disconnect runs for connections that were
    // fully up. An attempt that failed earlier is torn down without a callback.
    if (conn->is_connected.load() != 0 && conn->on_disconnect != nullptr) {
      cb = conn->on_disconnect;
      ctx = conn->context;
      conn->cb_guard = &guard;
    }
  }
  if (cb != nullptr) {
    KIVO_DEBUG("call on_disconnect");
    // Called with no lock held, so the callback may use the connection or destroy it. A disconnect
    // from inside it returns at once, because `disconnecting` is still set.
    cb(conn, ctx);
    if (guard.gone) return;  // destroyed by the callback
  }
  PosixMutexLock lock(&conn->state_mu);
  conn->cb_guard = nullptr;
  // Cleared after the callback. A destroy waiting on state_cv wakes here but cannot free the
  // connection until this lock is released.
  conn->is_connected.store(0);
  conn->disconnecting = false;
  pthread_cond_broadcast(&conn->state_cv);
}

// Opens the socket without setting `is_connected` or running on_connect; success is judged by
// whether the walk left a socket behind.
int32_t connect_transport(kivo_conn_t *conn) {
  walk_connect(conn);
  RVOF(conn->sock != KIVO_INVALID_HANDLE, KIVO_ERRLN);
  return 0;
}

// Owns the TLS context until create succeeds; from then on kivo_conn_destroy destroys it. If the
// secret's context cannot be made, the result is null rather than an unencrypted connection.
kivo_conn_t *create_endpoint(uint32_t kind, const void *secret, const char *bind_addr,
                             const char *bind_port, const char *peer_addr, const char *peer_port,
                             uint32_t timeout, kivo_conn_on_connect_t on_connect,
                             kivo_conn_on_disconnect_t on_disconnect, void *context) {
  void *tls_ctx_h = nullptr;
  if (secret != nullptr && (tls_ctx_h = tls_context(secret)) == nullptr) return nullptr;
  kivo_conn_t *conn = create(kind, tls_ctx_h, KIVO_INVALID_HANDLE, bind_addr, bind_port, peer_addr,
                             peer_port, timeout, on_connect, on_disconnect, context);
  if (conn == nullptr) {
    KIVO_DEBUG(kind == KIVO_CONN_KIND_SERVER ? "BON(svr) failed" : "BON(conn) failed");
    // create does not destroy a context it was given, so that falls to this function.
    if (tls_ctx_h != nullptr) tls().tls_ctx_destroy(tls_ctx_h);
  }
  return conn;
}

// A null entry in the function table means that TLS support is not available, so it is tested
// before the call.
void *tls_context(const void *secret) {
  if (tls().tls_ctx_create == nullptr) {
    KIVO_DEBUG("TLS util library is not available!");
    return nullptr;
  }
  auto *s = static_cast<const kivo_conn_secret_t *>(secret);
  void *tls_ctx_h = tls().tls_ctx_create(static_cast<const char *>(s->field0),
                                         static_cast<const char *>(s->field8), s->field16,
                                         static_cast<const char *>(s->field24), s->field32,
                                         static_cast<const char *>(s->field40), s->field48);
  if (tls_ctx_h == nullptr) KIVO_DEBUG("BON(tls_ctx_h) failed");
  return tls_ctx_h;
}

// On failure the caller keeps the TLS context and, for an incoming connection, the socket;
// everything made here is undone. A client gets no socket yet, as connecting opens it, while a
// server's is created and bound here.
kivo_conn_t *create(uint32_t kind, void *tls_ctx, kivo_handle_t sock, const char *bind_addr,
                    const char *bind_port, const char *peer_addr, const char *peer_port,
                    uint32_t timeout, kivo_conn_on_connect_t on_connect,
                    kivo_conn_on_disconnect_t on_disconnect, void *context) {
  void *mem = kivo_mem_alloc(sizeof(kivo_conn));
  if (mem == nullptr) {
    KIVO_DEBUG("BON(conn) failed");
    return nullptr;
  }
  // Constructed in place because the memory comes from kivo_mem_alloc; release mirrors this with
  // an explicit destructor call and kivo_mem_free.
  auto *conn = new (mem) kivo_conn;
  conn->io_mu.init();
  conn->state_mu.init();
  pthread_cond_init(&conn->state_cv, nullptr);
  conn->setup_mu.init();
  {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);  // the delivery thread's idle wait
    pthread_cond_init(&conn->setup_cv, &ca);
    pthread_condattr_destroy(&ca);
  }
  conn->kind = kind;
  conn->on_connect = on_connect;
  conn->on_disconnect = on_disconnect;
  conn->context = context;
  conn->timeout.store(timeout);
  bool ok = false;
  // Declared outside the block that fills it, since bind_addr may point here until it has been
  // copied.
  char generated[160];
  do {
    if (tls_ctx != nullptr) {
      conn->tls_ctx_h = tls_ctx;
      conn->tls_h = tls().tls_create(tls_ctx, tls_callbacks(), conn);
      BON(conn->tls_h);
    }
    if (kind == KIVO_CONN_KIND_CLIENT && bind_addr == nullptr && peer_addr != nullptr &&
        peer_port == nullptr) {
      // A local client without a bind address gets one. The process id separates processes and the
      // counter separates clients within one, as in app_123_0 and app_123_1.
      snprintf(generated, sizeof(generated), "%s_%d_%d", kivo::internal::short_name(),
               (int)getpid(), name_counter.fetch_add(1));
      bind_addr = generated;
      KIVO_DEBUG("generate bind_addr [%s]", generated);
    }
    if (kind == KIVO_CONN_KIND_INCOMING) {
      BOF(sock != KIVO_INVALID_HANDLE);
      conn->sock = sock;
    } else if (kind == KIVO_CONN_KIND_SERVER) {
      sock = socket_create(bind_addr, bind_port, nullptr, nullptr);
      BOF(sock != KIVO_INVALID_HANDLE);
      conn->sock = sock;
    }
    conn->bind_addr = copy_text(bind_addr);
    conn->bind_port = copy_text(bind_port);
    conn->peer_addr = copy_text(peer_addr);
    conn->peer_port = copy_text(peer_port);
    conn->bind_name = join_addr(bind_addr, bind_port);
    conn->peer_name = join_addr(peer_addr, peer_port);
    // A null copy is an error only where the input was not null. The two joined names exist even
    // for null addresses, as empty text.
    BOF((bind_addr == nullptr || conn->bind_addr != nullptr) &&
        (bind_port == nullptr || conn->bind_port != nullptr) &&
        (peer_addr == nullptr || conn->peer_addr != nullptr) &&
        (peer_port == nullptr || conn->peer_port != nullptr) && conn->bind_name != nullptr &&
        conn->peer_name != nullptr && build_name(conn));
    KIVO_DEBUG("name = [%s], sock = [%p]", conn->name, conn->sock);
    ok = true;
  } while (0);
  if (ok) return conn;
  if (conn->tls_h != nullptr) tls().tls_destroy(conn->tls_h);
  // An accepted socket stays with the caller, which closes it.
  if (kind != KIVO_CONN_KIND_INCOMING && conn->sock != KIVO_INVALID_HANDLE)
    kivo_socket_destroy(conn->sock);
  release(conn);
  return nullptr;
}

// Frees memory and locks but not the socket or TLS objects, which must be gone already. No other
// thread may still be using the connection.
void release(kivo_conn_t *conn) {
  kivo_mem_free(conn->bind_addr);
  kivo_mem_free(conn->bind_port);
  kivo_mem_free(conn->peer_addr);
  kivo_mem_free(conn->peer_port);
  kivo_mem_free(conn->name);
  kivo_mem_free(conn->bind_name);
  kivo_mem_free(conn->peer_name);
  pthread_cond_destroy(&conn->setup_cv);
  conn->setup_mu.destroy();
  pthread_cond_destroy(&conn->state_cv);
  conn->state_mu.destroy();
  conn->io_mu.destroy();
  conn->~kivo_conn();
  kivo_mem_free(conn);
}

}  // namespace kivo::conn_internal

extern "C" {

// Sets up a client without connecting it; kivo_conn_connect does that, and can be called again
// after a disconnect. peer_addr and peer_port may be lists, which are walked at connect time.
kivo_conn_t *kivo_conn_create(const void *secret, const char *bind_addr, const char *bind_port,
                              const char *peer_addr, const char *peer_port, uint32_t timeout,
                              kivo_conn_on_connect_t on_connect,
                              kivo_conn_on_disconnect_t on_disconnect, void *context) try {
  // Without a peer port the connection is local, and TLS is not used on it even if a secret is
  // given.
  if (peer_port == nullptr) secret = nullptr;
  KIVO_TRACE(
      "secret = %p, bind_addr = %s, bind_port = %s, peer_addr = %s, peer_port = %s, timeout = "
      "%u, on_connect = %p, on_disconnect = %p",
      secret, or_empty(bind_addr), or_empty(bind_port), or_empty(peer_addr), or_empty(peer_port),
      timeout, reinterpret_cast<void *>(on_connect), reinterpret_cast<void *>(on_disconnect));
  RVON(peer_addr, NULL);
  return kivo::conn_internal::create_endpoint(KIVO_CONN_KIND_CLIENT, secret, bind_addr, bind_port,
                                              peer_addr, peer_port, timeout, on_connect,
                                              on_disconnect, context);
}
KIVO_CATCH_ALL(nullptr)

int32_t kivo_conn_connect(kivo_conn_t *conn) try {
  RVON(conn, KIVO_ERRLN);
  if (conn->kind != KIVO_CONN_KIND_CLIENT) {
    KIVO_ERROR("cannot do connect on incoming or server socket!");
    return KIVO_ERRLN;
  }
  KIVO_TRACE("connecting to %s", conn->peer_name);
  // A connected client starts from scratch.
  if (conn->is_connected.load()) kivo_conn_disconnect(conn);
  // A disconnect destroys the TLS session but keeps the context, so reconnecting needs a new
  // session from the same context.
  if (conn->tls_ctx_h != nullptr && conn->tls_h == nullptr) {
    void *tls_h = tls().tls_create(conn->tls_ctx_h, kivo::conn_internal::tls_callbacks(), conn);
    {
      PosixMutexLock lock(&conn->state_mu);
      conn->tls_h = tls_h;
    }
    RVON(conn->tls_h, KIVO_ERRLN);
  }
  if (conn->tls_h != nullptr) {
    int32_t r = tls().tls_connect(conn->tls_h);
    if (r != 0) {
      KIVO_DEBUG("TLS connect failed, rc = %d", (int)r);
      // Read before the disconnect below, which destroys the session that holds the error.
      int32_t e = tls().tls_get_error(conn->tls_h, r);
      KIVO_DEBUG("SSL_get_error() return %d (%s)", (int)e, tls().tls_error_string(e));
      tls().tls_print_errors(KIVO_LOG_LEVEL_ERROR, KIVO_FILE_NAME, __LINE__, "kivo_conn_connect");
      kivo_conn_disconnect(conn);
      return KIVO_ERRLN;
    }
    KIVO_TRACE("TLS connect success");
  } else {
    walk_connect(conn);
    if (conn->sock == KIVO_INVALID_HANDLE) {
      KIVO_DEBUG("BOF(conn->sock != KIVO_INVALID_HANDLE) failed");
      kivo_conn_disconnect(conn);
      return KIVO_ERRLN;
    }
    KIVO_TRACE("connect success");
  }
  {
    PosixMutexLock lock(&conn->state_mu);
    // Set before on_connect runs, so that the callback can already read and write.
    conn->is_connected.store(1);
  }
  if (conn->on_connect != nullptr) {
    int r = conn->on_connect(conn, conn->context);
    // A nonzero result rejects the connection. It already counts as connected, so on_disconnect
    // runs before this call returns the error.
    if (r != 0) {
      KIVO_ERROR("cb_on_connect return %d", r);
      kivo_conn_disconnect(conn);
      return KIVO_ERRLN;
    }
  }
  return 0;
}
KIVO_CATCH_ALL(-1)

void kivo_conn_disconnect(kivo_conn_t *conn) try {
  RON(conn);
  KIVO_TRACE("peer name = [%s]", conn->peer_name);
  {
    PosixMutexLock lock(&conn->state_mu);
    if (conn->disconnecting) return;  // one is in progress, perhaps our own caller
    // Tested and set under one lock, so a single thread wins the claim. `disconnector` lets
    // kivo_conn_destroy recognise a call from its own callback.
    conn->disconnecting = true;
    conn->disconnector = pthread_self();
  }
  kivo::conn_internal::disconnect_claimed(conn);
}
KIVO_CATCH_ALL()

void kivo_conn_destroy(kivo_conn_t *conn) try {
  if (conn == nullptr) return;
  if (conn->kind == KIVO_CONN_KIND_SERVER) {
    kivo_conn_server_destroy(conn);
    return;
  }
  KIVO_TRACE("conn_h = [%p]", (void *)conn);
  // Returns at once when a disconnect is already running on another thread, which is why the wait
  // below is needed.
  kivo_conn_disconnect(conn);
  {
    PosixMutexLock lock(&conn->state_mu);
    // Waiting here would block forever, as the disconnect cannot finish until this call returns.
    // The guard is marked instead, and disconnect_claimed leaves without touching the freed
    // connection.
    if (conn->disconnecting && pthread_equal(conn->disconnector, pthread_self())) {
      // From inside its own on_disconnect: that frame must not return here.
      if (conn->cb_guard != nullptr) conn->cb_guard->gone = true;
    } else {
      while (conn->disconnecting) pthread_cond_wait(&conn->state_cv, conn->state_mu.native());
    }
  }
  if (conn->kind != KIVO_CONN_KIND_INCOMING && conn->tls_ctx_h != nullptr)
    tls().tls_ctx_destroy(conn->tls_ctx_h);
  if (conn->tls_h != nullptr) tls().tls_destroy(conn->tls_h);
  if (conn->sock != KIVO_INVALID_HANDLE) kivo_socket_destroy(conn->sock);
  kivo::conn_internal::release(conn);
}
KIVO_CATCH_ALL()

int32_t kivo_conn_read(kivo_conn_t *conn, uint8_t *buf, uint32_t len, uint32_t timeout_ms) try {
  if (conn == nullptr || buf == nullptr || len == 0) return KIVO_ERRLN;
  kivo_handle_t sock;
  void *tls_h;
  {
    PosixMutexLock lock(&conn->state_mu);
    if (conn->is_connected.load() == 0 || conn->disconnecting || conn->sock == KIVO_INVALID_HANDLE)
      return KIVO_ERRLN;
    // Set under the same lock as the check and the copies below. A disconnect waits for this flag
    // before closing, so `sock` and `tls_h` stay valid while the read blocks without a lock.
    conn->reading = true;
    conn->reader = pthread_self();
    sock = conn->sock;
    tls_h = conn->tls_h;
  }
  int32_t r = tls_h != nullptr
                  ? tls().tls_read(tls_h, buf, len > INT_MAX ? INT_MAX : (int32_t)len, timeout_ms)
                  : kivo_socket_recv(sock, buf, len, timeout_ms);
  bool disconnect = false;
  // A result of 0 is handed back as it is and keeps the connection up; a negative one ends it.
  if (r > 0) {
    conn->last_active_tick.store(kivo_systick_get());
    dump(conn, buf, r);
  }
  {
    PosixMutexLock lock(&conn->state_mu);
    // Claimed together with leaving the read: once `reading` is clear a
    // destroy on another thread may free the connection at any moment.
    if (r < 0 && !conn->disconnecting) {
      conn->disconnecting = true;
      conn->disconnector = pthread_self();
      disconnect = true;
    }
    // Must be cleared before disconnect_claimed runs, and the broadcast wakes a disconnect that is
    // waiting for this read to end.
    conn->reading = false;
    pthread_cond_broadcast(&conn->state_cv);
  }
  if (disconnect) {
    KIVO_TRACE("shutdown socket");
    // Runs on_disconnect on this thread before the read returns. The callback may free the
    // connection, so nothing after this line uses it.
    kivo::conn_internal::disconnect_claimed(conn);
  }
  return r;
}
KIVO_CATCH_ALL(-1)

int32_t kivo_conn_write(kivo_conn_t *conn, const uint8_t *buf, int32_t buf_len) try {
  RVON(conn, KIVO_ERRLN);
  RVOF(buf_len > 0, KIVO_ERRLN);
  RVON(buf, KIVO_ERRLN);
  int32_t sent = 0, r = 0;
  int err = 0;
  bool disconnect = false;
  {
    // Held for the whole write, so buffers from two threads cannot interleave on the stream and a
    // disconnect cannot close the socket halfway.
    PosixMutexLock io(&conn->io_mu);
    kivo_handle_t sock;
    void *tls_h;
    {
      PosixMutexLock lock(&conn->state_mu);
      bool usable = conn->is_connected.load() != 0 && !conn->disconnecting &&
                    conn->sock != KIVO_INVALID_HANDLE;
      if (!usable) {
        KIVO_DEBUG("RVOF(conn->is_connected,KIVO_ERRLN) failed");
        return KIVO_ERRLN;
      }
      // Tells a disconnect to shut the socket down, so that a send waiting for room fails early
      // instead of holding io_mu until its deadline.
      conn->writing = true;
      sock = conn->sock;
      tls_h = conn->tls_h;
    }
    dump(conn, buf, buf_len);
    if (tls_h != nullptr) {
      // The TLS library writes the whole buffer or fails; its sends share
      // this write's deadline.
      kivo::internal::Deadline d = kivo::conn_internal::send_deadline(conn);
      // Published as an absolute monotonic time for the sends made inside tls_write; UINT64_MAX
      // stands for no limit. It is reset to 0 once the write is over.
      conn->tx_end_ns.store(d.is_forever() ? UINT64_MAX
                                           : kivo::internal::monotonic_now_ns() + d.remaining_ns());
      r = tls().tls_write(tls_h, buf, buf_len);
      conn->tx_end_ns.store(0);
      err = errno;
      if (r == buf_len) sent = r;
    } else {
      sent = kivo::conn_internal::send_all(sock, buf, buf_len,
                                           kivo::conn_internal::send_deadline(conn));
      // Kept now, because the logging and disconnecting below may change errno before it is handed
      // to the caller.
      err = errno;
      // A short write is reported as a failure, while `sent` keeps the real count. With 300 of
      // 1000 bytes out the stream is torn; with none out a plain connection stays up.
      r = sent == buf_len ? sent : -1;
    }
    PosixMutexLock lock(&conn->state_mu);
    conn->writing = false;
    if (sent == buf_len) {
      conn->last_active_tick.store(kivo_systick_get());
      return buf_len;
    }
    if (tls_h != nullptr) {
      // io_mu is still held, so the session cannot be destroyed while its error is read.
      int32_t e = tls().tls_get_error(tls_h, r);
      KIVO_ERROR("SSL_write error = %d (%s)", (int)e, tls().tls_error_string(e));
    } else {
      KIVO_ERROR("kivo_socket_send error = %d (%s)", err, strerror(err));
    }
    // A TLS session cannot go on after a failed write (its records are
    // numbered, and part of one may be on the wire); a plain stream is
    // torn once part of the buffer is sent and the rest lost: the peer
    // would read the next message from the middle of this one. Claimed
    // here, under the locks, so a destroy on another thread waits for it.
    if ((tls_h != nullptr || sent > 0) && !conn->disconnecting) {
      KIVO_ERROR("stream torn after %d of %d bytes, disconnecting", (int)sent, (int)buf_len);
      conn->disconnecting = true;
      conn->disconnector = pthread_self();
      disconnect = true;
    }
  }
  // A failed TLS write may leave 0 or a short count in `r`, which must not look like success.
  if (r >= 0) r = KIVO_ERRLN;
  // Called after both locks are released, since it takes them itself. The connection may be gone
  // afterwards, so the lines below use local values.
  if (disconnect) kivo::conn_internal::disconnect_claimed(conn);
  errno = err;  // the caller tells a deadline (ETIMEDOUT) from a failure
  return r;
}
KIVO_CATCH_ALL(-1)

}  // extern "C"

namespace kivo::conn_internal {
// Zero restores the built-in default. Connections with their own send timeout are not affected.
void testing_set_send_deadline_ms(uint32_t ms) {
  g_send_deadline_ms.store(ms != 0 ? ms : kSendDeadlineMs);
}
}  // namespace kivo::conn_internal

extern "C" {

// The text belongs to the connection. A successful connect replaces it, so a caller that needs it
// for longer must copy it.
const char *kivo_conn_name(kivo_conn_t *conn) try { return conn != nullptr ? conn->name : nullptr; }
KIVO_CATCH_ALL(nullptr)

const char *kivo_conn_bind_name(kivo_conn_t *conn) try {
  // Unlike the other two names, this one is not replaced by a connect.
  return conn != nullptr ? conn->bind_name : nullptr;
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_conn_peer_name(kivo_conn_t *conn) try {
  return conn != nullptr ? conn->peer_name : nullptr;
}
KIVO_CATCH_ALL(nullptr)

bool kivo_conn_is_incoming(kivo_conn_t *conn) try {
  RVON(conn, false);
  return conn->kind == KIVO_CONN_KIND_INCOMING;
}
KIVO_CATCH_ALL(false)

bool kivo_conn_is_connected(kivo_conn_t *conn) try {
  RVON(conn, false);
  // Still true while on_disconnect runs, because the flag is cleared after the callback.
  return conn->is_connected.load() != 0;
}
KIVO_CATCH_ALL(false)

uint32_t kivo_conn_idle_time_ms(kivo_conn_t *conn) try {
  RVON(conn, 0);
  uint32_t last = conn->last_active_tick.load();
  if (last == 0) {
    // Zero means no activity yet, so the first query starts the clock. The exchange fails if a
    // read or write has stored a tick meanwhile, which keeps the newer value.
    conn->last_active_tick.compare_exchange_strong(last, kivo_systick_get());
    return 0;
  }
  return kivo_systick_elapsed(last);
}
KIVO_CATCH_ALL(0)

uint32_t kivo_conn_timeout_get(kivo_conn_t *conn) try {
  RVON(conn, 0);
  return conn->timeout.load();
}
KIVO_CATCH_ALL(0)

int32_t kivo_conn_timeout_set(kivo_conn_t *conn, uint32_t timeout) try {
  RVON(conn, KIVO_ERRLN);
  // Read at the start of a connection attempt, so it affects later attempts, not one in progress.
  // Writes use the separate send timeout.
  conn->timeout.store(timeout);
  return 0;
}
KIVO_CATCH_ALL(-1)

}  // extern "C"
