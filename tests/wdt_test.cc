// The watchdog binding, in child processes that find the stand-in watchdog
// library through LD_LIBRARY_PATH and record its calls in a file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_wdt.h"
#include "test_support.h"

namespace {

bool library_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libwatchprocess.so") != std::string::npos) return true;
  return false;
}

// Runs steps such as "set:1500", "get", "kick", "init", "uninit", "mapped"
// and prints one result line each.
KIVO_TEST_HELPER(wdt_steps) {
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  for (int i = 0; i < argc; ++i) {
    std::string s = argv[i];
    // Pushes out the earlier result lines before the next step runs, so they are not lost if that
    // step ends the process abnormally.
    fflush(stdout);
    // rfind with position 0 matches only at the start, making this a prefix test; the number
    // follows the four characters of "set:".
    if (s.rfind("set:", 0) == 0) {
      bool ok = kivo_wdt_set_timeout((uint32_t)strtoul(s.c_str() + 4, nullptr, 10));
      printf("RESULT set=%d\n", ok ? 1 : 0);
    } else if (s == "get") {
      printf("RESULT get=%u\n", kivo_wdt_get_timeout());
    } else if (s == "kick") {
      kivo_wdt_kick();
      printf("RESULT kick\n");
    } else if (s == "init") {
      printf("RESULT init=%d\n", kivo_init() ? 1 : 0);
    } else if (s == "uninit") {
      kivo_uninit();
      printf("RESULT uninit\n");
    } else if (s == "mapped") {
      printf("RESULT mapped=%d\n", library_mapped() ? 1 : 0);
    }
  }
  fflush(stdout);
  return 0;
}

struct Outcome {
  std::string results;  // the RESULT lines, joined by spaces
  std::string calls;    // the stand-in's call log, joined by "|"
  std::string output;
};

Outcome run_steps(const std::vector<std::string> &steps, const std::vector<std::string> &env,
                  const std::string &lib_dir = KIVO_WDT_STANDIN_DIR) {
  // A new directory for each run, so the call log holds nothing from an earlier one.
  kivo_test::TempDir dir;
  std::vector<std::string> e = {"LD_LIBRARY_PATH=" + lib_dir,
                                "WATCHPROCESS_LOG=" + dir.file("calls")};
  e.insert(e.end(), env.begin(), env.end());
  auto r = kivo_test::run_helper("wdt_steps", steps, e);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  Outcome o;
  o.output = r.output;
  size_t p = 0;
  while ((p = r.output.find("RESULT ", p)) != std::string::npos) {
    size_t end = r.output.find('\n', p);
    if (!o.results.empty()) o.results += ' ';
    // Skips the seven characters of "RESULT " and stops before the line feed: for "RESULT get=1"
    // at p = 0, end is 12 and the five characters "get=1" are taken. Every result line must
    // therefore end in a line feed.
    o.results += r.output.substr(p + 7, end - p - 7);
    p = end;
  }
  std::string calls = kivo_test::read_file(dir.file("calls"));
  for (char &c : calls)
    if (c == '\n') c = '|';
  o.calls = calls;
  return o;
}

TEST(Wdt, RegistersInWholeSecondsStrobesAndUnregisters) {
  // Timeouts are set in milliseconds and read back in seconds. 1500 is cut to 1, but 500 is raised
  // to 1 instead of becoming 0, because 0 is the request to unregister.
  Outcome o = run_steps({"kick", "set:1500", "get", "set:500", "get", "kick", "set:0", "get"}, {});
  EXPECT_EQ(o.results, "kick set=1 get=1 set=1 get=1 kick set=1 get=0");
  // The kick before any set-up reaches nothing.
  EXPECT_EQ(o.calls, "register 0 1|register 0 1|strobe|unregister|");
}

