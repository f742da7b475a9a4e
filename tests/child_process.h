// A helper process that runs alongside the test: started from this test
// binary ("--kivo-helper=NAME"), talked to through its standard output line
// by line, killed or waited for with a bound. For tests where the parent
// must act while the child holds something.
#ifndef KIVO_TEST_CHILD_PROCESS_H_
#define KIVO_TEST_CHILD_PROCESS_H_

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace kivo_test {

class ChildProcess {
 public:
  ChildProcess(const std::string &helper, const std::vector<std::string> &args) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::vector<std::string> words = {self, "--kivo-helper=" + helper};
    words.insert(words.end(), args.begin(), args.end());
    spawn(words);
  }
  // Any program (words[0] is its path); every line of its output counts.
  struct Program {};
  ChildProcess(Program, const std::vector<std::string> &words) : all_lines_(true) { spawn(words); }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait_exit(10000);
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

 private:
  void spawn(std::vector<std::string> words) {
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }

 public:
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // The next line the child told us (without its line feed), or "" when none
  // comes within `timeout_ms` or the child closed its output.
  std::string line(int timeout_ms = 20000) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (all_lines_) return l;
        // The library's own log lines share the output: only ours count.
        if (l.compare(0, 3, "@@ ") == 0) return l.substr(3);
        others_ += l;
        others_ += '\n';
        continue;
      }
      long long left = end - now_ms();
      if (left <= 0 || out_ < 0) return "";
      pollfd p{out_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return "";
      char chunk[4096];
      ssize_t got = read(out_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(got));
    }
  }
  // The child's other output (the library's log lines) read so far.
  const std::string &other_output() const { return others_; }
  // True when the child has told us a line (without waiting long).
  bool has_line() {
    std::string l = line(1);
    if (l.empty()) return false;
    buf_.insert(0, (all_lines_ ? "" : "@@ ") + l + "\n");
    return true;
  }

  void kill_hard() {
    if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
    wait_exit(10000);
  }

  // The exit status (as waitpid gives it), or -1 when it did not end in time.
  int wait_exit(int timeout_ms = 30000) {
    if (pid_ <= 0) return -1;
    if (reaped_) return status_;
    const long long end = now_ms() + timeout_ms;
    for (;;) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return status_;
      }
      if (now_ms() >= end) return -1;
      usleep(2000);
    }
  }
  // The exit code when it exited normally, else -1.
  int exit_code(int timeout_ms = 30000) {
    int st = wait_exit(timeout_ms);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  static long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  bool all_lines_ = false;
  std::string buf_;
  std::string others_;
};

// A name no other test run shares: `base`, our pid and a random part.
inline std::string unique_name(const std::string &base) {
  return base + "_" + std::to_string(getpid()) + "_" + std::to_string(rand() % 100000);
}

// Helpers print a line and flush, so the parent sees it at once.
inline void tell_parent(const std::string &line) {
  printf("@@ %s\n", line.c_str());
  fflush(stdout);
}

// Helpers that wait for the parent to kill them.
inline void wait_to_be_killed() {
  for (int i = 0; i < 600; ++i) usleep(100000);
}

}  // namespace kivo_test

#endif  // KIVO_TEST_CHILD_PROCESS_H_
