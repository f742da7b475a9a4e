// Socket handles: creation, attributes, options, binding and listening.
#include "kivo_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_socket_internal.h"
#include "kivo_sync_internal.h"
#include "linux/kivo_shared_path.h"

namespace ki = kivo::internal;
using kivo::internal::as_socket;
using kivo::internal::Socket;

namespace kivo::internal {

namespace {

// Set by kivo_socket_init and cleared by kivo_socket_uninit. It guards no other data, so relaxed
// reads are enough.
std::atomic<bool> g_traffic{false};

const char kDefaultLocalDir[] = "/tmp/kivo";
// A fixed buffer: setting it cannot throw. Longer directories could not make
// a socket address anyway.
constinit PosixMutex g_dir_mutex;
char g_local_dir[sizeof(sockaddr_un::sun_path)] KIVO_GUARDED_BY(g_dir_mutex) = "/tmp/kivo";

}  // namespace

bool socket_traffic_logging() { return g_traffic.load(std::memory_order_relaxed); }

const char *local_socket_dir() {
  PosixMutexLock lock(&g_dir_mutex);
  // The text only changes in tests, between uses.
  return g_local_dir;
}

// Null restores the default directory. Text longer than the buffer is cut by snprintf.
void set_local_socket_dir(const char *dir) {
  PosixMutexLock lock(&g_dir_mutex);
  snprintf(g_local_dir, sizeof(g_local_dir), "%s", dir ? dir : kDefaultLocalDir);
}

// Returns 0, or -1 with errno EINVAL for a null name and ENAMETOOLONG for one that does not fit.
// The length put in *len does not count a terminating NUL.
int local_address(const char *name, bool abstract, sockaddr_un *addr, socklen_t *len) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A name that does not fit is refused: cutting it would name another peer.
  int n;
  if (abstract) {
    // Writing starts at byte 1, so byte 0 stays zero from the memset, which marks an abstract
    // address on Linux. There the length decides where the name ends: "a" gives 12 characters of
    // text and a length of 2 + 1 + 12 = 15, and counting a trailing zero would make a different
    // name.
    n = snprintf(addr->sun_path + 1, sizeof(addr->sun_path) - 1, "/kivo/sock/%s", name);
    if (n <= 0) return -1;
    // snprintf returns the length the full text needs, without its NUL, so a result equal to the
    // space already means it was cut.
    if ((size_t)n >= sizeof(addr->sun_path) - 1) {
      errno = ENAMETOOLONG;
      return -1;
    }
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + n);
  } else {
    // With the default directory, the name "a" becomes /tmp/kivo/a.sock.
    n = snprintf(addr->sun_path, sizeof(addr->sun_path), "%s/%s.sock", local_socket_dir(), name);
    if (n <= 0) return -1;
    if ((size_t)n >= sizeof(addr->sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + n);
  }
  return 0;
}

// Shared first step of both local binds: the handle must be a socket, still open and of the local
// type before an address is built. *out is already set when only the name is refused, so callers
// go by the return value.
int local_target(kivo_handle_t handle, const char *name, bool abstract, Socket **out,
                 sockaddr_un *addr, socklen_t *len) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  RVOF(KIVO_SOCKET_TYPE_LOCAL == p->sock_type, -1);
  *out = p;
  return local_address(name, abstract, addr, len);
}

}  // namespace kivo::internal

namespace {

// A domain outside these three gives 0. kivo_socket_create does not stop on that; the bind
// functions compare the stored type and refuse a mismatch.
uint32_t type_of_domain(int domain) {
  switch (domain) {
    case AF_INET:
      return KIVO_SOCKET_TYPE_IPV4;
    case AF_INET6:
      return KIVO_SOCKET_TYPE_IPV6;
    case AF_UNIX:
      return KIVO_SOCKET_TYPE_LOCAL;
    default:
      return 0;
  }
}

// Common body of the broadcast, address reuse and no-delay setters. Returns what setsockopt
// returns, or -1 when the handle is not usable.
int32_t set_int_option(kivo_handle_t h, int level, int option, int on) {
  Socket *p = as_socket(h);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  return setsockopt(p->handle, level, option, &on, sizeof(on));
}

int bind_logged(Socket *p, const sockaddr *sa, socklen_t len) {
  int r = bind(p->handle, sa, len);
  if (r != 0) KIVO_DEBUG("errno = %d", errno);
  return r;
}

bool bind_named(Socket *p, const char *name, const sockaddr_un *sa, socklen_t len) {
  if (bind(p->handle, reinterpret_cast<const sockaddr *>(sa), len) == 0) return true;
  // Logging may change errno, so the value from bind is kept and put back for the caller.
  int e = errno;
  KIVO_ERROR("bind %s failed, error = %d (%s)", name, e, strerror(e));
  errno = e;
  return false;
}

}  // namespace

