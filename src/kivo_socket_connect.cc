// Connecting with a time-out, connecting by host name, and accepting.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "kivo_thread.h"

namespace ki = kivo::internal;
using kivo::internal::as_socket;
using kivo::internal::Socket;

namespace {

const uint32_t kDefaultConnectMs = 10000;

// A local connect to a listener whose queue is full fails at once with
// EAGAIN when non-blocking, and nothing is left in progress: wait for room
// with a blocking connect bounded by the send time-out instead.
int local_connect_wait(int fd, const sockaddr *addr, socklen_t len, uint32_t timeout_ms,
                       int flags) {
  // SO_SNDTIMEO limits only a blocking connect, so O_NONBLOCK has to go first. The caller sets the
  // descriptor's flags back.
  if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  timeval saved{};
  socklen_t saved_len = sizeof(saved);
  // The time-out already set on the socket is kept here and put back at the end, because the loop
  // overwrites it.
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &saved_len);
  const ki::Deadline deadline = ki::Deadline::after_ms(timeout_ms);
  int result = -2;
  for (;;) {
    // Every retry passes this test, and leaving here keeps `result` at -2, the time-out value.
    if (deadline.expired()) break;
    timeval tv{};  // zero: no limit
    if (!deadline.is_forever()) {
      // Each round gets only the time still left, so retries do not stretch the total. 2500 ms
      // left becomes 2 s and 500000 us.
      uint32_t left = deadline.remaining_ms();
      tv.tv_sec = (time_t)(left / 1000);
      tv.tv_usec = (suseconds_t)((left % 1000) * 1000);
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, addr, len) == 0) {
      result = 0;
      break;
    }
    // EAGAIN is how a local connect reports that its send time-out ran out, and EINTR means a
    // signal came. Neither is final, so the deadline decides whether to try again.
    if (errno == EINTR || errno == EAGAIN || errno == EINPROGRESS) continue;
    KIVO_DEBUG("connect failed, error = %d", errno);
    result = -1;
    break;
  }
  if (result == -2) KIVO_DEBUG("select timeout");
  // Restoring the option may change errno, which the caller needs from the failed connect.
  int e = errno;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, sizeof(saved));
  errno = e;
  return result;
}

// The timed connect every connect function shares: 0 connected, -1 failed,
// -2 timed out. The descriptor's flags are as before on return.
int socket_connect(Socket *p, const sockaddr *addr, socklen_t len, uint32_t timeout_ms) {
  int fd = p->handle;
  // Keep-alive probes start after 30 s of silence and follow every 3 s; 3 unanswered ones end the
  // connection. A vanished peer is thus noticed after about 30 + 3 * 3 = 39 s.
  int on = 1, idle = 30, intvl = 3, cnt = 3;
  // The results are ignored on purpose of the flow: a local socket has no TCP options, and the
  // connect goes on without them.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    KIVO_DEBUG("fcntl(..., F_GETFL) %d", errno);
    return flags;
  }
  // Without O_NONBLOCK, connect would block for as long as the system likes; with it, the call
  // returns at once and poll_fd applies the caller's time-out.
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    KIVO_DEBUG("fcntl(..., F_SETFL) %d", errno);
    return -1;
  }
  int result;
  if (connect(fd, addr, len) == 0) {
    result = 0;
  } else if (errno == EAGAIN && addr->sa_family == AF_UNIX) {
    // The original flags go along because the helper derives the blocking mode from them.
    result = local_connect_wait(fd, addr, len, timeout_ms, flags);
  } else if (errno != EINPROGRESS && errno != EAGAIN) {
    KIVO_DEBUG("connect failed, error = %d", errno);
    result = -1;
  } else {
    // The descriptor becomes writable when the attempt ends, whether it succeeded or not.
    int n = kivo::internal::poll_fd(fd, POLLOUT, ki::Deadline::after_ms(timeout_ms));
    if (n < 0) {
      KIVO_DEBUG("select failed, error = %d", errno);
      result = -1;
    } else if (n == 0) {
      KIVO_DEBUG("select timeout");
      result = -2;
    } else {
      int err = 0;
      socklen_t err_len = sizeof(err);
      // Being writable does not prove success: SO_ERROR holds the outcome of the attempt, 0 when
      // connected.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
        KIVO_DEBUG("getsockopt failed, error = %d", errno);
        result = -1;
      } else if (err != 0) {
        KIVO_DEBUG("getsockopt return error %d", err);
        // The outcome arrives as an option value, not in errno. Copying it lets callers see, for
        // example, ECONNREFUSED just as after a direct failure.
        errno = err;
        result = -1;
      } else {
        result = 0;
      }
    }
  }
  // errno is saved around the fcntl so that restoring the flags cannot hide why the connect
  // failed.
  int e = errno;
  fcntl(fd, F_SETFL, flags);
  errno = e;
  return result;
}

