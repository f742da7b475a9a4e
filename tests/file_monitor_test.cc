// The file monitor over real inotify: callbacks on modification, none on
// deletion, replacement followed, prompt stops (also from the callback).
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_file.h"
#include "kivo_testing.h"
#include "file_test_support.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the callback saw, and a way to wait for it.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::string last_name;
  int last_event = -1;
  kivo_file_monitor_t *last_monitor = nullptr;
  bool stop_inside = false;

  bool wait_for(int n, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
  int seen() {
    std::lock_guard<std::mutex> lock(mu);
    return count;
  }
};

int on_change(kivo_file_monitor_t *monitor, const char *file_name, int event, void *user_data) {
  auto *calls = static_cast<Calls *>(user_data);
  bool stop;
  {
    std::lock_guard<std::mutex> lock(calls->mu);
    ++calls->count;
    calls->last_name = file_name;
    calls->last_event = event;
    calls->last_monitor = monitor;
    stop = calls->stop_inside;
    // Under the lock: the waiter may destroy `calls` as soon as it sees the count.
    calls->cv.notify_all();
  }
  if (stop) kivo_file_monitor_stop(monitor);  // must neither deadlock nor leak
  return 0;
}

void append(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// Threads of this process whose name starts like the monitor's.
int monitor_threads() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  while (struct dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::string comm = kivo_test::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (comm.rfind("file_monitor_pr", 0) == 0) ++n;
  }
  if (d) closedir(d);
  return n;
}

bool eventually(const std::function<bool()> &done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return done();
}

// Stops the monitor on another thread; false when that does not return in
// time (the monitor cycle is one second).
bool stops_promptly(kivo_file_monitor_t *m) {
  auto done = std::async(std::launch::async, [m] { kivo_file_monitor_stop(m); });
  return done.wait_for(seconds(5)) == std::future_status::ready;
}

class FileMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivo_init());
    path_ = tmp_.file("watched.cfg");
    kivo_test::write_file(path_, "v1\n");
  }
  void TearDown() override { kivo_uninit(); }

  kivo_test::TempDir tmp_;
  std::string path_;
  Calls calls_;
};

TEST_F(FileMonitor, ModificationsAreReportedOnTheMonitorThread) {
  kivo_file_monitor_t *m = kivo_file_monitor_start(path_.c_str(), on_change, &calls_);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(eventually([] { return monitor_threads() == 1; }));
  append(path_, "v2\n");
  ASSERT_TRUE(calls_.wait_for(1, seconds(10)));
  {
    std::lock_guard<std::mutex> lock(calls_.mu);
    EXPECT_EQ(calls_.last_name, path_);
    EXPECT_EQ(calls_.last_event, KIVO_FILE_MONITOR_EVENT_MODIFIED);
    EXPECT_EQ(calls_.last_monitor, m);
  }
  // A burst is reported, and later changes again.
  int before = calls_.seen();
  for (int i = 0; i < 20; ++i) append(path_, "x");
  EXPECT_TRUE(calls_.wait_for(before + 1, seconds(10)));
  EXPECT_TRUE(stops_promptly(m));
  EXPECT_TRUE(eventually([] { return monitor_threads() == 0; }));
}

TEST_F(FileMonitor, DeletionIsNotAModificationButAReplacementIs) {
  kivo_file_monitor_t *m = kivo_file_monitor_start(path_.c_str(), on_change, &calls_);
  ASSERT_NE(m, nullptr);
  // Replaced through a rename, the way kivo_file_write_buffer writes.
  ASSERT_TRUE(kivo_file_write_buffer(path_.c_str(), "v2\n", 3));
  ASSERT_TRUE(calls_.wait_for(1, seconds(10)));
  // The new file is watched from then on.
  int before = calls_.seen();
  append(path_, "v3\n");
  ASSERT_TRUE(calls_.wait_for(before + 1, seconds(10)));

  // Let any report of the append pass, then delete: no call for that.
  std::this_thread::sleep_for(milliseconds(1500));
  before = calls_.seen();
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_FALSE(calls_.wait_for(before + 1, milliseconds(2500)));
  EXPECT_TRUE(stops_promptly(m));
}

// In a child process: the self-stopped thread ends detached, and nothing
// would order its last steps before the next test of this process.
KIVO_TEST_HELPER(stop_inside_callback) {
  if (argc < 1 || !kivo_init()) return 100;
  Calls calls;
  calls.stop_inside = true;
  kivo_file_monitor_t *m = kivo_file_monitor_start(argv[0], on_change, &calls);
  if (m == nullptr) return 101;
  append(argv[0], "v2\n");
  if (!calls.wait_for(1, seconds(10))) return 102;
  if (!eventually([] { return monitor_threads() == 0; })) return 103;
  append(argv[0], "v3\n");
  if (calls.wait_for(2, milliseconds(1500))) return 104;
  kivo_uninit();
  return 0;
}

TEST_F(FileMonitor, StoppingFromTheCallbackEndsTheThread) {
  auto r = kivo_test::run_helper("stop_inside_callback", {path_});
  EXPECT_FALSE(r.timed_out) << "deadlocked: " << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(FileMonitor, StopWithoutAnyChangeReturnsPromptly) {
  std::vector<kivo_file_monitor_t *> monitors;
  for (int i = 0; i < 3; ++i) {
    monitors.push_back(kivo_file_monitor_start(path_.c_str(), on_change, &calls_));
    ASSERT_NE(monitors.back(), nullptr);
  }
  EXPECT_TRUE(eventually([] { return monitor_threads() == 3; }));
  for (auto *m : monitors) EXPECT_TRUE(stops_promptly(m));
  EXPECT_EQ(calls_.seen(), 0);
}

TEST_F(FileMonitor, StartRefusesBadArgumentsAndMissingFiles) {
  std::string text = kivo_test::logged_at_debug([&] {
    EXPECT_EQ(kivo_file_monitor_start(nullptr, on_change, &calls_), nullptr);
    EXPECT_EQ(kivo_file_monitor_start("", on_change, &calls_), nullptr);
    EXPECT_EQ(kivo_file_monitor_start(path_.c_str(), nullptr, &calls_), nullptr);
    EXPECT_EQ(kivo_file_monitor_start(tmp_.file("missing").c_str(), on_change, &calls_), nullptr);
    for (long n = 1; n <= 3; ++n) {
      kivo_testing_fail_alloc_nth(n);
      EXPECT_EQ(kivo_file_monitor_start(path_.c_str(), on_change, &calls_), nullptr) << n;
      kivo_testing_fail_alloc_nth(0);
    }
    kivo_file_monitor_stop(nullptr);
  });
  for (const char *line :
       {"RVON(file_name,NULL) failed", "RVOT(kivo_str_is_empty( file_name ),NULL) failed",
        "RVON(callback_function,NULL) failed", "RVOF(0 == rc,NULL) failed", "RVON(fm,NULL) failed",
        "RON(monitor) failed"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(monitor_threads(), 0);
}

}  // namespace
