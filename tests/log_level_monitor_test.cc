// The log-level file in child processes: created with the current level,
// adopted on restart, followed on change; planted links refused.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_log.h"
#include "kivo_process.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace {

// argv: level directory, mode ("start", "init", "twice"), then optionally
// the level to wait for ("-" to only watch for a while).
KIVO_TEST_HELPER(level_monitor) {
  // The helper's argv starts with the first argument after the helper name, so argv[0] is the
  // directory. Exit codes 100, 101 and 102 tell the parent which step failed.
  if (argc < 2) return 100;
  std::string dir = argv[0], mode = argv[1];
  kivo_testing_set_log_level_dir(dir.c_str());
  int rc = 0;
  // This mode reads argv[2] without looking at argc, so a caller must pass the application id as
  // third argument.
  if (mode == "default") {
    // The real directory, with an application id of this run's own.
    kivo_testing_set_log_level_dir(nullptr);
    char prog[] = "prog";
    char *args[] = {prog, nullptr};
    if (kivo_process_parse_cmdline(1, args, argv[2], "1", "", true, nullptr) != 0) return 102;
    printf("rc=%d\n", kivo_log_level_monitor_start());
    return 0;
  }
  if (mode == "init") {
    // Background mode as the logger sees it; its lines go nowhere.
    kivo_testing_set_syslog_path((dir + "/no_syslog").c_str());
    // Background mode is switched on before kivo_init, which has to start the monitor by itself
    // here. rc keeps its initial 0 in this mode, so the level printed below is the part that tells
    // something.
    kivo_testing_set_background(true);
    if (!kivo_init()) return 101;
  } else {
    rc = kivo_log_level_monitor_start();
  }
  printf("rc=%d level=%d\n", rc, KIVO_LOG_LEVEL_NOW());
  if (mode == "twice") printf("again=%d\n", kivo_log_level_monitor_start());
  fflush(stdout);
  // The marker is written only after the start call has returned. The parent opens the level file
  // without O_CREAT as soon as it sees the marker, so an earlier marker could make it miss the
  // file.
  kivo_test::write_file(dir + "/ready", "1");
  if (argc > 2) {
    bool watch = std::string(argv[2]) == "-";
    // A "-" gives the target -1, a level that is not expected to occur, so the loop runs its full
    // 250 steps of 10 ms, about 2.5 seconds. A numeric target ends the loop at the first match, or
    // after about 10 seconds.
    int target = watch ? -1 : atoi(argv[2]);
    for (int i = 0; i < (watch ? 250 : 1000) && KIVO_LOG_LEVEL_NOW() != target; ++i) usleep(10000);
    printf("final=%d\n", KIVO_LOG_LEVEL_NOW());
  }
  return 0;
}

// Parent and helper process meet in one temporary directory: the level file, the ready marker and
// the unused system-log path all lie in it.
class LevelMonitor : public ::testing::Test {
 protected:
  // Outside the "default" mode the helper sets no application id, and the monitor is then expected
  // to use this file name.
  std::string level_file() const { return dir_.file("log_level_monitor_test"); }
  // Gives up after about 10 seconds without reporting it. The caller notices through the missing
  // level file or the helper's output.
  void wait_ready() {
    for (int i = 0; i < 1000 && access(dir_.file("ready").c_str(), F_OK) != 0; ++i) usleep(10000);
  }
  // Starts the helper, waits until its monitor runs, writes `text` into the
  // level file, and returns what the helper printed.
  kivo_test::ProcResult change(const std::string &mode, const std::string &target,
                               const std::string &text, const std::vector<std::string> &env = {}) {
    kivo_test::ProcResult r;
    // run_helper returns only with the finished child's output, so it runs on a thread while this
    // one writes the file. r belongs to that thread until the join.
    std::thread child([&] {
      r = kivo_test::run_helper("level_monitor", {dir_.path(), mode, target}, env);
    });
    wait_ready();
    // Without O_CREAT the write works only on a file the monitor made. O_TRUNC keeps old text from
    // trailing behind a shorter word: "WARN" over "ERROR\n" would otherwise leave "WARNR\n".
    int fd = open(level_file().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
      close(fd);
    }
    child.join();
    return r;
  }
  kivo_test::TempDir dir_;
};

