// The command runner: a child with its standard output on a pipe to us. The
// child gets default signal dispositions, an empty signal mask and none of
// our descriptors beyond 0 to 2, so it behaves as it would from a shell and
// cannot hold our sockets or locks open.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_sys.h"
#include "kivo_sys_internal.h"

extern char **environ;

namespace {

char *copy_text(const std::string &s) {
  char *p = static_cast<char *>(kivo_mem_alloc(s.size() + 1));
  if (p != nullptr) memcpy(p, s.data(), s.size() + 1);
  return p;
}

pid_t spawn(const char *const argv[], int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// Reads what the child writes until end of file or the time limit; appends
// to `captured` when it is given. false when the limit ended it.
bool capture(int fd, std::string *captured, uint32_t timeout_ms) {
  const kivo::internal::Deadline deadline = kivo::internal::Deadline::after_ms(timeout_ms);
  char buf[128];
  for (;;) {
    if (!deadline.is_single_try() && deadline.expired()) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, deadline.poll_ms());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;  // the limit passed while waiting
    if (n < 0) return true;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;  // end of file or an error: nothing more comes
    KIVO_DEBUG("read_len = %lu", static_cast<unsigned long>(got));
    if (captured != nullptr) captured->append(buf, static_cast<size_t>(got));
    if (deadline.is_single_try()) return false;
  }
}

// Reads and discards the rest, so the child never blocks on a full pipe,
// until end of file or until the child has ended (a grandchild may keep the
// pipe open). Returns with the child reaped into `status` when it ended.
bool drain(int fd, pid_t pid, int *status) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) {
      ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      continue;
    }
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) {
      // It ended: take what is already in the pipe and stop.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      while (read(fd, buf, sizeof buf) > 0) {
      }
      return true;
    }
  }
}

}  // namespace

namespace kivo::internal {

int32_t command_run_argv(const char *const argv[], char **output, uint32_t timeout_ms,
                         const char *shown) {
  if (output != nullptr && *output != nullptr) {
    KIVO_ERROR("content of argument output should be null!");
    return KIVO_ERRLN;
  }
  int fds[2];
  pid_t pid = -1;
  if (pipe2(fds, O_CLOEXEC) == 0) {
    pid = spawn(argv, fds[1]);
    int err = errno;
    close(fds[1]);
    if (pid < 0) close(fds[0]);
    errno = err;
  }
  if (pid < 0) {
    if (output != nullptr) {
      std::string text = "fail to run [" + std::string(shown).substr(0, 4096) + "]\n";
      *output = copy_text(text);
    }
    KIVO_DEBUG("cmd = %s, errno = %d (%s)", shown, errno, strerror(errno));
    return KIVO_ERRLN;
  }
  std::string captured;
  bool reaped = false;
  int status = 0;
  // Output nobody wants, and output past the limit, is read and dropped.
  if (output == nullptr || !capture(fds[0], &captured, timeout_ms))
    reaped = drain(fds[0], pid, &status);
  close(fds[0]);
  while (!reaped) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) reaped = true;
    if (r < 0 && errno != EINTR) break;
  }
  int32_t rc;
  if (!reaped)
    rc = KIVO_ERRLN;
  else if (WIFEXITED(status))
    rc = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    rc = KIVO_ERRLN;
  else if (WIFSTOPPED(status))
    rc = KIVO_ERRLN;
  else
    rc = KIVO_ERRLN;
  if (output != nullptr && !captured.empty()) *output = copy_text(captured);
  int err = errno;
  KIVO_DEBUG("cmd = %s, status = %d, rc = %d, result = %s, errno = %d (%s)", shown, status, rc,
             output != nullptr && *output != nullptr ? *output : "<nil>", err, strerror(err));
  return rc;
}

}  // namespace kivo::internal

extern "C" int32_t kivo_sys_command_run(const char *command, char **output,
                                        uint32_t timeout_ms) try {
  RVON(command, KIVO_ERRLN);
  const char *argv[] = {"/bin/sh", "-c", command, nullptr};
  return kivo::internal::command_run_argv(argv, output, timeout_ms, command);
}
KIVO_CATCH_ALL(-1)