int connect_local(kivo_handle_t handle, const char *name, bool abstract, uint32_t timeout_ms) {
  Socket *p;
  sockaddr_un sa;
  socklen_t len;
  // local_target checks the handle and fills `p`, `sa` and `len`; they are uninitialized until it
  // returns 0.
  if (kivo::internal::local_target(handle, name, abstract, &p, &sa, &len) != 0) return -1;
  return socket_connect(p, reinterpret_cast<sockaddr *>(&sa), len, timeout_ms);
}

// Asks the system for the family the descriptor was created with. The -1 of a failed query matches
// no resolved address, so kivo_socket_connect_ex then ends with EAFNOSUPPORT.
int family_of(int fd) {
  int domain = -1;
  socklen_t len = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  return domain;
}

// The caller owns the returned list and must call freeaddrinfo on it. Null means the failure has
// already been logged.
addrinfo *resolve(const char *host, const char *service) {
  int rc = 0;
  addrinfo *list = kivo::internal::resolve_stream(host, service, &rc);
  if (list == nullptr) {
    // Host and service may be null, which "%s" must not be given. The reason comes from the
    // resolver's own code, since getaddrinfo does not report through errno in general.
    KIVO_ERROR("getaddrinfo for %s:%s failed: %s", host ? host : "", service ? service : "",
               gai_strerror(rc));
    return nullptr;
  }
  return list;
}

// SO_REUSEADDR and the device binding before a connect by name.
int bind_device(Socket *p, const char *device) {
  // Only the device binding decides the result; a failure to set address reuse is ignored.
  kivo_socket_setopt_reuse_addr(p, 1);
  KIVO_TRACE("bind to device %s", device);
  int r = kivo_socket_setopt_bind_to_device(p, device);
  if (r != 0) KIVO_TRACE("fail to bind to interface %s, error = %d", device, errno);
  return r;
}

// Asked without waiting; the stop event stays set for the thread's loop.
bool thread_asked_to_stop() { return kivo_thread_wait_for_stop(0); }

// The wait and the accept shared by the three accept functions.
kivo_handle_t accept_one(Socket *p, sockaddr *peer, socklen_t *peer_len, int family,
                         uint32_t timeout_ms) {
  if (timeout_ms != KIVO_SOCKET_WAIT_FOREVER) {
    // 0 waits 1 ms.
    int n = ki::poll_fd(p->handle, POLLIN, ki::Deadline::after_ms_at_least_1(timeout_ms));
    if (n <= 0) {
      if (n == 0) errno = ETIMEDOUT;  // tells a time-out from a failed accept
      return KIVO_INVALID_HANDLE;
    }
  }
  Socket *new_sock = ki::handle_new<Socket>(KIVO_HANDLE_TYPE_SOCKET);
  RVON(new_sock, KIVO_INVALID_HANDLE);
  new_sock->sock_type = p->sock_type;
  new_sock->handle = accept4(p->handle, peer, peer_len, SOCK_CLOEXEC);
  if (new_sock->handle == INVALID_SOCKET || peer->sa_family != family) {
    int e = errno;
    if (new_sock->handle != INVALID_SOCKET) close(new_sock->handle);
    ki::handle_delete(new_sock);
    errno = e;
    return KIVO_INVALID_HANDLE;
  }
  return new_sock;
}

}  // namespace

namespace kivo::internal {

addrinfo *resolve_stream(const char *host, const char *service, int *rc) {
  addrinfo hints{};
  // AF_UNSPEC asks for both IPv4 and IPv6 addresses.
  hints.ai_family = AF_UNSPEC;
  // Naming the socket type avoids getting the same address again for datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  *rc = getaddrinfo(host, service, &hints, &list);
  return *rc == 0 ? list : nullptr;
}

}  // namespace kivo::internal

