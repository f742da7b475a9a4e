// Helpers shared by the test programs: child processes that re-run the test
// binary, temporary directories, captured standard output, a stand-in system
// log socket.
#ifndef KIVO_TEST_SUPPORT_H_
#define KIVO_TEST_SUPPORT_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kivo_test {

// Built with a sanitizer: the heaviest scale and stress cases shrink.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

using HelperFn = int (*)(int argc, char **argv);
bool register_helper(const char *name, HelperFn fn);

// KIVO_TEST_HELPER(name) { ... return exit_code; } runs when the test binary
// is started with "--kivo-helper=name"; argc/argv hold the arguments after it.
#define KIVO_TEST_HELPER(name)                                 \
  static int kivo_helper_##name(int argc, char **argv);        \
  static const bool kivo_helper_registered_##name =            \
      ::kivo_test::register_helper(#name, kivo_helper_##name); \
  static int kivo_helper_##name(int argc, char **argv)

struct ProcResult {
  int exit_code = -1;   // exit status, or -1 when killed or timed out
  int term_signal = 0;  // signal that ended the child, 0 if none
  bool timed_out = false;
  std::string output;  // standard output and standard error, interleaved
};

// Runs this test binary as helper `name` with `args`; extra environment
// entries ("NAME=value") are added to the current environment, replacing
// inherited ones of the same name. The child is
// killed after `timeout_ms`.
ProcResult run_helper(const std::string &name, const std::vector<std::string> &args = {},
                      const std::vector<std::string> &env = {}, int timeout_ms = 30000);

// Runs any program the same way.
ProcResult run_program(const std::vector<std::string> &argv,
                       const std::vector<std::string> &env = {}, int timeout_ms = 30000);

// A fresh directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Redirects file descriptor 1 (and stdout) into a file until finish().
class CaptureStdout {
 public:
  CaptureStdout();
  ~CaptureStdout();
  std::string finish();

 private:
  int saved_ = -1;
  std::string path_;
  bool done_ = false;
};

// A datagram socket standing in for the system log.
class SyslogSink {
 public:
  SyslogSink();
  ~SyslogSink();
  // Next datagram, or "" when none arrives within timeout_ms.
  std::string next(int timeout_ms = 2000);

 private:
  TempDir dir_;
  int fd_ = -1;
};

// A second user for tests that plant files as somebody else would.
constexpr uid_t kOtherUser = 65534;  // nobody
// True when this process may become kOtherUser (it runs as root).
bool can_become_other_user();
// Runs `fn` in a forked child that has become kOtherUser (groups dropped);
// true when it returned true there. `fn` should only make system calls.
bool as_other_user(const std::function<bool()> &fn);

// A TCP port on 127.0.0.1 that was free a moment ago (bound and closed), for
// programs that take their port on the command line; -1 on failure.
int free_tcp_port();

// The program's path from PATH, or "".
std::string find_program(const std::string &name);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

}  // namespace kivo_test

#endif  // KIVO_TEST_SUPPORT_H_
