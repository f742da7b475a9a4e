// Process control: termination signals in child processes, single instance
// across processes, a daemon child, planted links at the lock file name,
// and the command lines with their usage and version texts byte for byte.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_internal.h"
#include "kivo_log.h"
#include "kivo_process.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "test_support.h"

namespace {

// Exercises the library's signal, single-instance, daemon, command-line and environment calls and
// checks results, errno and printed text. Work that may end, fork or lock a process sits in
// KIVO_TEST_HELPER bodies, which run_helper starts by name with string arguments and environment
// entries. Their exit code, ending signal and output come back to the calling test; the daemon
// helper reports over an inherited pipe instead. Command-line and environment cases call the
// library in the test process itself, so they share its log level and environment and must restore
// both. Names made from the pid and a running counter keep lock files in /tmp and environment
// variables apart between runs and cases.
std::string unique(const std::string &what) {
  static std::atomic<int> n{0};
  return "ptest_" + what + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// Must spell the path just as the library does, since the tests plant, lock, inspect and remove
// files there themselves. With a different path lock_is_held would never see the holder.
std::string lock_path(const std::string &name) { return "/tmp/kivo_proc_" + name + ".pid"; }

// Returns at once, yet the tests expect a thread started on it to be counted as running
// afterwards, so a return from here must not be taken as the end of the thread.
void *idle_proc(void *, void *) { return nullptr; }

// Signals sent by the process to itself, with the library handling them
// from the mode's point on.
KIVO_TEST_HELPER(signals) {
  if (argc < 1) return 100;
  std::string mode = argv[0];
  if (!kivo_init()) return 101;
  if (mode == "before") {
    kill(getpid(), SIGTERM);  // not handed over yet: the default action
    // Keeps the process alive long enough for the signal to end it. Reaching the return means it
    // survived, and the test then sees exit code 102 instead of an ending signal.
    sleep(5);
    return 102;
  }
  if (mode == "awaited") {
    // The signal arrives while the main thread waits without limit.
    std::thread t([] {
      // The delay gives the main thread time to enter its wait, so the signal has to wake a waiter
      // and not merely be found already pending.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(getpid(), SIGTERM);
    });
    bool got = kivo_process_is_terminated(0xFFFFFFFFu);
    t.join();
    printf("terminated=%d\n", got ? 1 : 0);
    return got ? 0 : 103;
  }
  if (mode == "repeated") {
    // A zero time-out polls. No signal has been sent yet, so a true result here is a failure.
    if (kivo_process_is_terminated(0)) return 104;  // hands the signals over
    kivo_handle_t th = kivo_thread_start(idle_proc, nullptr, nullptr, 100, "idle_proc");
    // Sends SIGTERM, SIGINT, SIGTERM in turn. The process must outlive all three, and the wait
    // must report termination after each one within 5 seconds.
    for (int i = 1; i <= 3; ++i) {
      kill(getpid(), i == 2 ? SIGINT : SIGTERM);
      if (!kivo_process_is_terminated(5000)) return 105;
      printf("survived %d\n", i);
      // A process ended by a signal does not flush stdio, so without this the "survived" lines
      // could be lost when SIGQUIT strikes.
      fflush(stdout);
    }
    kill(getpid(), SIGQUIT);  // the fourth ends the process
    sleep(5);
    kivo_thread_stop(th);
    return 106;
  }
  if (mode == "main_wait") {
    // The main loop of a program waits on the exit event through the thread
    // module; it must block for its time-out rather than spin.
    auto start = std::chrono::steady_clock::now();
    bool stopped = kivo_thread_wait_for_stop(300);
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    printf("stopped=%d waited=%ld\n", stopped ? 1 : 0, ms);
    // The wait was asked for 300 ms; 250 leaves 50 ms of slack for timing. A wait that returned at
    // once would give a value near 0 and exit with 107.
    if (stopped || ms < 250) return 107;
    (void)kivo_process_is_terminated(0);
    // The poll just before this has handed the signals to the library. Without it SIGTERM would
    // take its default action, as in the "before" mode, and the second wait would never be
    // reached.
    kill(getpid(), SIGTERM);
    return kivo_thread_wait_for_stop(5000) ? 0 : 108;
  }
  if (mode == "background" && argc > 1) {
    // The handler's lines go to the system log in the background.
    kivo_testing_set_syslog_path(argv[1]);
    kivo_testing_set_background(true);
    if (kivo_process_is_terminated(0)) return 110;
    kill(getpid(), SIGTERM);
    return kivo_process_is_terminated(5000) ? 0 : 111;
  }
  return 109;
}

TEST(ProcessSignals, DefaultActionUntilHandedOver) {
  // The trace level is needed because the handler's line looked for below is written at that
  // level.
  auto r = kivo_test::run_helper("signals", {"before"}, {"KIVO_LOG_LEVEL=TRACE"});
  EXPECT_EQ(r.term_signal, SIGTERM) << r.output;
  // The handler's own lines, written with write(2).
  EXPECT_NE(r.output.find("process_test.trace [kivo_process.cc:"), std::string::npos) << r.output;
  // 15 is SIGTERM. The count is the number of termination signals handled before this one, hence 0
  // for the first.
  EXPECT_NE(r.output.find(":termination_signals_handler] sig = 15, use_default_handler = 1, "
                          "term_sig_count = 0\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("raise signal for default process\n"), std::string::npos) << r.output;
}

TEST(ProcessSignals, AwaitedSignalSetsTheExitEvent) {
  auto r = kivo_test::run_helper("signals", {"awaited"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("terminated=1"), std::string::npos) << r.output;
}

TEST(ProcessSignals, FourthSignalEndsTheProcess) {
  auto r = kivo_test::run_helper("signals", {"repeated"}, {"KIVO_LOG_LEVEL=TRACE"});
  EXPECT_EQ(r.term_signal, SIGQUIT) << r.output;
  EXPECT_NE(r.output.find("survived 3"), std::string::npos) << r.output;
  // The two threes are unrelated: sig = 3 is SIGQUIT, and term_sig_count = 3 counts the SIGTERM,
  // SIGINT and SIGTERM that the helper survived before it.
  EXPECT_NE(r.output.find("sig = 3, use_default_handler = 0, term_sig_count = 3\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(".warn [kivo_process.cc:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("] 1 threads still running\n"), std::string::npos) << r.output;
}

TEST(ProcessSignals, InTheBackgroundTheHandlerWritesToTheSystemLog) {
  kivo_test::TempDir dir;
  std::string path = dir.file("log.sock");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // The socket has to be bound before the helper starts. Datagrams sent to it then queue in the
  // kernel and can still be read after the helper has exited.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  auto r = kivo_test::run_helper("signals", {"background", path}, {"KIVO_LOG_LEVEL=TRACE"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A zero time-out is enough: the helper has already ended, so whatever it sent is queued and
    // an empty queue means there is nothing more to come.
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    std::string d(buf, (size_t)n);
    // Other log lines may arrive on the same socket. Just the handler's datagram is kept, the last
    // one if there are several, and got stays empty if none came, which fails the match below.
    if (d.find("termination_signals_handler") != std::string::npos) got = d;
  }
  close(fd);
  // "<14>Mmm dd hh:mm:ss process_test: [file:line:func] text\n", priority
  // user.trace, as the logger's own datagrams.
  std::regex re(
      "^<14>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} process_test: "
      "\\[kivo_process\\.cc:[0-9]+:termination_signals_handler\\] sig = 15, "
      "use_default_handler = 0, term_sig_count = 0\n$");
  // regex_match must cover the whole datagram, so extra text before or after it fails too. The 14
  // is facility 1 (user) times 8 plus severity 6.
  EXPECT_TRUE(std::regex_match(got, re)) << got;
}

TEST(ProcessSignals, MainThreadStopWaitBlocksOnTheExitEvent) {
  auto r = kivo_test::run_helper("signals", {"main_wait"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Takes a lock name and a hold time in milliseconds: "3000" becomes 3,000,000 microseconds, or 3
// seconds. The lock is not released explicitly; it goes when the process exits, so the sleep sets
// how long other processes are refused.
KIVO_TEST_HELPER(instance) {
  if (argc < 2) return 100;
  bool first = kivo_process_is_first_instance(argv[0]);
  printf("first=%d\n", first ? 1 : 0);
  fflush(stdout);
  usleep(atoi(argv[1]) * 1000);
  return 0;
}

// Probes by trying to take the lock without blocking. If that works the lock was free, and close
// gives it up again. A missing file, or a link at the name, makes open fail and counts as not
// held.
bool lock_is_held(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

TEST(ProcessInstance, ChildrenContendForOneName) {
  std::string name = unique("inst");
  std::string path = lock_path(name);
  // Written by the holder thread, so it may be read only after the join.
  kivo_test::ProcResult a;
  std::thread holder([&] { a = kivo_test::run_helper("instance", {name, "3000"}); });
  // Polls up to 500 times at 10 ms, about 5 seconds, until the first child owns the lock. Starting
  // the second child earlier would leave it open which of them comes first.
  for (int i = 0; i < 500 && !lock_is_held(path); ++i) usleep(10000);
  ASSERT_TRUE(lock_is_held(path));
  auto b = kivo_test::run_helper("instance", {name, "0"});
  holder.join();
  EXPECT_NE(a.output.find("first=1"), std::string::npos) << a.output;
  EXPECT_NE(b.output.find("first=0"), std::string::npos) << b.output;
  EXPECT_NE(b.output.find("another instance is running with name " + name), std::string::npos)
      << b.output;
  // The holder has exited but its file is still there. Being first again shows that the lock
  // decides, not the presence of the file.
  auto c = kivo_test::run_helper("instance", {name, "0"});
  EXPECT_NE(c.output.find("first=1"), std::string::npos) << c.output;
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The exact mode matters because other users must be able to open the file. A plain create under
  // the common umask of 022 would leave 0644.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  unlink(path.c_str());
}

TEST(ProcessInstance, PlantedEntriesAtTheLockNameAreRefused) {
  kivo_test::TempDir dir;
  std::string missing = dir.file("created_through_link");
  std::string existing = dir.file("existing");
  kivo_test::write_file(existing, "keep");
  // The setup lines below refer to these entries by index, so the order here and there must stay
  // the same.
  struct {
    const char *what;
    std::string name;
  } cases[] = {{"dangling link", unique("link")},
               {"link to a file", unique("flink")},
               {"fifo", unique("fifo")},
               {"directory", unique("dir")},
               {"device", unique("dev")}};
  ASSERT_EQ(symlink(missing.c_str(), lock_path(cases[0].name).c_str()), 0);
  ASSERT_EQ(symlink(existing.c_str(), lock_path(cases[1].name).c_str()), 0);
  ASSERT_EQ(mkfifo(lock_path(cases[2].name).c_str(), 0600), 0);
  ASSERT_EQ(mkdir(lock_path(cases[3].name).c_str(), 0777), 0);
  bool have_device = mknod(lock_path(cases[4].name).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  kivo_log_level_set(KIVO_LOG_LEVEL_WARN);
  for (auto &c : cases) {
    if (c.what == std::string("device") && !have_device) continue;  // needs root
    kivo_test::CaptureStdout out;
    // Cleared so that the value read after the call comes from the call. It is copied right away
    // because the capture and string work that follows may change errno.
    errno = 0;
    EXPECT_FALSE(kivo_process_is_first_instance(c.name.c_str())) << c.what;
    int e = errno;
    EXPECT_NE(out.finish().find("fail to open file " + lock_path(c.name)), std::string::npos)
        << c.what;
    // EWOULDBLOCK is what a lock held by someone else gives. A planted entry must yield a
    // different error, so a caller can tell a refused path from a running instance.
    EXPECT_TRUE(e != 0 && e != EWOULDBLOCK) << c.what << " errno " << e;
    // unlink removes links, the fifo and the device but fails on a directory; rmdir handles that
    // one and fails on the rest. For a link only the link itself goes, so the target can still be
    // checked afterwards.
    unlink(lock_path(c.name).c_str());
    rmdir(lock_path(c.name).c_str());
  }
  kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
  // Reading alone would not notice an empty file created through the dangling link, so its
  // existence is tested as well.
  EXPECT_FALSE(kivo_test::read_file(missing).size() > 0 || access(missing.c_str(), F_OK) == 0);
  EXPECT_EQ(kivo_test::read_file(existing), "keep");
}

TEST(ProcessInstance, NamesThatCannotMakeThePathAreRefused) {
  kivo_log_level_set(KIVO_LOG_LEVEL_FATAL);
  const struct {
    const char *name;
    int err;
  } cases[] = {{nullptr, EINVAL}, {"", EINVAL}, {"../etc/x", EINVAL}};
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_FALSE(kivo_process_is_first_instance(c.name));
    EXPECT_EQ(errno, c.err) << (c.name ? c.name : "(null)");
  }
  errno = 0;
  // The name has no bad characters; it is refused for its length alone, with an errno of its own
  // instead of EINVAL.
  EXPECT_FALSE(kivo_process_is_first_instance(std::string(5000, 'a').c_str()));
  EXPECT_EQ(errno, ENAMETOOLONG);
  kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
}

// The pid file is shared by every user and never deleted: one left behind
// by another user is locked as it is, read-only when it may not be written.
KIVO_TEST_HELPER(instance_as_nobody) {
  if (argc < 1) return 100;
  // The group must change first: once the user id is no longer root, the process may not change
  // its group ids. Setting real, effective and saved ids leaves no root id to return to.
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 101;
  bool first = kivo_process_is_first_instance(argv[0]);
  printf("first=%d\n", first ? 1 : 0);
  return 0;
}

TEST(ProcessInstance, AnotherUsersStaleFileIsTakenAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  std::string name = unique("stale");
  std::string path = lock_path(name);
  kivo_test::write_file(path, "left behind");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  auto r = kivo_test::run_helper("instance", {name, "0"});
  EXPECT_NE(r.output.find("first=1"), std::string::npos) << r.output;
  EXPECT_EQ(kivo_test::read_file(path), "left behind");  // not truncated

  // Another user's file that nobody else may write: locked read-only.
  ASSERT_EQ(chown(path.c_str(), 1, 1), 0);
  // With owner 1 and mode 0644, user 65534 may read the file but not write it, so the helper can
  // succeed only through a read-only open.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  r = kivo_test::run_helper("instance_as_nobody", {name});
  EXPECT_NE(r.output.find("first=1"), std::string::npos) << r.output;
  // And the lock taken through it still counts.
  kivo_test::ProcResult a;
  std::thread holder([&] { a = kivo_test::run_helper("instance", {name, "2000"}); });
  for (int i = 0; i < 500 && !lock_is_held(path); ++i) usleep(10000);
  // The holder runs as root and this child as 65534 with a read-only descriptor. Both must meet on
  // the same lock, since flock belongs to the file and does not depend on the open mode.
  r = kivo_test::run_helper("instance_as_nobody", {name});
  holder.join();
  EXPECT_NE(a.output.find("first=1"), std::string::npos) << a.output;
  EXPECT_NE(r.output.find("first=0"), std::string::npos) << r.output;
  unlink(path.c_str());
}

// Takes the number of an inherited pipe descriptor and the way to become a daemon: the direct
// call, or one of two command-line options. The code after the switch runs in the daemon, whose
// report goes through the pipe because the process the test waits for is its parent.
KIVO_TEST_HELPER(daemon) {
  if (argc < 1) return 100;
  int fd = atoi(argv[0]);
  std::string how = argc > 1 ? argv[1] : "call";
  if (how == "call") {
    if (!kivo_process_set_run_in_background()) return 101;
  } else {
    // The command lines' daemon options.
    std::string a0 = "prog", a1 = how;
    char *args[] = {a0.data(), a1.data(), nullptr};
    int32_t rc = how == "-d" ? kivo_process_parse_cmdline(2, args, nullptr, "1", "", false, nullptr)
                             : kivo_process_parse_cmdline_ex(2, args, nullptr, "1", "", false,
                                                             nullptr, nullptr, false);
    if (rc != 0) return 102;
  }
  char cwd[256] = "";
  if (getcwd(cwd, sizeof(cwd)) == nullptr) strcpy(cwd, "?");
  char in[256] = "";
  // readlink does not terminate the text, so one byte is held back for the zero written on the
  // next line.
  ssize_t n = readlink("/proc/self/fd/0", in, sizeof(in) - 1);
  if (n > 0) in[n] = '\0';
  dprintf(fd, "pid=%d sid=%d cwd=%s fd0=%s bg=%d\n", (int)getpid(), (int)getsid(0), cwd, in,
          kivo_process_is_run_in_background() ? 1 : 0);
  close(fd);
  // Skips exit handlers and the flushing of stdio buffers copied by the fork, which could
  // otherwise write the same text a second time.
  _exit(0);
}

class ProcessDaemon : public ::testing::TestWithParam<const char *> {};

TEST_P(ProcessDaemon, ChildReportsSessionDirectoryAndNullInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inherited by the child on purpose
  auto r = kivo_test::run_helper("daemon", {std::to_string(fds[1]), GetParam()});
  // While the test holds its own write end open, the read loop can never see end of file and would
  // sit out the 10-second poll after the daemon has gone.
  close(fds[1]);
  EXPECT_EQ(r.exit_code, 0) << r.output;  // the parent of the daemon
  std::string report;
  char buf[512];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t got = read(fds[0], buf, sizeof(buf));
    if (got <= 0) break;
    report.append(buf, (size_t)got);
  }
  close(fds[0]);
  int pid = 0, sid = 0;
  ASSERT_EQ(sscanf(report.c_str(), "pid=%d sid=%d", &pid, &sid), 2) << report;
  // A session's id is the pid of the process that created it, so equal values show that the daemon
  // leads a session of its own.
  EXPECT_EQ(pid, sid) << report;
  EXPECT_NE(report.find(" cwd=/ "), std::string::npos) << report;
  EXPECT_NE(report.find(" fd0=/dev/null "), std::string::npos) << report;
  EXPECT_NE(report.find(" bg=1"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessDaemon, ::testing::Values("call", "-d", "--daemon"));

KIVO_TEST_HELPER(daemon_after_threads) {
  if (!kivo_init()) return 100;
  kivo_handle_t th = kivo_thread_start(idle_proc, nullptr, nullptr, 100, "idle_proc");
  // Empties the buffer before the fork, so that pending text is not copied into the child and
  // printed twice.
  fflush(stdout);
  // Only the warning is of interest: stop at the fork's parent side.
  int out = dup(1);
  bool ok = kivo_process_set_run_in_background();
  dprintf(out, "daemon=%d\n", ok ? 1 : 0);
  (void)th;  // lost in the fork: the point of the warning
  _exit(0);
}

TEST(ProcessDaemonWarning, WarnsWhenLibraryThreadsRun) {
  auto r = kivo_test::run_helper("daemon_after_threads", {}, {"KIVO_LOG_LEVEL=WARN"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("1 threads of the library are running; they do not survive the daemon "
                          "fork"),
            std::string::npos)
      << r.output;
}

// The command lines. Text goes to standard output; argument vectors are
// built from strings the test owns.
struct Argv {
  explicit Argv(std::vector<std::string> a) : storage(std::move(a)) {
    for (auto &s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return (int)storage.size(); }
  char **argv() { return ptrs.data(); }
  std::vector<std::string> storage;
  std::vector<char *> ptrs;
};

const char kUsage[] =
    "usage: prog [OPTIONS]\n"
    "\n"
    "Valid options:\n"
    "  -d                                        : run program as a daemon\n"
    "  -f <config-file>                          : specify a config file\n"
    "  -log <DEBUG|TRACE|INFO|WARN|ERROR|FATAL>  : set log level, default is WARN\n"
    "  -t                                        : log serial port (if any) traffic\n"
    "  -v|--version                              : show program version information\n";

// Parsing a log level changes both the global level and KIVO_LOG_LEVEL. Each test therefore starts
// with the variable unset, and afterwards the level is put back and the variable removed, so
// nothing leaks into later tests or the helpers they start.
class ProcessCmdline : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kivo_log_level;
    unsetenv("KIVO_LOG_LEVEL");
  }
  void TearDown() override {
    kivo_log_level_set(saved_);
    unsetenv("KIVO_LOG_LEVEL");
  }
  int saved_ = 5;
};

TEST_F(ProcessCmdline, UsageAndVersionTexts) {
  kivo_test::CaptureStdout out;
  kivo_process_print_usage("prog", true);
  kivo_process_print_usage("prog", false);
  kivo_process_print_version("prog", "1.2", "abc");
  kivo_process_print_version("prog", "1.2", "");
  kivo_process_print_version("prog", "1.2", nullptr);
  std::string without_f = kUsage;
  without_f.erase(without_f.find("  -f "),
                  strlen("  -f <config-file>                          : specify a config file\n"));
  // An empty and a null revision must print alike, with " rev " dropped altogether.
  EXPECT_EQ(out.finish(),
            std::string(kUsage) + without_f + "prog 1.2 rev abc\nprog 1.2\nprog 1.2\n");
}

// with_config decides whether a config pointer is passed; with a null one, "-f" counts as a wrong
// option and its usage line vanishes. printed does not own its text, so the strings it points into
// must outlive the table.
struct OldCase {
  std::vector<std::string> args;
  bool with_config;
  int32_t result;
  const char *printed;  // the exact standard output
};

TEST_F(ProcessCmdline, TraditionalCommandLine) {
  const std::string usage_error = std::string("prog 1.0 rev r1\n") + kUsage;
  std::string no_f = usage_error;
  no_f.erase(no_f.find("  -f "),
             strlen("  -f <config-file>                          : specify a config file\n"));
  // Results are 0 to go on, -3 after printing the version and -4 after a usage error. Level names
  // are case-sensitive, so "debug" fails; a positional argument does not stop the scan, so "other
  // -v" still prints the version; an unknown "-x" is passed over. The printed name is the last
  // part of args[0], not the app id.
  const OldCase cases[] = {
      {{"/usr/bin/prog"}, true, 0, ""},
      {{"/usr/bin/prog", "-log", "VERBOSE"}, true, -4, usage_error.c_str()},
      {{"/usr/bin/prog", "-log", "debug"}, true, -4, usage_error.c_str()},
      {{"/usr/bin/prog", "-log"}, true, -4, usage_error.c_str()},
      {{"/usr/bin/prog", "-f"}, true, -4, usage_error.c_str()},
      {{"/usr/bin/prog", "-f", "x.conf"}, false, -4, no_f.c_str()},
      {{"/usr/bin/prog", "other", "-v"}, true, -3, "prog 1.0 rev r1\n"},
      {{"prog", "--version"}, true, -3, "prog 1.0 rev r1\n"},
      {{"prog", "-x", "ignored"}, true, 0, ""},
  };
  for (const auto &c : cases) {
    Argv a(c.args);
    const char *config = nullptr;
    kivo_test::CaptureStdout out;
    int32_t r = kivo_process_parse_cmdline(a.argc(), a.argv(), "app", "1.0", "r1", false,
                                           c.with_config ? &config : nullptr);
    EXPECT_EQ(r, c.result) << c.args.back();
    EXPECT_EQ(out.finish(), c.printed) << c.args.back();
  }
}

TEST_F(ProcessCmdline, TraditionalValuesAndTrafficSwitch) {
  // Static storage lets the lambda use it without a capture. 0 means the switch was never called,
  // 1 on and -1 off, so a missing call is told apart from a call with false.
  static std::atomic<int> switched{0};
  kivo::internal::set_traffic_trace_switch([](bool on) { switched.store(on ? 1 : -1); });
  Argv a({"prog", "-f", "my.conf", "-log", "TRACE", "-t"});
  const char *config = nullptr;
  EXPECT_EQ(kivo_process_parse_cmdline(a.argc(), a.argv(), nullptr, "1", "", false, &config), 0);
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config, "my.conf");
  ASSERT_NE(getenv("KIVO_LOG_LEVEL"), nullptr);
  EXPECT_STREQ(getenv("KIVO_LOG_LEVEL"), "TRACE");
  EXPECT_EQ(switched.load(), 1);
  // The signals switch it too.
  unsetenv("KIVO_LOG_LEVEL");
  // Must come before the signals are raised: the default action of SIGUSR1 and SIGUSR2 ends the
  // process. raise returns after the handler has run in this thread, so the value can be checked
  // at once.
  ASSERT_TRUE(kivo_init());
  raise(SIGUSR2);
  EXPECT_EQ(switched.load(), -1);
  raise(SIGUSR1);
  EXPECT_EQ(switched.load(), 1);
  kivo_uninit();
  kivo::internal::set_traffic_trace_switch(nullptr);
}

TEST_F(ProcessCmdline, SingleInstanceNameBecomesTheAppId) {
  EXPECT_STREQ(kivo_process_get_app_id(), kivo_process_get_short_name());
  EXPECT_STREQ(kivo_process_get_short_name(), "process_test");
  EXPECT_NE(strstr(kivo_process_get_name(), "process_test"), nullptr);
  EXPECT_EQ(kivo_process_get_id(), (int32_t)getpid());
  Argv a({"prog"});
  // Asking for a single instance without a name gives -2, apart from the -1 for a name already
  // taken.
  EXPECT_EQ(kivo_process_parse_cmdline(a.argc(), a.argv(), nullptr, "1", "", true, nullptr), -2);
  std::string name = unique("app");
  EXPECT_EQ(kivo_process_parse_cmdline(a.argc(), a.argv(), name.c_str(), "1", "", true, nullptr),
            0);
  EXPECT_EQ(kivo_process_get_app_id(), name);
  kivo_log_level_set(KIVO_LOG_LEVEL_FATAL);
  kivo_test::CaptureStdout out;
  // The call above left this process holding the lock, so a second claim on the same name fails
  // even from the same process. The message is expected on standard output although the log level
  // is FATAL.
  EXPECT_EQ(kivo_process_parse_cmdline(a.argc(), a.argv(), name.c_str(), "1", "", true, nullptr),
            -1);
  EXPECT_NE(out.finish().find("an instance is already running!"), std::string::npos);
  unlink(lock_path(name).c_str());
}

// The heading carries the test binary's own short name, although the cases pass "p" as args[0].
// The last row comes from the caller's option table.
const char kUsageEx[] =
    "Usage: process_test [OPTIONS]...\n"
    "\n"
    "Available options:\n"
    "  -d, --daemon                                       run program as a daemon\n"
    "  -f, --config=FILE                                  specify a config file\n"
    "  --log-level=<DEBUG|TRACE|INFO|WARN|ERROR|FATAL>    set log level, default is INFO\n"
    "  --help                                             display this help and exit\n"
    "  -v, --version                                      output version information and exit\n"
    "  -x, --extra=N                                      an extra option\n";

TEST_F(ProcessCmdline, TableCommandLine) {
  int32_t extra = 0;
  kivo_cmdline_option_t mine[] = {
      {"x", "extra", "N", "an extra option", KIVO_CMDLINE_OPTION_INT, &extra},
      KIVO_CMDLINE_OPTION_END,
  };
  const std::string version = "process_test 2.0 rev q\n";
  // Keeps lower-level log lines out of the captured output, which is compared as a whole.
  kivo_log_level_set(KIVO_LOG_LEVEL_FATAL);
  struct {
    std::vector<std::string> args;
    bool allow;
    bool ok;
    std::string printed;
  } cases[] = {
      {{"p", "-x", "7", "-f", "a.conf"}, false, true, ""},
      {{"p", "x"},
       false,
       false,
       "process_test: invalid options -- 'x' \nTry 'process_test --help' for more information.\n"},
      {{"p", "x", "-d", "y"},
       false,
       false,
       "process_test: invalid options -- 'x' 'y' \nTry 'process_test --help' for more "
       "information.\n"},
      {{"p", "--help"}, false, false, kUsageEx},
      {{"p", "--version"}, false, false, version},
      {{"p", "--bogus"}, false, false, version + kUsageEx},
  };
  for (auto &c : cases) {
    // Reset for every case, so that a 7 left by an earlier one cannot satisfy the check.
    extra = 0;
    Argv a(c.args);
    const char *config = nullptr;
    kivo_test::CaptureStdout out;
    // -d in the positional case is never reached: the positional check comes first.
    int32_t r = kivo_process_parse_cmdline_ex(a.argc(), a.argv(), nullptr, "2.0", "q", false,
                                              &config, mine, c.allow);
    // Success is any value from 0 up, not just 0, because the result also carries the positions of
    // positional arguments.
    EXPECT_EQ(r >= 0, c.ok) << c.args[1] << " " << r;
    EXPECT_EQ(out.finish(), c.printed) << c.args[1];
    if (c.ok) {
      EXPECT_EQ(extra, 7);
      ASSERT_NE(config, nullptr);
      EXPECT_STREQ(config, "a.conf");
    }
  }
  Argv pos({"p", "a", "-x", "1", "b"});
  // The result has one bit per positional argument, at its index in argv. "a" is at 1 and "b" at
  // 4, while the "1" at index 3 is taken as the value of -x, so 2 + 16 = 18 comes back.
  EXPECT_EQ(kivo_process_parse_cmdline_ex(pos.argc(), pos.argv(), nullptr, "2", "", false, nullptr,
                                          mine, true),
            (1 << 1) | (1 << 4));
}

TEST_F(ProcessCmdline, TableLogLevelTakesEffectAtOnce) {
  Argv good({"p", "--log-level=TRACE"});
  // Starts from another level so that the change to 6 can be seen.
  kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
  EXPECT_EQ(kivo_process_parse_cmdline_ex(good.argc(), good.argv(), nullptr, "1", "", false,
                                          nullptr, nullptr, false),
            0);
  EXPECT_EQ(kivo_log_level, 6);
  EXPECT_STREQ(getenv("KIVO_LOG_LEVEL"), "TRACE");
  kivo_log_level_set(KIVO_LOG_LEVEL_ERROR);
  Argv bad({"p", "--log-level", "trace"});
  kivo_test::CaptureStdout out;
  EXPECT_LT(kivo_process_parse_cmdline_ex(bad.argc(), bad.argv(), nullptr, "1", "", false, nullptr,
                                          nullptr, false),
            0);
  EXPECT_NE(out.finish().find("invalid log-level trace"), std::string::npos);
  // A refused level must leave the current one as it was.
  EXPECT_EQ(kivo_log_level, KIVO_LOG_LEVEL_ERROR);
}

TEST_F(ProcessCmdline, PositionalAtTheSignBitIsRefused) {
  // Indexes run from 0 to 31, and the last would need bit 31, the sign of an int32_t. The result
  // would then look like an error, so the call has to refuse it.
  std::vector<std::string> args(32, "p");
  Argv a(args);
  kivo_log_level_set(KIVO_LOG_LEVEL_FATAL);
  int32_t r = kivo_process_parse_cmdline_ex(a.argc(), a.argv(), nullptr, "1", "", false, nullptr,
                                            nullptr, true);
  EXPECT_LT(r, 0);
  // 31 arguments still fit.
  Argv b(std::vector<std::string>(31, "p"));
  // Indexes 1 to 30 set bits 1 to 30, which add up to 2^31 - 2, or 0x7FFFFFFE. Bit 0 stays clear
  // because args[0] is the program name.
  EXPECT_EQ(kivo_process_parse_cmdline_ex(b.argc(), b.argv(), nullptr, "1", "", false, nullptr,
                                          nullptr, true),
            0x7FFFFFFE);
}

#ifdef KIVO_WDT_STANDIN_DIR
KIVO_TEST_HELPER(health) {
  printf("start=%d\n", kivo_process_health_monitor_start(2000));
  kivo_process_health_update();
  kivo_process_health_monitor_stop();
  return 0;
}

TEST(ProcessHealth, ForwardsToTheWatchdog) {
  kivo_test::TempDir dir;
  auto r = kivo_test::run_helper("health", {},
                                 {std::string("LD_LIBRARY_PATH=") + KIVO_WDT_STANDIN_DIR,
                                  "WATCHPROCESS_LOG=" + dir.file("calls"), "KIVO_WDT_DISABLED="});
  EXPECT_NE(r.output.find("start=0"), std::string::npos) << r.output;
  // The 2000 passed to start arrives as 2, so milliseconds have become seconds. The three lines
  // follow the order of the helper's calls.
  EXPECT_EQ(kivo_test::read_file(dir.file("calls")), "register 0 2\nstrobe\nunregister\n");
  auto missing = kivo_test::run_helper("health", {}, {"LD_LIBRARY_PATH=/nonexistent"});
  // With a library path that leads nowhere, start must report a negative value and the helper must
  // carry on; the trailing minus sign matches whatever the code is.
  EXPECT_NE(missing.output.find("start=-"), std::string::npos) << missing.output;
}
#endif

TEST(ProcessEnv, GetAndSet) {
  std::string name = unique("ENV");
  EXPECT_EQ(kivo_process_get_env(name.c_str()), nullptr);
  EXPECT_EQ(kivo_process_set_env(name.c_str(), "1", 1), 0);
  EXPECT_STREQ(kivo_process_get_env(name.c_str()), "1");
  // With overwrite 0 an existing value is kept, and the call still reports success.
  EXPECT_EQ(kivo_process_set_env(name.c_str(), "2", 0), 0);
  EXPECT_STREQ(kivo_process_get_env(name.c_str()), "1");
  // A name holding "=" cannot be stored as a variable, so it is refused with -1, as is a null
  // name.
  EXPECT_EQ(kivo_process_set_env("A=B", "2", 1), -1);
  EXPECT_EQ(kivo_process_set_env(nullptr, "2", 1), -1);
  unsetenv(name.c_str());
}

}  // namespace
