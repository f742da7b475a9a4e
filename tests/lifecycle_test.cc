// Start-up and shut-down order, nested counting, roll-back, the close table
// and the per-thread last error.
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_internal.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace {

// Shared by the whole test program and filled by record(), so it keeps growing until somebody
// clears it. SetUp clears it, and tests that look at one phase clear it again before that phase.
std::vector<std::string> calls;

// Has the shape of the module hook that SetUp installs. The sign tells start from stop, so
// starting and then stopping "mem" leaves "+mem", "-mem" in calls.
void record(const char *module, bool init) {
  calls.push_back(std::string(init ? "+" : "-") + module);
}

// The exact order of start-up, 35 names. The position also matters: kivo_testing_fail_init_at()
// takes an index into this order, so moving a name changes which module fails in the roll-back
// tests.
const std::vector<std::string> kStartup = {"mem",       "critical_section",
                                           "log",       "ringbuf",
                                           "event",     "file",
                                           "dir",       "list",
                                           "shm",       "shmx",
                                           "mutex",     "rwlock",
                                           "semaphore", "serial",
                                           "socket",    "sys",
                                           "thread",    "thread_pool",
                                           "process",   "timer",
                                           "str",       "data",
                                           "ipc",       "algorithm",
                                           "atomic",    "regex",
                                           "hash",      "mhash",
                                           "dll",       "pipe",
                                           "util",      "conn",
                                           "rpc",       "md5",
                                           "safe_zone"};

// Not simply kStartup reversed. "sys" stops before "thread_pool" and "thread" although it also
// starts before them, and "critical_section" stops before "log" although it starts before it. This
// is why the list is written out rather than computed.
const std::vector<std::string> kShutdown = {"safe_zone",   "md5",       "rpc",
                                            "conn",        "util",      "pipe",
                                            "dll",         "mhash",     "hash",
                                            "regex",       "atomic",    "algorithm",
                                            "ipc",         "data",      "str",
                                            "timer",       "process",   "sys",
                                            "thread_pool", "thread",    "socket",
                                            "serial",      "semaphore", "rwlock",
                                            "mutex",       "shmx",      "shm",
                                            "list",        "dir",       "file",
                                            "event",       "ringbuf",   "critical_section",
                                            "log",         "mem"};

// Turns plain names into the form record() stores: with("+", {"mem", "log"}) gives {"+mem",
// "+log"}.
std::vector<std::string> with(const char *sign, const std::vector<std::string> &names) {
  std::vector<std::string> out;
  for (auto &n : names) out.push_back(sign + n);
  return out;
}

class Lifecycle : public ::testing::Test {
 protected:
  // The log level is saved before a test body can change it, and the hook goes in last, after
  // calls is empty.
  void SetUp() override {
    calls.clear();
    saved_level_ = kivo_log_level;
    kivo_testing_set_module_hook(record);
  }
  // Runs after a failed ASSERT too, so a test may leave the hook, an armed failure index or a
  // changed log level behind. The index -1 disarms the failure.
  void TearDown() override {
    kivo_testing_set_module_hook(nullptr);
    kivo_testing_fail_init_at(-1);
    kivo_log_level = saved_level_;
  }
  int saved_level_ = 5;
};

TEST_F(Lifecycle, NestedCallsStartAndStopEveryModuleOnceInOrder) {
  // The init_count lines are searched for below, so the level has to let them through before the
  // first kivo_init().
  kivo_log_level = KIVO_LOG_LEVEL_TRACE;
  kivo_test::CaptureStdout out;
  ASSERT_TRUE(kivo_init());
  ASSERT_TRUE(kivo_init());
  EXPECT_EQ(calls, with("+", kStartup));
  calls.clear();
  // Brings the count from 2 to 1. Modules stop only with the uninit that pairs with the first
  // init.
  kivo_uninit();
  EXPECT_TRUE(calls.empty());
  kivo_uninit();
  EXPECT_EQ(calls, with("-", kShutdown));
  std::string text = out.finish();
  // Counts 1, 2 on the way up, 2, 1 on the way down.
  size_t p = 0;
  for (const char *want :
       {"] init_count = 1\n", "] init_count = 2\n", "] init_count = 2\n", "] init_count = 1\n"}) {
    // Each search starts where the last hit was, which makes the order count and not just the
    // presence of the lines.
    p = text.find(want, p);
    ASSERT_NE(p, std::string::npos) << want << " in\n" << text;
    // Steps past the start of the hit. Without it the second "init_count = 2" would match the same
    // line as the first.
    ++p;
  }
}

TEST_F(Lifecycle, FailedInitRollsBackTheStartedModulesAndLeavesTheLibraryStopped) {
  kivo_testing_fail_init_at(5);  // file
  kivo_test::CaptureStdout out;
  EXPECT_FALSE(kivo_init());
  std::string text = out.finish();
  EXPECT_NE(text.find(".fatal [kivo.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find(":kivo_init] failed at 5\n"), std::string::npos) << text;
  // The failing module is recorded as started, "+file", but gets no "-file". The roll-back is the
  // strict reverse of the start, so "-log" comes before "-critical_section", unlike in kShutdown.
  std::vector<std::string> want = {
      "+mem",   "+critical_section", "+log", "+ringbuf",          "+event", "+file",
      "-event", "-ringbuf",          "-log", "-critical_section", "-mem"};
  EXPECT_EQ(calls, want);

  // The next init starts from scratch.
  kivo_testing_fail_init_at(-1);
  calls.clear();
  ASSERT_TRUE(kivo_init());
  EXPECT_EQ(calls, with("+", kStartup));
  kivo_uninit();
}

TEST_F(Lifecycle, FailureAtEveryIndexRollsBackExactlyTheModulesBefore) {
  // For k = 3 the hook sees four starts (mem, critical_section, log, ringbuf) and three stops, 2 *
  // 3 + 1 = 7 entries. The stops begin at calls[4] with "-log" and end at calls[6] with "-mem".
  for (int k = 0; k < (int)kStartup.size(); ++k) {
    calls.clear();
    kivo_testing_fail_init_at(k);
    // Keeps the failure message of each round out of the test output; the text itself is checked
    // in the test above.
    kivo_test::CaptureStdout quiet;
    ASSERT_FALSE(kivo_init()) << k;
    ASSERT_EQ(calls.size(), (size_t)(2 * k + 1)) << k;
    for (int j = 0; j < k; ++j) EXPECT_EQ(calls[k + 1 + j], "-" + kStartup[k - 1 - j]);
  }
}

TEST_F(Lifecycle, UnpairedUninitRunsNothingAndDoesNotWrap) {
  kivo_uninit();
  kivo_uninit();
  EXPECT_TRUE(calls.empty());
  // Had the count wrapped, this init would start nothing.
  ASSERT_TRUE(kivo_init());
  EXPECT_EQ(calls.size(), kStartup.size());
  kivo_uninit();
  // calls was not cleared after the init, so it holds the starts and the stops together.
  EXPECT_EQ(calls.size(), 2 * kStartup.size());
}

// A handle type the test owns: the close table dispatches to it.
int closed_count = 0;
// The header has to come first: the address of the struct is passed as the handle, and the type is
// read from there.
struct FakeHandle {
  kivo_handle_header_t h;
};

TEST(CloseHandle, DispatchesByTypeAndIgnoresUnknownTypes) {
  // Borrow type 8 for the test and put back what was registered.
  auto saved = kivo::internal::close_fn(KIVO_HANDLE_TYPE_SERIAL);
  ASSERT_TRUE(kivo::internal::register_close(KIVO_HANDLE_TYPE_SERIAL,
                                             [](kivo_handle_t) { ++closed_count; }));
  FakeHandle f{{sizeof(FakeHandle), KIVO_HANDLE_TYPE_SERIAL}};
  closed_count = 0;
  kivo_close_handle(&f);
  EXPECT_EQ(closed_count, 1);

  // Types without a close function, up to the largest uint16_t. closed_count staying at 1 below
  // shows that none of them reached the borrowed function.
  for (uint16_t type : {0, 19, 27, 28, 1000, 65535}) {
    FakeHandle other{{sizeof(FakeHandle), type}};
    kivo_close_handle(&other);  // nothing happens, nothing crashes
  }
  kivo_close_handle(KIVO_INVALID_HANDLE);
  EXPECT_EQ(closed_count, 1);
  EXPECT_FALSE(kivo::internal::register_close(KIVO_HANDLE_TYPE_BTREE, [](kivo_handle_t) {}));
  EXPECT_FALSE(kivo::internal::register_close(27, [](kivo_handle_t) {}));
  // Without this, later closes of serial handles in the same process would only raise
  // closed_count.
  kivo::internal::register_close(KIVO_HANDLE_TYPE_SERIAL, saved);
}

TEST(CloseHandle, DebugTwinLogsTheCallerPosition) {
  int saved = kivo_log_level;
  kivo_log_level = KIVO_LOG_LEVEL_INFO;
  // Type 0 has nothing to dispatch to, so only the log line is under test.
  FakeHandle f{{sizeof(FakeHandle), 0}};
  kivo_test::CaptureStdout out;
  kivo_close_handle_dbg(&f, "caller.c", "caller_fn", 42);
  std::string text = out.finish();
  kivo_log_level = saved;
  char want[128];
  snprintf(want, sizeof(want),
           ":kivo_close_handle_dbg] from [caller.c:42:caller_fn] obj_h = [%p]\n", (void *)&f);
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

TEST(LastError, IsPerThreadAndStartsAtZero) {
  kivo_set_last_error(1234);
  EXPECT_EQ(kivo_get_last_error(), 1234u);
  // Starts at a value that is neither 0 nor 1234, so a thread that never stored its reading would
  // be noticed.
  uint32_t seen = 99;
  std::thread t([&] {
    seen = kivo_get_last_error();
    kivo_set_last_error(7);
  });
  // The join must come before seen is read, and it also guarantees that the other thread has
  // already set its own 7.
  t.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(kivo_get_last_error(), 1234u);
  // The value belongs to the thread running the tests and would otherwise carry over into later
  // ones.
  kivo_set_last_error(0);
}

// The check macros: text, value and where control goes.
int rvof(int v) {
  // Leaves when the condition is false: v = 0 gives -7, v = 2 goes on to 1. The macro logs its
  // arguments as written, so editing them also means editing the expected strings in the test.
  RVOF(v > 1, -7);
  return 1;
}
int rvot(int v) {
  // The opposite of RVOF, leaving when the condition holds.
  RVOT(v > 1, -7);
  return 1;
}
int rvon(const char *p) {
  RVON(p, KIVO_ERRLN);
  return 1;
}
int rvoz(int v) {
  RVOZ(v, 0x10);
  return 1;
}
// Tells which function ran to its end: ron() stores 1, rot() stores 2. An early return leaves the
// old value.
int ron_ret = 0;
void ron(const void *p) {
  RON(p);
  ron_ret = 1;
}
void rot(bool b) {
  ROT(b);
  ron_ret = 2;
}
// BOF breaks out of the enclosing loop, so the do/while (0) gives it something to leave. r stays 0
// when the check fires.
int bof(int v) {
  int r = 0;
  do {
    BOF(v != 0);
    r = 1;
  } while (0);
  return r;
}
int bon(const void *p) {
  int r = 0;
  do {
    BON(p);
    r = 1;
  } while (0);
  return r;
}

TEST(CheckMacros, LogTheSourceTextAndLeave) {
  int saved = kivo_log_level;
  kivo_log_level = KIVO_LOG_LEVEL_DEBUG;
  kivo_test::CaptureStdout out;
  EXPECT_EQ(rvof(2), 1);
  EXPECT_EQ(rvof(0), -7);
  EXPECT_EQ(rvot(0), 1);
  EXPECT_EQ(rvot(2), -7);
  EXPECT_EQ(rvon("x"), 1);
  // The value depends on the line where rvon() stands, so only its sign is checked.
  EXPECT_LT(rvon(nullptr), 0);
  EXPECT_EQ(rvoz(3), 1);
  EXPECT_EQ(rvoz(0), 0x10);
  ron_ret = 0;
  ron(nullptr);
  EXPECT_EQ(ron_ret, 0);
  ron(&saved);
  EXPECT_EQ(ron_ret, 1);
  rot(true);
  EXPECT_EQ(ron_ret, 1);
  EXPECT_EQ(bof(0), 0);
  EXPECT_EQ(bof(1), 1);
  EXPECT_EQ(bon(nullptr), 0);
  EXPECT_EQ(bon(&saved), 1);
  std::string text = out.finish();
  kivo_log_level = saved;
  for (const char *want :
       {":rvof] RVOF(v > 1,-7) failed\n", ":rvot] RVOT(v > 1,-7) failed\n",
        ":rvon] RVON(p,KIVO_ERRLN) failed\n", ":rvoz] RVOZ(v,0x10) failed\n",
        ":ron] RON(p) failed\n", ":rot] ROT(b) failed\n", ":bof] BOF(v != 0) failed\n",
        ":bon] BON(p) failed\n", ".debug [lifecycle_test.cc:"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  // Exactly one line per failed check.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
}

TEST(CheckMacros, ErrlnIsMinusTheLine) {
  // __LINE__ + 1 names the line of the next statement, so the two must stay adjacent.
  int line = __LINE__ + 1;
  int v = KIVO_ERRLN;
  EXPECT_EQ(v, -line);
}

}  // namespace
