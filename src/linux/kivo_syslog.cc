// A small system-log client: one datagram per message to the local log
// socket, in the traditional "<PRI>Mmm dd hh:mm:ss ident: msg" form.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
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
std::atomic<int> mask{0xFF};

// Caller holds mu.
bool connect_locked() {
  if (sock >= 0) return true;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    close(fd);
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  sock = fd;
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

void syslog_set_mask(int m) { mask.store(m, std::memory_order_relaxed); }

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
    if (send(sock, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return;
    // The log daemon may have restarted: reconnect once.
    disconnect_locked();
  }
}

}  // namespace kivo::internal

extern "C" void kivo_testing_set_syslog_path(const char *p) {
  std::lock_guard<std::mutex> lock(mu);
  path = p ? p : kDefaultPath;
  disconnect_locked();
}
