// Single instance by a locked file, and going into the background.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "kivo_internal.h"
#include "kivo_log.h"
#include "kivo_shared_path.h"
#include "kivo_process.h"
#include "kivo_process_internal.h"

namespace {

constexpr size_t kNameMax = 4096;

}  // namespace

extern "C" {

bool kivo_process_is_first_instance(const char *name) {
  if (name == nullptr) {
    KIVO_DEBUG("RVON(name,false) failed");
    errno = EINVAL;
    return false;
  }
  if (name[0] == '\0' || strchr(name, '/') != nullptr) {
    KIVO_ERROR("invalid instance name \"%s\"", name);
    errno = EINVAL;
    return false;
  }
  char path[kNameMax + sizeof("/tmp/kivo_proc_.pid")];
  int n = snprintf(path, sizeof(path), "/tmp/kivo_proc_%s.pid", name);
  if (n < 0 || (size_t)n >= sizeof(path)) {
    KIVO_ERROR("instance name of %zu characters is too long", strlen(name));
    errno = ENAMETOOLONG;
    return false;
  }
  // The file persists by design and is shared by every user; only its lock
  // matters. One left by another user is taken as it is, read-only when we
  // may not write it.
  int fd = kivo::internal::shared_lock_file_open(path, O_RDWR, 0666);
  if (fd < 0) {
    int e = errno;
    KIVO_WARN("fail to open file %s, error = %d (%s)", path, e, strerror(e));
    errno = e;
    return false;
  }
  // flock, not fcntl locks: the lock belongs to the open file, so it lasts
  // through the daemon fork. The descriptor stays open for the process's life.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  int e = errno;
  close(fd);
  if (e == EWOULDBLOCK) {
    KIVO_WARN("another instance is running with name %s", name);
  } else {
    KIVO_ERROR("flock return errno = %d with name %s", e, name);
  }
  errno = e;
  return false;
}

bool kivo_process_set_run_in_background(void) {
  uint32_t threads = kivo::internal::thread_count_signal_safe();
  if (threads > 0)
    KIVO_WARN("%u threads of the library are running; they do not survive the daemon fork",
              threads);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    KIVO_ERROR("fork failed, error = %d", errno);
    return false;
  }
  if (pid > 0) _exit(0);
  kivo::internal::process_after_daemon_fork();
  if (setsid() < 0) {
    KIVO_ERROR("setsid failed, error = %d", errno);
    return false;
  }
  if (chdir("/") != 0) {
    KIVO_ERROR("chdir / failed, error = %d", errno);
    return false;
  }
  int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    KIVO_ERROR("cannot open /dev/null, error = %d", errno);
    return false;
  }
  bool ok =
      dup2(fd, STDIN_FILENO) >= 0 && dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
  if (fd > STDERR_FILENO) close(fd);
  if (!ok) return false;
  kivo::internal::set_background(true);
  return true;
}

}  // extern "C"
