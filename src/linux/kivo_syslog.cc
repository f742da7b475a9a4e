// A small system-log client: one message at a time to the local log socket,
// in the traditional "<PRI>Mmm dd hh:mm:ss ident: msg" form. A datagram
// socket gets one datagram per message; a log daemon that listens on a
// stream socket gets each message followed by a zero byte, as the C
// library's client frames them. After the daemon restarts (a failed send)
// the client connects again, of whichever type the socket now is.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "kivo_internal.h"
#include "kivo_sync_internal.h"
#include "kivo_testing.h"

namespace {

using kivo::internal::PosixMutex;
using kivo::internal::PosixMutexLock;

constexpr int kFacilityUser = 1 << 3;
constexpr const char *kDefaultPath = "/dev/log";

// A daemon that stops reading must not hang every thread that logs.
constexpr int kStreamSendTimeoutMs = 1000;

int connect_as(int type, const sockaddr_un &addr) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Fixed buffers and a plain mutex: nothing on the logging path can throw.
struct SyslogState {
  PosixMutex mu;
  int sock KIVO_GUARDED_BY(mu) = -1;
  bool stream KIVO_GUARDED_BY(mu) = false;
  char ident[256] KIVO_GUARDED_BY(mu) = "";
  char path[sizeof(sockaddr_un::sun_path)] KIVO_GUARDED_BY(mu) = "/dev/log";
  bool path_too_long KIVO_GUARDED_BY(mu) = false;

  bool connect_locked() KIVO_REQUIRES(mu) {
    if (sock >= 0) return true;
    if (path_too_long) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, sizeof(path));
    int fd = connect_as(SOCK_DGRAM, addr);
    stream = false;
    if (fd < 0 && errno == EPROTOTYPE) {
      fd = connect_as(SOCK_STREAM, addr);
      if (fd >= 0) {
        stream = true;
        timeval tv = {kStreamSendTimeoutMs / 1000, (kStreamSendTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      }
    }
    if (fd < 0) return false;
    sock = fd;
    return true;
  }

  // The whole message of `len` bytes (a zero byte follows it), or false; a
  // stream left with part of a frame is useless and is dropped by the caller.
  bool send_locked(const char *msg, size_t len) KIVO_REQUIRES(mu) {
    if (!stream) return send(sock, msg, len, MSG_NOSIGNAL) >= 0;
    const char *p = msg;
    size_t left = len + 1;  // with the terminating zero byte
    while (left > 0) {
      ssize_t n = send(sock, p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  void disconnect_locked() KIVO_REQUIRES(mu) {
    if (sock >= 0) close(sock);
    sock = -1;
  }
};

constinit SyslogState state;
std::atomic<int> mask{0xFF};

}  // namespace

namespace kivo::internal {

void syslog_open(const char *id) {
  PosixMutexLock lock(&state.mu);
  snprintf(state.ident, sizeof(state.ident), "%s", id ? id : "");
  state.disconnect_locked();
}

void syslog_close() {
  PosixMutexLock lock(&state.mu);
  state.disconnect_locked();
}

// Our client and the C library's, for a program that calls syslog itself
// beside the library.
void syslog_set_mask(int m) {
  mask.store(m, std::memory_order_relaxed);
  // setlogmask(0) only reads the mask: an empty mask keeps the old one there.
  if (m != 0) setlogmask(m);
}

void syslog_send(int priority, const char *text) {
  if (priority < 0) priority = 0;
  if (priority > 7) priority = 7;
  if ((mask.load(std::memory_order_relaxed) & (1 << priority)) == 0) return;

  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%b %e %T", &tm);

  PosixMutexLock lock(&state.mu);
  char *msg = nullptr;
  int len = asprintf(&msg, "<%d>%s %s: %s", kFacilityUser | priority, stamp,
                     state.ident[0] != '\0' ? state.ident : short_name(), text ? text : "");
  if (len < 0) return;  // out of memory: the message is dropped, not the caller
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!state.connect_locked()) break;
    if (state.send_locked(msg, (size_t)len)) break;
    // The log daemon may have restarted: reconnect once.
    state.disconnect_locked();
  }
  free(msg);
}

bool syslog_target(char *out_path, size_t path_size, char *out_ident, size_t ident_size) {
  PosixMutexLock lock(&state.mu);
  const char *id = state.ident[0] != '\0' ? state.ident : short_name();
  if (state.path_too_long || strlen(state.path) >= path_size || strlen(id) >= ident_size)
    return false;
  memcpy(out_path, state.path, strlen(state.path) + 1);
  memcpy(out_ident, id, strlen(id) + 1);
  return true;
}

}  // namespace kivo::internal

extern "C" void kivo_testing_set_syslog_path(const char *p) {
  PosixMutexLock lock(&state.mu);
  const char *want = p ? p : kDefaultPath;
  // A path the socket address cannot hold connects nowhere.
  state.path_too_long = strlen(want) >= sizeof(state.path);
  snprintf(state.path, sizeof(state.path), "%s", state.path_too_long ? "" : want);
  state.disconnect_locked();
}