extern "C" {

const uint8_t KIVO_IN6ADDR_ANY[16] = {0};
const uint8_t KIVO_IN6ADDR_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool kivo_socket_init(void) try {
  KIVO_TRACE("");
  const char *v = getenv("KIVO_LOG_SOCKET");
  kivo::internal::g_traffic.store(v != nullptr && strcasecmp(v, "1") == 0);
  kivo::internal::if_snapshot_load();
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_socket_uninit(void) try {
  KIVO_TRACE("");
  kivo::internal::if_snapshot_free();
  kivo::internal::g_traffic.store(false);
}
KIVO_CATCH_ALL()

kivo_handle_t kivo_socket_create(int domain, int type, int protocol) {
  Socket *p = ki::handle_new<Socket>(KIVO_HANDLE_TYPE_SOCKET);
  RVON(p, KIVO_INVALID_HANDLE);
  p->sock_type = type_of_domain(domain);
  // Setting close-on-exec at creation leaves no moment in which a fork and exec on another thread
  // could inherit the descriptor.
  p->handle = socket(domain, type | SOCK_CLOEXEC, protocol);
  if (p->handle == INVALID_SOCKET) {
    int saved = errno;
    ki::handle_delete(p);
    errno = saved;
    return KIVO_INVALID_HANDLE;
  }
  return p;
}

kivo_handle_t kivo_socket_create_tcp(void) {
  return kivo_socket_create(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

kivo_handle_t kivo_socket_create_tcp_ipv6(void) {
  return kivo_socket_create(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
}

kivo_handle_t kivo_socket_create_tcp_local(void) {
  // kivo_socket_create adds SOCK_CLOEXEC as well; setting the same bit twice changes nothing.
  // Protocol 0 picks the default for local sockets.
  return kivo_socket_create(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

kivo_handle_t kivo_socket_create_udp(void) {
  return kivo_socket_create(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

kivo_handle_t kivo_socket_create_udp_ipv6(void) {
  return kivo_socket_create(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
}

// 0 stands both for an invalid handle and for a domain that type_of_domain does not map.
uint32_t kivo_socket_type(kivo_handle_t handle) {
  Socket *p = as_socket(handle);
  RVON(p, 0);
  return p->sock_type;
}

bool kivo_socket_is_ipv4(kivo_handle_t handle) {
  return kivo_socket_type(handle) == KIVO_SOCKET_TYPE_IPV4;
}

bool kivo_socket_is_ipv6(kivo_handle_t handle) {
  return kivo_socket_type(handle) == KIVO_SOCKET_TYPE_IPV6;
}

bool kivo_socket_is_local(kivo_handle_t handle) {
  return kivo_socket_type(handle) == KIVO_SOCKET_TYPE_LOCAL;
}

// The handle keeps ownership: kivo_socket_destroy closes this descriptor, so the caller must not
// close it too.
int32_t kivo_socket_get_fd(kivo_handle_t handle) {
  Socket *p = as_socket(handle);
  RVON(p, INVALID_SOCKET);
  return p->handle;
}

// Ends both directions but keeps the descriptor and the handle; kivo_socket_destroy is still
// needed to release them.
int32_t kivo_socket_shutdown(kivo_handle_t handle) {
  Socket *p = as_socket(handle);
  if (p == nullptr) return -1;
  int r = shutdown(p->handle, SHUT_RDWR);
  KIVO_SOCKET_TRAFFIC("[%p] shutdown return [%d], error = %d", KIVO_FD_AS_PTR(p->handle), r, errno);
  return r;
}

void kivo_socket_destroy(kivo_handle_t handle) {
  Socket *p = as_socket(handle);
  if (p == nullptr) return;
  if (p->handle != INVALID_SOCKET) {
    // errno is restored after the cleanup, so a caller can destroy a socket on an error path and
    // still report the first error.
    int saved = errno;
    // shutdown acts on the connection itself, even where another process holds a duplicate of the
    // descriptor; close alone would only drop this one.
    shutdown(p->handle, SHUT_RDWR);
    KIVO_SOCKET_TRAFFIC("[%p] close", KIVO_FD_AS_PTR(p->handle));
    close(p->handle);
    errno = saved;
  }
  ki::handle_delete(p);
}

int32_t kivo_socket_set_nonblock(kivo_handle_t handle, bool on) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  // The current flags are read first because F_SETFL replaces the whole set; only O_NONBLOCK is
  // changed.
  int flags = fcntl(p->handle, F_GETFL);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(p->handle, F_SETFL, flags);
}

int32_t kivo_socket_setopt_broadcast(kivo_handle_t handle, int on) {
  return set_int_option(handle, SOL_SOCKET, SO_BROADCAST, on);
}

int32_t kivo_socket_setopt_reuse_addr(kivo_handle_t handle, int on) {
  return set_int_option(handle, SOL_SOCKET, SO_REUSEADDR, on);
}

int32_t kivo_socket_setopt_tcp_nodelay(kivo_handle_t handle, int on) {
  return set_int_option(handle, IPPROTO_TCP, TCP_NODELAY, on);
}

int32_t kivo_socket_setopt_bind_to_device(kivo_handle_t handle, const char *ifname) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  // No name (length 0) removes the binding.
  socklen_t len = ifname ? (socklen_t)strlen(ifname) : 0;
  return setsockopt(p->handle, SOL_SOCKET, SO_BINDTODEVICE, ifname, len);
}

// Only an IPv4 socket is accepted, so the sockaddr_in built here fits the family of the
// descriptor.
int32_t kivo_socket_bind(kivo_handle_t handle, uint32_t addr, uint16_t port) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  RVOF(KIVO_SOCKET_TYPE_IPV4 == p->sock_type, -1);
  sockaddr_in sa = kivo::internal::ipv4_sockaddr(addr, port);
  return bind_logged(p, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

int32_t kivo_socket_bind_ipv6(kivo_handle_t handle, const uint8_t addr[16], uint16_t port) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  RVOF(KIVO_SOCKET_TYPE_IPV6 == p->sock_type, -1);
  // The address is an array parameter, which is a plain pointer and can be null, so it is checked
  // before ipv6_sockaddr gets it.
  RVON(addr, -1);
  sockaddr_in6 sa = kivo::internal::ipv6_sockaddr(addr, port);
  return bind_logged(p, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

// An abstract name has no file, so unlike the variant below this needs no directory, no removal of
// a stale entry and no mode. The kernel frees the name when the socket is closed.
int32_t kivo_socket_bind_local(kivo_handle_t handle, const char *name) {
  Socket *p;
  sockaddr_un sa;
  socklen_t len;
  if (kivo::internal::local_target(handle, name, true, &p, &sa, &len) != 0) return -1;
  return bind_named(p, name, &sa, len) ? 0 : -1;
}

// The order matters: the directory must exist before bind can create the socket file, a stale
// entry must go before bind, and the mode can be set only once the file is there. A bad handle or
// name gives -1, a later failure KIVO_ERRLN.
int32_t kivo_socket_bind_local_not_abstract(kivo_handle_t handle, const char *name) {
  Socket *p;
  sockaddr_un sa;
  socklen_t len;
  if (kivo::internal::local_target(handle, name, false, &p, &sa, &len) != 0) return -1;
  // The shared directory of socket files: world-writable and sticky, so one
  // user cannot remove or replace another's socket; used only when it is a
  // real directory that nobody else can tamper with.
  if (kivo::internal::shared_dir_make(kivo::internal::local_socket_dir(), 01777) != 0)
    return KIVO_ERRLN;
  // A stale entry of any kind but a directory is removed; unlink never
  // follows a link, so nothing outside is touched.
  struct stat st;
  // bind fails on a path that exists, even when no process uses that socket any more. lstat looks
  // at a link itself, so a dangling one is found and removed too. A directory stays, and bind then
  // reports the error.
  if (lstat(sa.sun_path, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(sa.sun_path);
  if (!bind_named(p, name, &sa, len)) return KIVO_ERRLN;
  // The mode is set on the socket just bound and nothing else: a link that
  // another user renames over the name meanwhile is refused, not followed.
  if (kivo::internal::shared_path_set_mode(sa.sun_path, S_IFSOCK, 0666) != 0) {
    int e = errno;
    KIVO_ERROR("chmod %s failed, error = %d (%s)", sa.sun_path, e, strerror(e));
    errno = e;
    return KIVO_ERRLN;
  }
  return 0;
}

int32_t kivo_socket_listen(kivo_handle_t handle, uint16_t backlog) {
  Socket *p = as_socket(handle);
  RVON(p, -1);
  RVOF(p->handle != INVALID_SOCKET, -1);
  // The backlog is capped at 128: 50 is passed on as 50, 1000 as 128.
  return listen(p->handle, backlog < 128 ? backlog : 128);
}

// errno belongs to the calling thread and later calls can overwrite it, so ask on the same thread
// right after the failure.
int32_t kivo_socket_errno(void) { return errno; }

// The text may be overwritten by a later strerror call, so copy it if it has to last.
const char *kivo_socket_errstr(void) { return strerror(errno); }

}  // extern "C"

// Ties the type tag that kivo_socket_create gives its handles to the function that closes them.
KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_SOCKET, kivo_socket_destroy);
