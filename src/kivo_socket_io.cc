// Data transfer on socket handles: waits, receives, sends, the connectedness
// test and the traffic dump.
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "kivo_internal.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"

namespace ki = kivo::internal;
using kivo::internal::as_socket;
using kivo::internal::Socket;

namespace {

void dump_traffic(const char *label, const void *data, uint32_t len) {
  if (!kivo::internal::socket_traffic_logging() || kivo_log_level < KIVO_LOG_LEVEL_INFO) return;
  // Logging may change errno, and callers read it after the transfer functions return.
  int e = errno;
  kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_INFO, KIVO_FILE_NAME, __LINE__, __func__,
               label, data, len);
  errno = e;
}

// A count beyond what the i32 result can report is cut to that.
size_t clamp_len(uint32_t len) { return len > INT_MAX ? (size_t)INT_MAX : len; }

}  // namespace

namespace kivo::internal {
thread_local bool t_recv_wait_first = false;
}  // namespace kivo::internal

extern "C" {

int32_t kivo_socket_wait_for_recv(kivo_handle_t handle, uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, 0);
  // The false becomes 0, so a handle without a descriptor looks the same as a time-out; -1 is left
  // for a failed poll.
  RVOF(p->handle != -1, false);
  // 0 waits 1 ms.
  return ki::poll_fd(p->handle, POLLIN, ki::Deadline::after_ms_at_least_1(timeout_ms));
}

int32_t kivo_socket_recv(kivo_handle_t handle, uint8_t *buf, uint32_t len, uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  if (timeout_ms != KIVO_SOCKET_WAIT_FOREVER) {
    // Bytes that are there already need no poll.
    bool wait_first = ki::t_recv_wait_first;
    ki::t_recv_wait_first = false;
    ssize_t got = wait_first ? -1 : recv(p->handle, buf, clamp_len(len), MSG_DONTWAIT);
    if (got > 0) {
      dump_traffic("[RX]", buf, (uint32_t)got);
      return (int32_t)got;
    }
    if (got == 0) return -1;  // the peer closed its side
    // Otherwise (nothing yet, or an error the receive below reports) wait.
    // 0 waits 1 ms.
    int n = ki::poll_fd(p->handle, POLLIN, ki::Deadline::after_ms_at_least_1(timeout_ms));
    if (n < 0) {
      KIVO_SOCKET_TRAFFIC("[%p] select return [%d], errno = [%d]", KIVO_FD_AS_PTR(p->handle), n,
                          errno);
      return -1;
    }
    if (n == 0) return 0;
  }
  ssize_t r = recv(p->handle, buf, clamp_len(len), 0);
  KIVO_SOCKET_TRAFFIC("[%p] recv return [%d], errno = [%d]", KIVO_FD_AS_PTR(p->handle), (int)r,
                      errno);
  if (r == 0) return -1;  // the peer closed its side
  if (r > 0) dump_traffic("[RX]", buf, (uint32_t)r);
  return (int32_t)r;
}

// Here 0 may mean a time-out, an empty datagram or a sender that is not IPv4. `addr` and `port`
// are written only when the result is positive, both in network order.
int32_t kivo_socket_recvfrom(kivo_handle_t handle, void *buf, uint32_t len, uint32_t *addr,
                             uint16_t *port, uint32_t timeout_ms) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  if (timeout_ms != KIVO_SOCKET_WAIT_FOREVER) {
    // 0 polls once.
    int n = ki::poll_fd(p->handle, POLLIN, ki::Deadline::after_ms(timeout_ms));
    if (n <= 0) {
      KIVO_SOCKET_TRAFFIC("[%p] select return [%d], errno = [%d]", KIVO_FD_AS_PTR(p->handle), n,
                          errno);
      return n;
    }
  }
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  ssize_t r =
      recvfrom(p->handle, buf, clamp_len(len), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  KIVO_SOCKET_TRAFFIC("[%p] recvfrom return [%d], errno = [%d]", KIVO_FD_AS_PTR(p->handle), (int)r,
                      errno);
  if (r <= 0) return (int32_t)r;
  // An IPv6 sender, for instance, fails the family test. Its datagram has already been taken from
  // the queue, so it is dropped and not offered again.
  if (from_len < sizeof(from) || from.sin_family != AF_INET) return 0;
  if (addr) *addr = from.sin_addr.s_addr;
  if (port) *port = from.sin_port;
  dump_traffic("[RX]", buf, (uint32_t)r);
  return (int32_t)r;
}

// The result may be smaller than `len`, since send can accept part of the data; the caller has to
// send the rest.
int32_t kivo_socket_send(kivo_handle_t handle, const void *buf, int32_t len) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  // A negative length would turn into a huge size_t in the call to send.
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  // The dump is made before sending, so it shows the bytes offered, which may be more than were
  // accepted.
  if (len > 0) dump_traffic("[TX]", buf, (uint32_t)len);
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE would
  // by default end the process.
  ssize_t r = send(p->handle, buf, (size_t)len, MSG_NOSIGNAL);
  KIVO_SOCKET_TRAFFIC("[%p] send return [%d], errno = [%d]", KIVO_FD_AS_PTR(p->handle), (int)r,
                      errno);
  return (int32_t)r;
}

int32_t kivo_socket_sendto(kivo_handle_t handle, const void *buf, uint32_t len, uint32_t addr,
                           uint16_t port) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  sockaddr_in to = kivo::internal::ipv4_sockaddr(addr, port);
  if (len > 0) dump_traffic("[TX]", buf, len);
  // The result is an i32, hence the cut: a `len` of 3000000000 is passed on as 2147483647.
  ssize_t r = sendto(p->handle, buf, clamp_len(len), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&to), sizeof(to));
  KIVO_SOCKET_TRAFFIC("[%p] sendto return [%d], errno = [%d]", KIVO_FD_AS_PTR(p->handle), (int)r,
                      errno);
  return (int32_t)r;
}

// Passes three tests in turn: the socket is writable, has no pending error, and its peer has not
// closed the stream.
bool kivo_socket_is_connected(kivo_handle_t handle) {
  Socket *p = as_socket(handle);
  if (p == nullptr || p->handle == INVALID_SOCKET) return false;
  // A zero time-out asks once without waiting. A socket still connecting is not writable yet and
  // counts as not connected.
  int n = ki::poll_fd(p->handle, POLLOUT, ki::Deadline::after_ms(0));
  KIVO_SOCKET_TRAFFIC("select return %d, errno = %d", n, errno);
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  int r = getsockopt(p->handle, SOL_SOCKET, SO_ERROR, &err, &len);
  KIVO_SOCKET_TRAFFIC("getsockopt return %d, errno = %d, err = %d", r, errno, err);
  if (r != 0) return false;
  if (err != 0) {
    // Reading SO_ERROR also clears it on the socket, so errno is where the caller can still find
    // the reason.
    errno = err;
    return false;
  }
  char peek[16];
  // MSG_PEEK leaves the bytes for the next real receive, and MSG_DONTWAIT keeps a quiet connection
  // from blocking the test.
  ssize_t got = recv(p->handle, peek, sizeof(peek), MSG_PEEK | MSG_DONTWAIT);
  KIVO_SOCKET_TRAFFIC("recv return %d, errno = %d", (int)got, errno);
  // Nothing to read yet is the normal state of an idle open connection, so it counts as connected.
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // Waiting data means connected, while 0 means the peer has closed its side.
  return got > 0;
}

}  // extern "C"
