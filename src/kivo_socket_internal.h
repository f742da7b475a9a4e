// Internal pieces of the socket module shared by its source files and tests.
#ifndef KIVO_SOCKET_INTERNAL_H_
#define KIVO_SOCKET_INTERNAL_H_

#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_socket.h"

namespace kivo::internal {

using Socket = kivo_socket_t;
static_assert(sizeof(Socket) == 12, "the handle is 12 bytes");

// The socket behind `handle`. Null for a null handle (silently: callers
// report it with their own check) and, with a DEBUG line, for another kind.
inline Socket *as_socket(kivo_handle_t handle, const char *file = __builtin_FILE(),
                         int line = __builtin_LINE(), const char *func = __builtin_FUNCTION()) {
  return handle_peek<Socket>(handle, KIVO_HANDLE_TYPE_SOCKET, file, line, func);
}

// Socket addresses from network-order addresses and ports, for bind and
// connect alike.
inline sockaddr_in ipv4_sockaddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = port;
  return sa;
}

inline sockaddr_in6 ipv6_sockaddr(const uint8_t addr[16], uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  memcpy(&sa.sin6_addr, addr, 16);
  sa.sin6_port = port;
  return sa;
}

// Waits until `fd` reports one of `events` (or an error) or the deadline
// passes; a signal does not end the wait early. > 0 ready, 0 time-out, -1
// error with errno set.
int poll_fd(int fd, short events, const Deadline &deadline);

// Set by a reader that drained its socket on the last receive (so nothing
// is likely queued yet): the next timed receive of this thread waits for
// data first instead of trying at once. Cleared by that receive.
extern thread_local bool t_recv_wait_first;

// The interface-address snapshot read at module start-up.
void if_snapshot_load();
void if_snapshot_free();

// Whether "KIVO_LOG_SOCKET" asked for traffic messages.
bool socket_traffic_logging();

// The local socket address of `name`: abstract or in the socket directory.
// -1 (errno set) when the name is null or does not fit.
int local_address(const char *name, bool abstract, sockaddr_un *addr, socklen_t *len);

// The checks every local-only operation makes (logged as written here) and
// then the address of `name`; -1 when either fails.
int local_target(kivo_handle_t handle, const char *name, bool abstract, Socket **out,
                 sockaddr_un *addr, socklen_t *len);

// The bound name of a local peer from the `len` bytes of its address; false
// when the peer is unbound or its address is not one of our names.
bool local_peer_name(const sockaddr_un *addr, socklen_t len, char *name, uint32_t name_size);

// Directory of file-form local sockets; tests point it at a temporary one.
const char *local_socket_dir();
void set_local_socket_dir(const char *dir);  // null restores "/tmp/kivo"

// Builds the IPv4/UDP packet sent by kivo_socket_send_raw_udp into `packet`
// (at least 28 + len bytes); returns its length.
size_t build_raw_udp(uint8_t *packet, uint32_t dst_ip, uint16_t dst_port, uint32_t src_ip,
                     uint16_t src_port, const void *data, uint32_t len);

// One datagram of a route dump. Sets *gateway and returns 1 at the first IPv4
// default route of the main table leaving through interface `if_index`; 0 to
// go on reading (*done set when the dump has ended); -1 when malformed.
int route_dump_scan(const uint8_t *data, size_t len, uint32_t if_index, uint32_t *gateway,
                    bool *done);

// Where the interface entries are read ("/sys/class/net"); a test seam.
void set_sys_class_net_dir(const char *dir);  // null restores
void reset_physical_if_list();

// The stream addresses of a host and service, any family, in the
// resolver's order (freeaddrinfo them); null with the resolver's code in *rc.
struct addrinfo *resolve_stream(const char *host, const char *service, int *rc);

// Out of descriptors (EMFILE, ENFILE) or kernel memory, a listening socket
// stays readable and every accept fails at once: an accept loop that simply
// tries again spins on a core. A loop keeps one of these, reports each
// failed accept and each accepted peer to it, and waits pause_ms() when
// failed() says so. The first failure of a burst logs one WARN naming the
// loop; the end of a burst one INFO with its count. One thread per object.
class AcceptBackoff {
 public:
  static constexpr uint32_t kPauseMs = 100;

  static bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  }

  // After an accept that failed with `err`: true when the loop should wait
  // pause_ms() before its next accept (the peers stay queued meanwhile).
  bool failed(int err, const char *loop_name) {
    if (!out_of_resources(err)) return false;
    if (failures_++ == 0)
      KIVO_WARN("%s: accept failed, error = %d (%s); pausing accepts until descriptors are free",
                loop_name, err, strerror(err));
    return true;
  }
  // After an accept that succeeded: ends a burst.
  void succeeded(const char *loop_name) {
    if (failures_ == 0) return;
    KIVO_INFO("%s: accepting again after %u failed accepts", loop_name, failures_);
    failures_ = 0;
  }
  bool in_burst() const { return failures_ != 0; }
  uint32_t pause_ms() const { return kPauseMs; }

 private:
  uint32_t failures_ = 0;
};

}  // namespace kivo::internal

// Traffic messages: written at INFO only while traffic logging is on.
#define KIVO_SOCKET_TRAFFIC(...)                                            \
  do {                                                                      \
    if (::kivo::internal::socket_traffic_logging()) KIVO_INFO(__VA_ARGS__); \
  } while (0)

// The descriptor stands where the messages print a pointer.
#define KIVO_FD_AS_PTR(fd) ((void *)(intptr_t)(fd))

#endif  // KIVO_SOCKET_INTERNAL_H_