TEST_F(LevelMonitor, NewFileHoldsTheCurrentLevel) {
  auto r = kivo_test::run_helper("level_monitor", {dir_.path(), "start"}, {"KIVO_LOG_LEVEL="});
  EXPECT_NE(r.output.find("rc=0 level=5"), std::string::npos) << r.output;
  EXPECT_EQ(kivo_test::read_file(level_file()), "INFO\n");
  struct stat st;
  ASSERT_EQ(lstat(level_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 includes the set-id and sticky bits, and the comparison is exact, so a mode
  // narrowed by the umask, such as 0644, fails too.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(LevelMonitor, FilesLiveInTheSharedLevelDirectory) {
  // The process id keeps test runs going on at the same time apart, since this directory is shared
  // by the whole machine.
  std::string app = "lltest_" + std::to_string(getpid());
  auto r =
      kivo_test::run_helper("level_monitor", {dir_.path(), "default", app}, {"KIVO_LOG_LEVEL="});
  std::string file = "/tmp/kivo_log_level/" + app;
  EXPECT_NE(r.output.find("rc=0"), std::string::npos) << r.output;
  EXPECT_EQ(kivo_test::read_file(file), "INFO\n");
  struct stat st;
  // lstat does not follow links, so a link to a directory fails the S_ISDIR check.
  ASSERT_EQ(lstat("/tmp/kivo_log_level", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(st.st_mode & S_IWOTH, 0u);  // every user's processes make their files here
  unlink(file.c_str());
  unlink(("/tmp/kivo_proc_" + app + ".pid").c_str());
}

TEST_F(LevelMonitor, InitStartsItInTheBackground) {
  auto r = kivo_test::run_helper("level_monitor", {dir_.path(), "init"}, {"KIVO_LOG_LEVEL=WARN"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(kivo_test::read_file(level_file()), "WARN\n");
}

TEST_F(LevelMonitor, RestartAdoptsTheStoredLevelOverTheEnvironment) {
  kivo_test::write_file(level_file(), "ERROR\n");
  auto r = kivo_test::run_helper("level_monitor", {dir_.path(), "init"}, {"KIVO_LOG_LEVEL=DEBUG"});
  // The file says ERROR (3) and the environment DEBUG (7). The file wins, and the next check shows
  // that it was not rewritten.
  EXPECT_NE(r.output.find("rc=0 level=3"), std::string::npos) << r.output;
  EXPECT_EQ(kivo_test::read_file(level_file()), "ERROR\n");
}

TEST_F(LevelMonitor, WrittenLevelTakesEffect) {
  auto r = change("start", "6", "TRACE");
  EXPECT_NE(r.output.find("final=6"), std::string::npos) << r.output;
  // The change is reported at warn (4), which passes at the old level 5 as well as at the new
  // level 6.
  EXPECT_NE(r.output.find(".warn [kivo_log_level_monitor.cc:"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(":kivo_log_level_config_file_change_handler] change the log level "
                          "from INFO to TRACE\n"),
            std::string::npos)
      << r.output;
}

TEST_F(LevelMonitor, BlanksAndCaseDoNotMatterButOtherWordsChangeNothing) {
  auto r = change("start", "7", "  debug \n");
  EXPECT_NE(r.output.find("final=7"), std::string::npos) << r.output;
  // Both files must go before the second helper starts. A level file left behind would be adopted
  // as DEBUG, and an old marker would end wait_ready before the new monitor runs.
  ASSERT_EQ(unlink(level_file().c_str()), 0);
  ASSERT_EQ(unlink(dir_.file("ready").c_str()), 0);
  auto s = change("start", "-", "verbose\n");
  EXPECT_NE(s.output.find("final=5"), std::string::npos) << s.output;
  EXPECT_EQ(s.output.find("change the log level"), std::string::npos) << s.output;
}

TEST_F(LevelMonitor, SecondStartFails) {
  auto r = kivo_test::run_helper("level_monitor", {dir_.path(), "twice"});
  EXPECT_NE(r.output.find("rc=0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("again=-"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("already started"), std::string::npos) << r.output;
}

TEST_F(LevelMonitor, PlantedLinksAreRefused) {
  kivo_test::TempDir elsewhere;
  // The level directory itself is a link.
  std::string link_dir = dir_.file("dir_link");
  ASSERT_EQ(symlink(elsewhere.path().c_str(), link_dir.c_str()), 0);
  auto r = kivo_test::run_helper("level_monitor", {link_dir, "start"});
  EXPECT_NE(r.output.find("rc=-"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("fail to create dir " + link_dir), std::string::npos) << r.output;
  EXPECT_NE(access(elsewhere.file("log_level_monitor_test").c_str(), F_OK), 0);

  // The level file is a link to a missing file: nothing is created through it.
  std::string target = elsewhere.file("victim");
  ASSERT_EQ(symlink(target.c_str(), level_file().c_str()), 0);
  auto s = kivo_test::run_helper("level_monitor", {dir_.path(), "start"});
  EXPECT_NE(s.output.find("rc=-"), std::string::npos) << s.output;
  // Creating a file through a dangling link would make its target, so the target's absence proves
  // that the link was not followed.
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
