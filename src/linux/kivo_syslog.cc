// A small system-log client: one datagram per message to the local log
// socket, in the traditional "<PRI>Mmm dd hh:mm:ss ident: msg" form.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Fixed buffers and a plain mutex: nothing on the logging path can throw.
struct SyslogState {
  PosixMutex mu;
  int sock KIVO_GUARDED_BY(mu) = -1;
  char ident[256] KIVO_GUARDED_BY(mu) = "";
  char path[sizeof(sockaddr_un::sun_path)] KIVO_GUARDED_BY(mu) = "/dev/log";
  bool path_too_long KIVO_GUARDED_BY(mu) = false;

  bool connect_locked() KIVO_REQUIRES(mu) {
    if (sock >= 0) return true;
    if (path_too_long) return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, sizeof(path));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      close(fd);
      return false;
    }
    sock = fd;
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

  PosixMutexLock lock(&state.mu);
  char *msg = nullptr;
  int len = asprintf(&msg, "<%d>%s %s: %s", kFacilityUser | priority, stamp,
                     state.ident[0] != '\0' ? state.ident : short_name(), text ? text : "");
  if (len < 0) return;  // out of memory: the message is dropped, not the caller
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!state.connect_locked()) break;
    if (send(state.sock, msg, (size_t)len, MSG_NOSIGNAL) >= 0) break;
    // The log daemon may have restarted: reconnect once.
    state.disconnect_locked();
  }
  free(msg);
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