extern "C" {

// `addr` and `port` are in network order and stored unchanged: port 80 (0x0050) is passed as
// kivo_htons(80), which is 0x5000 on a little-endian machine.
int32_t kivo_socket_connect_with_timeout(kivo_handle_t handle, uint32_t addr, uint16_t port,
                                         uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  // The type must match because the address built below is always an IPv4 one.
  RVOF(KIVO_SOCKET_TYPE_IPV4 == p->sock_type, -1);
  sockaddr_in sa = kivo::internal::ipv4_sockaddr(addr, port);
  return socket_connect(p, reinterpret_cast<sockaddr *>(&sa), sizeof(sa), timeout_ms);
}

int32_t kivo_socket_connect(kivo_handle_t handle, uint32_t addr, uint16_t port) {
  return kivo_socket_connect_with_timeout(handle, addr, port, kDefaultConnectMs);
}

int32_t kivo_socket_connect_ipv6_with_timeout(kivo_handle_t handle, const uint8_t addr[16],
                                              uint16_t port, uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  RVOF(KIVO_SOCKET_TYPE_IPV6 == p->sock_type, -1);
  // ipv6_sockaddr copies 16 bytes from `addr` without a check of its own, so null has to be
  // stopped here.
  RVON(addr, -1);
  sockaddr_in6 sa = kivo::internal::ipv6_sockaddr(addr, port);
  return socket_connect(p, reinterpret_cast<sockaddr *>(&sa), sizeof(sa), timeout_ms);
}

int32_t kivo_socket_connect_ipv6(kivo_handle_t handle, const uint8_t addr[16], uint16_t port) {
  return kivo_socket_connect_ipv6_with_timeout(handle, addr, port, kDefaultConnectMs);
}

// Uses the abstract name space, so no file is involved; kivo_socket_connect_local_not_abstract
// reaches sockets in the socket directory.
int32_t kivo_socket_connect_local_with_timeout(kivo_handle_t handle, const char *name,
                                               uint32_t timeout_ms) {
  return connect_local(handle, name, true, timeout_ms);
}

int32_t kivo_socket_connect_local(kivo_handle_t handle, const char *name) {
  return connect_local(handle, name, true, kDefaultConnectMs);
}

int32_t kivo_socket_connect_local_not_abstract(kivo_handle_t handle, const char *name,
                                               uint32_t timeout_ms) {
  return connect_local(handle, name, false, timeout_ms);
}

// Tries the resolved addresses in order on the caller's one socket until one connects.
// `timeout_ms` applies to each attempt: three fitting addresses at 5000 ms may take 15 s. If none
// connects, the result is that of the last attempt.
int32_t kivo_socket_connect_ex(kivo_handle_t handle, const char *host, const char *service,
                               const char *device, uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  addrinfo *list = resolve(host, service);
  if (list == nullptr) return -1;
  int family = family_of(p->handle);
  int result = -2;
  bool tried = false;
  for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    // The one socket serves every attempt: an address of another family
    // could only fail, and would hide the result of a fitting one.
    if (ai->ai_family != family) continue;
    // Tells "no address of this family" apart from "every attempt failed", which are reported
    // differently below.
    tried = true;
    if (device != nullptr) {
      // A failed binding counts as a failed attempt: its code is returned unless a later address
      // replaces it.
      result = bind_device(p, device);
      if (result != 0) continue;
    }
    KIVO_TRACE("connecting %s:%s ...", host ? host : "", service ? service : "");
    result = socket_connect(p, ai->ai_addr, ai->ai_addrlen, timeout_ms);
    if (result == 0) break;
  }
  freeaddrinfo(list);
  if (!tried) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return result;
}

