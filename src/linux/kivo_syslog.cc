// A small system-log client: one message at a time to the local log socket,
// in the traditional "<PRI>Mmm dd hh:mm:ss ident: msg" form. A datagram
// socket gets one datagram per message; a log daemon that listens on a
// stream socket gets each message followed by a zero byte, as the C
// library's client frames them. After the daemon restarts (a failed send)
// the client connects again, of whichever type the socket now is.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "kivo_internal.h"
#include "kivo_testing.h"

namespace {

constexpr int kFacilityUser = 1 << 3;
constexpr const char *kDefaultPath = "/dev/log";

std::mutex mu;
int sock = -1;                    // guarded by mu
std::string ident;                // guarded by mu
std::string path = kDefaultPath;  // guarded by mu
bool stream = false;              // guarded by mu
std::atomic<int> mask{0xFF};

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

// Caller holds mu.
bool connect_locked() {
  if (sock >= 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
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

// The whole message, or false; a stream left with part of a frame is
// useless and is dropped by the caller.
bool send_locked(const std::string &msg) {
  if (!stream) return send(sock, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0;
  const char *p = msg.c_str();
  size_t left = msg.size() + 1;  // with the terminating zero byte
  while (left > 0) {
    ssize_t n = send(sock, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void disconnect_locked() {
  if (sock >= 0) close(sock);
  sock = -1;
}

}  // namespace

namespace kivo::internal {

void syslog_open(const char *id) {
  std::lock_guard<std::mutex> lock(mu);
  ident = id ? id : "";
  disconnect_locked();
}

void syslog_close() {
  std::lock_guard<std::mutex> lock(mu);
  disconnect_locked();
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

  std::lock_guard<std::mutex> lock(mu);
  std::string msg = "<" + std::to_string(kFacilityUser | priority) + ">" + stamp + " " +
                    (ident.empty() ? short_name() : ident) + ": " + (text ? text : "");
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect_locked()) return;
    if (send_locked(msg)) return;
    // The log daemon may have restarted: reconnect once.
    disconnect_locked();
  }
}

bool syslog_target(char *out_path, size_t path_size, char *out_ident, size_t ident_size) {
  std::lock_guard<std::mutex> lock(mu);
  const std::string &id = ident.empty() ? std::string(short_name()) : ident;
  if (path.size() >= path_size || id.size() >= ident_size) return false;
  memcpy(out_path, path.c_str(), path.size() + 1);
  memcpy(out_ident, id.c_str(), id.size() + 1);
  return true;
}

}  // namespace kivo::internal

extern "C" void kivo_testing_set_syslog_path(const char *p) {
  std::lock_guard<std::mutex> lock(mu);
  path = p ? p : kDefaultPath;
  disconnect_locked();
}