TEST(Wdt, DisabledByTheEnvironmentNeverLoadsTheLibrary) {
  // Case does not matter, but the whole word must match: "YeS" disables, while "yess" in the
  // second list does not.
  for (const char *v : {"yes", "YeS", "1", "y", "TRUE"}) {
    Outcome o = run_steps({"init", "set:5000", "get", "kick", "mapped", "uninit"},
                          {std::string("KIVO_WDT_DISABLED=") + v});
    // A disabled watchdog still reports success for set, so callers need no special case; only the
    // timeout of 0 tells the difference.
    EXPECT_EQ(o.results, "init=1 set=1 get=0 kick mapped=0 uninit") << v;
    EXPECT_EQ(o.calls, "") << v;
    EXPECT_NE(o.output.find("RVOT(watch_process_disabled,true) failed\n"), std::string::npos);
    EXPECT_NE(o.output.find("RVOT(watch_process_disabled,0) failed\n"), std::string::npos);
    EXPECT_NE(o.output.find("ROT(watch_process_disabled) failed\n"), std::string::npos);
  }
  for (const char *v : {"no", "0", "yess", ""}) {
    Outcome o = run_steps({"init", "set:5000", "uninit"}, {std::string("KIVO_WDT_DISABLED=") + v});
    EXPECT_EQ(o.results, "init=1 set=1 uninit") << v;
    EXPECT_EQ(o.calls, "register 0 5|") << v;
  }
}

TEST(Wdt, MissingLibraryOrEntryFailsAndKicksAreIgnored) {
  // The second set follows a failed one to show that the failure repeats cleanly and that the kick
  // in between does no harm.
  Outcome missing = run_steps({"set:2000", "kick", "set:2000"}, {}, "/nonexistent");
  EXPECT_EQ(missing.results, "set=0 kick set=0");
  EXPECT_NE(missing.output.find("failed to load libwatchprocess.so: cannot open"),
            std::string::npos)
      << missing.output;
  EXPECT_NE(missing.output.find("RVOF(watch_process_dll_h != ((void *)0),false) failed\n"),
            std::string::npos);

  Outcome nostrobe =
      run_steps({"set:2000", "kick", "set:2000", "mapped"}, {}, KIVO_WDT_NOSTROBE_DIR);
  // The library stays loaded; only the look-up is retried.
  EXPECT_EQ(nostrobe.results, "set=0 kick set=0 mapped=1");
  EXPECT_EQ(nostrobe.calls, "");
}

TEST(Wdt, FailuresOfTheWatchdogAreReported) {
  Outcome reg = run_steps({"set:2000", "get"}, {"WATCHPROCESS_FAIL=register"});
  EXPECT_EQ(reg.results, "set=0 get=2");  // the failed request's value is kept
  EXPECT_NE(reg.output.find("watch_process_register with timeout 2 seconds failed, rc = -1\n"),
            std::string::npos)
      << reg.output;

  // The kick after the failed unregister still reaches the library, as its strobe error shows: a
  // failed unregister leaves the watchdog in use.
  Outcome unreg = run_steps({"set:2000", "set:0", "kick"}, {"WATCHPROCESS_FAIL=unregister,strobe"});
  EXPECT_EQ(unreg.results, "set=1 set=0 kick");
  EXPECT_NE(unreg.output.find("watch_process_unregister failed, rc = -1\n"), std::string::npos);
  EXPECT_NE(unreg.output.find("watch_process_strobe failed, rc = -1\n"), std::string::npos);
}

TEST(Wdt, TimeoutAboveTheSixteenBitFieldIsClampedNotWrapped) {
  // 65536 s would wrap to 0 in the register call.
  Outcome o = run_steps({"set:65536000", "get", "set:4294967295", "set:65535999"}, {});
  EXPECT_EQ(o.results, "set=1 get=65535 set=1 set=1");
  EXPECT_EQ(o.calls, "register 0 65535|register 0 65535|register 0 65535|");
  EXPECT_NE(o.output.find("timeout 65536 seconds is above the watchdog's limit, using 65535"),
            std::string::npos)
      << o.output;
}

TEST(Wdt, ShutDownUnloadsTheLibraryWithoutUnregistering) {
  // The last kick comes after the library is unloaded and must reach nothing, so the log ends with
  // the registration, without a strobe or an unregister.
  Outcome o = run_steps({"init", "set:3000", "mapped", "uninit", "mapped", "kick"}, {});
  EXPECT_EQ(o.results, "init=1 set=1 mapped=1 uninit mapped=0 kick");
  EXPECT_EQ(o.calls, "register 0 3|");
}

}  // namespace
