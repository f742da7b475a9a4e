/*
 * Runs child processes and collects their output, and redirects standard output and the system log
 * for tests. A helper is entered in a map before main() starts; run_helper() then starts the same
 * binary again with a flag naming it, through run_program(), which reads one pipe until it closes
 * or the deadline passes and then reaps the child. The directory, capture and log objects undo
 * their effect in their destructors. File descriptor 1 belongs to the whole process, so captures
 * must end in the reverse order of their start.
 */
#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "kivo_testing.h"

extern char **environ;

namespace kivo_test {

std::map<std::string, HelperFn> &helpers() {
  // Created on first use, because registrations run from static initialisers in other source
  // files, whose order is not fixed.
  static std::map<std::string, HelperFn> m;
  return m;
}

// The result is always true; it exists so that the call can initialise a static variable. A name
// registered twice keeps the later function.
bool register_helper(const char *name, HelperFn fn) {
  helpers()[name] = fn;
  return true;
}

// Uses the monotonic clock, so that setting the system time cannot move a deadline.
static long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// argv[0] must exist and be a path, since execve() does not search PATH. If the pipe cannot be
// made, the result keeps its defaults, with exit code -1.
ProcResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       int timeout_ms) {
  ProcResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  // An extra entry replaces an inherited one of the same name.
  auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    bool replaced = false;
    for (auto &x : env) replaced = replaced || name_of(x) == name_of(*e);
    if (!replaced) envs.emplace_back(*e);
  }
  for (auto &e : env) envs.push_back(e);
  // These arrays point into the strings of argv and envs, so envs must be complete first: growing
  // it later could move the strings.
  std::vector<char *> cargv, cenv;
  for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The pipe's own descriptors close on exec, but the copies made by dup2() do not, so the
    // program keeps only its two output streams.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve() fails. _exit() skips the parent's exit handlers and does not
    // write its buffered output a second time.
    _exit(127);
  }
  // While the parent held this end, read() would never report the end of the output.
  close(fds[1]);
  long deadline = now_ms() + timeout_ms;
  char buf[4096];
  for (;;) {
    // Worked out again in each round, so output and interrupted calls cannot extend the limit.
    long left = deadline - now_ms();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, (int)left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    // The end comes when the last holder of the write end closes it, which may be a process the
    // child started and left running.
    if (got <= 0) break;
    r.output.append(buf, (size_t)got);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the code stays -1, even if the child managed to exit by itself before the
  // kill.
  if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

ProcResult run_helper(const std::string &name, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, int timeout_ms) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ProcResult{};
  // readlink() adds no terminator, which is why one byte was held back above.
  self[n] = '\0';
  std::vector<std::string> argv = {self, "--kivo-helper=" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, timeout_ms);
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kivo_test_XXXXXX";
  // mkdtemp() replaces the X characters in place and needs a writable buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code the removal reports failure without throwing, as a destructor requires.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CaptureStdout::CaptureStdout() {
  static TempDir dir;
  static int counter = 0;
  path_ = dir.file("stdout_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  // Text printed before the capture is still buffered; it has to leave while descriptor 1 is the
  // old output.
  fflush(stdout);
  saved_ = dup(1);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 1);
  close(fd);
}

std::string CaptureStdout::finish() {
  if (!done_) {
    // Flushed before descriptor 1 is switched back, or the last captured text would go to the real
    // output.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    done_ = true;
  }
  std::string s = read_file(path_);
  // A second finish() therefore finds no file and returns "".
  unlink(path_.c_str());
  return s;
}

CaptureStdout::~CaptureStdout() {
  if (!done_) finish();
}

SyslogSink::SyslogSink() {
  std::string path = dir_.file("log.sock");
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("bind of the log socket failed");
  kivo_testing_set_syslog_path(path.c_str());
}

SyslogSink::~SyslogSink() {
  kivo_testing_set_syslog_path(nullptr);
  close(fd_);
}

// An empty datagram or a receive error also gives "", and a datagram beyond 65536 bytes is cut.
std::string SyslogSink::next(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return "";
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, (size_t)n) : "";
}

bool can_become_other_user() { return geteuid() == 0; }

bool as_other_user(const std::function<bool()> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid() has succeeded, the right to change groups is gone. `fn`
    // runs only if all three calls succeeded.
    bool ok =
        setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0 && fn();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = -1;
  // The port in `a` is still 0, which lets the kernel choose one; getsockname() then reads it
  // back.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string find_program(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin", 13 characters long, start takes the values 0, 9 and then 14, which ends
  // the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace kivo_test