// Unlike kivo_socket_connect_ex, this creates a new socket per address, so IPv4 and IPv6 results
// can both be tried. The time-out again counts per address. The caller owns the returned handle.
kivo_handle_t kivo_socket_create_tcp_connection_with_timeout(const char *host, const char *service,
                                                             const char *device,
                                                             kivo_handle_t *pending,
                                                             uint32_t timeout_ms) {
  addrinfo *list = resolve(host, service);
  if (list == nullptr) return KIVO_INVALID_HANDLE;
  Socket *found = nullptr;
  for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    // A stop request is looked for before each address, so a stopping thread does not work through
    // the whole list.
    if (thread_asked_to_stop()) break;
    Socket *s = as_socket(kivo_socket_create(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    // A family the system does not support fails at creation; the next address may still work.
    if (s == nullptr) continue;
    if (device != nullptr && bind_device(s, device) != 0) {
      kivo_socket_destroy(s);
      continue;
    }
    // Another thread may read the slot to abort the connect by closing it.
    if (pending != nullptr) {
      __atomic_store_n(pending, static_cast<kivo_handle_t>(s), __ATOMIC_SEQ_CST);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    KIVO_TRACE("connecting %s:%s ...", host ? host : "", service ? service : "");
    int r = socket_connect(s, ai->ai_addr, ai->ai_addrlen, timeout_ms);
    if (pending != nullptr) {
      // The slot is cleared before the handle is either destroyed or returned, so it shows the
      // handle only around the connect.
      __atomic_store_n(pending, KIVO_INVALID_HANDLE, __ATOMIC_SEQ_CST);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    if (r == 0) {
      found = s;
      break;
    }
    // A failed socket is not used again; the next address starts with a fresh one.
    kivo_socket_destroy(s);
  }
  freeaddrinfo(list);
  // Still null when no address connected or a stop request ended the loop.
  return found;
}

kivo_handle_t kivo_socket_create_tcp_connection(const char *host, const char *service,
                                                const char *device, kivo_handle_t *pending) {
  return kivo_socket_create_tcp_connection_with_timeout(host, service, device, pending,
                                                        kDefaultConnectMs);
}

// On success the peer's address and port are stored in network order; either pointer may be null.
// On failure both are left as they were.
kivo_handle_t kivo_socket_accept(kivo_handle_t handle, uint32_t *addr, uint16_t *port,
                                 uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, KIVO_INVALID_HANDLE);
  RVOF(p->handle != INVALID_SOCKET, KIVO_INVALID_HANDLE);
  RVOF(KIVO_SOCKET_TYPE_IPV4 == p->sock_type, KIVO_INVALID_HANDLE);
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  kivo_handle_t s = accept_one(p, reinterpret_cast<sockaddr *>(&peer), &len, AF_INET, timeout_ms);
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  if (addr) *addr = peer.sin_addr.s_addr;
  if (port) *port = peer.sin_port;
  return s;
}

kivo_handle_t kivo_socket_accept_ipv6(kivo_handle_t handle, uint8_t addr[16], uint16_t *port,
                                      uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, KIVO_INVALID_HANDLE);
  RVOF(p->handle != INVALID_SOCKET, KIVO_INVALID_HANDLE);
  RVOF(KIVO_SOCKET_TYPE_IPV6 == p->sock_type, KIVO_INVALID_HANDLE);
  sockaddr_in6 peer{};
  socklen_t len = sizeof(peer);
  kivo_handle_t s = accept_one(p, reinterpret_cast<sockaddr *>(&peer), &len, AF_INET6, timeout_ms);
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  // The caller's buffer must have room for all 16 bytes, which stay in network order.
  if (addr) memcpy(addr, &peer.sin6_addr, 16);
  if (port) *port = peer.sin6_port;
  return s;
}

kivo_handle_t kivo_socket_accept_local(kivo_handle_t handle, char *name, uint32_t name_size,
                                       uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, KIVO_INVALID_HANDLE);
  RVOF(p->handle != INVALID_SOCKET, KIVO_INVALID_HANDLE);
  RVOF(KIVO_SOCKET_TYPE_LOCAL == p->sock_type, KIVO_INVALID_HANDLE);
  sockaddr_un peer;
  memset(&peer, 0, sizeof(peer));
  socklen_t len = sizeof(peer);
  kivo_handle_t s = accept_one(p, reinterpret_cast<sockaddr *>(&peer), &len, AF_UNIX, timeout_ms);
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  // `len` now holds the peer's real address length. When the peer has no usable name, `name` is
  // left unchanged and the connection is still returned, so a caller should clear the buffer
  // beforehand to notice this.
  if (name != nullptr && name_size != 0)
    kivo::internal::local_peer_name(&peer, len, name, name_size);
  return s;
}

}  // extern "C"
