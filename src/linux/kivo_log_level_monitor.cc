// The log-level file: one small file per application that holds the level
// of its running process, so a process in the background can be told a new
// level. The file persists, so a restarted process adopts its last level.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kivo_file.h"
#include "kivo_internal.h"
#include "kivo_log.h"
#include "kivo_shared_path.h"
#include "kivo_sync_internal.h"
#include "kivo_process.h"
#include "kivo_testing.h"

namespace {

constexpr const char *kDefaultDir = "/tmp/kivo_log_level";
constexpr size_t kPathSize = 256;
constexpr size_t kReadMax = 4096;  // a level name and blanks; more is no level

// Fixed buffers and a plain mutex: nothing here can throw out of a C call.
constinit kivo::internal::PosixMutex mu;
char level_dir[kPathSize] KIVO_GUARDED_BY(mu) = "/tmp/kivo_log_level";
char level_path[kPathSize] KIVO_GUARDED_BY(mu);  // written once at start
kivo_file_monitor_t *monitor KIVO_GUARDED_BY(mu) = nullptr;

// The file's text (at most kReadMax bytes, terminated), or false when it
// cannot be read (or is refused).
bool read_text(const char *path, char (&text)[kReadMax + 1]) {
  int fd = kivo::internal::shared_file_open(path, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return false;
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, text + used, kReadMax - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += (size_t)n;
    if (used == kReadMax) break;
  }
  close(fd);
  text[used] = '\0';
  return true;
}

int log_level_file_read(const char *path) {
  char text[kReadMax + 1];
  bool ok = read_text(path, text);
  KIVO_DEBUG("read %s get %s", path, ok ? text : "(null)");
  if (!ok) return KIVO_LOG_LEVEL_NOW();
  return kivo::internal::log_level_parse(text);
}

int kivo_log_level_config_file_change_handler(kivo_file_monitor_t *, const char *path, int,
                                              void *) {
  int level = log_level_file_read(path);
  int now = KIVO_LOG_LEVEL_NOW();
  if (level == now) return 0;
  KIVO_WARN("change the log level from %s to %s", kivo::internal::log_level_name(now),
            kivo::internal::log_level_name(level));
  kivo_log_level_set(level);
  return 0;
}

}  // namespace

namespace kivo::internal {
int log_level_monitor_start() { return kivo_log_level_monitor_start(); }
}  // namespace kivo::internal

extern "C" {

int32_t kivo_log_level_monitor_start(void) {
  kivo::internal::PosixMutexLock lock(&mu);
  if (monitor != nullptr) {
    KIVO_ERROR("already started");
    return KIVO_ERRLN;
  }
  const char *dir = level_dir;
  if (kivo::internal::shared_dir_make(dir, 01777) != 0) {
    KIVO_ERROR("fail to create dir %s", dir);
    return KIVO_ERRLN;
  }
  const char *app = kivo_process_get_app_id();
  if (app[0] == '\0' || strchr(app, '/') != nullptr) {
    KIVO_ERROR("invalid application id \"%s\"", app);
    return KIVO_ERRLN;
  }
  int n = snprintf(level_path, sizeof(level_path), "%s/%s", dir, app);
  if (n < 0 || (size_t)n >= sizeof(level_path)) {
    KIVO_ERROR("level file path for %s is too long", app);
    return KIVO_ERRLN;
  }
  const char *path = level_path;
  bool created = false;
  int fd = kivo::internal::shared_file_open(path, O_WRONLY | O_NONBLOCK | O_CREAT, 0666, &created);
  if (fd < 0 && errno != EACCES) {
    int e = errno;
    KIVO_WARN("fail to open %s for write, error = %d (%s)", path, e, strerror(e));
    return KIVO_ERRLN;
  }
  if (!created) {
    // An existing file (ours or root's; perhaps one we may only read).
    if (fd >= 0) close(fd);
    int level = log_level_file_read(path);
    kivo_log_level_set(level);
    KIVO_DEBUG("load the log level \"%s\" from %s", kivo::internal::log_level_name(level), path);
  } else {
    const char *name = kivo::internal::log_level_name(KIVO_LOG_LEVEL_NOW());
    KIVO_DEBUG("write the log level \"%s\" to %s", name, path);
    char text[32];
    int len = snprintf(text, sizeof(text), "%s\n", name);
    ssize_t w = write(fd, text, (size_t)len);
    close(fd);
    if (w != (ssize_t)len) {
      KIVO_WARN("fail to write %s, error = %d (%s)", path, errno, strerror(errno));
      return KIVO_ERRLN;
    }
  }
  monitor = kivo_file_monitor_start(path, kivo_log_level_config_file_change_handler, nullptr);
  if (monitor == nullptr) {
    KIVO_ERROR("fail to start thread");
    return KIVO_ERRLN;
  }
  return 0;
}

void kivo_testing_set_log_level_dir(const char *dir) {
  kivo::internal::PosixMutexLock lock(&mu);
  snprintf(level_dir, sizeof(level_dir), "%s", dir != nullptr ? dir : kDefaultDir);
}

}  // extern "C"
