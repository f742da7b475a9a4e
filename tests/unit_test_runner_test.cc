// The unit-test runner's report, byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_unit_test.h"
#include "test_support.h"

namespace {

using kivo_test::CaptureStdout;

// Compares the runner's captured standard output with text rebuilt by small helpers, so a changed
// colour code, blank or line order shows up as a mismatch. A typical test registers cases after
// the fixture's kivo_init, runs them through run_captured, and expects a start line, one
// case_lines block per case in order of registration, and an ending. The case bodies share
// g_calls, which shows that they really ran and were not just printed.
const std::string kEsc = "\x1b";
std::string bold(int c) { return kEsc + "[1;" + std::to_string(c) + "m"; }
std::string plain(int c) { return kEsc + "[" + std::to_string(c) + "m"; }
const std::string kReset = kEsc + "[0m";

// The full name is printed twice, before the body runs and again with the verdict. A pass closes
// with a single dot, a failure with 28 exclamation marks after the colour reset.
std::string case_lines(const std::string &full, bool failed) {
  std::string s = "\n" + bold(36) + full + bold(33) + " RUN" + kReset + "...\n" + bold(36) + full;
  if (failed) return s + bold(31) + " FAILED" + kReset + std::string(28, '!') + "\n";
  return s + bold(32) + " PASSED" + kReset + ".\n";
}

// The list must come newest first: when suite.A fails before other.B, the expected order is
// other.B, suite.A.
std::string ending(const std::vector<std::string> &failed_newest_first) {
  std::string s = "\nkivo_unit_test_run end.\n" + bold(35);
  if (failed_newest_first.empty()) {
    s += "\nall test cases passed.\n";
  } else {
    s += "\nThe following test cases is failed:\n" + bold(33);
    for (const auto &f : failed_newest_first) s += f + "\n";
  }
  return s + "\n" + kReset;
}

std::string run_captured() {
  CaptureStdout out;
  kivo_unit_test_run();
  return out.finish();
}

int g_calls = 0;
void passes(bool *failed) {
  ++g_calls;
  *failed = false;
}
void fails(bool *failed) {
  ++g_calls;
  *failed = true;
}
// Leaves the flag unwritten, yet the run is expected to report PASSED, so the runner has to start
// each case with the flag false.
void registers_another(bool *) {
  ++g_calls;
  kivo_unit_test_add_test_case("late", "added", passes);
}

class UnitTestRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivo_init());
    g_calls = 0;
  }
  void TearDown() override { kivo_uninit(); }
};

TEST_F(UnitTestRunner, NoCasesStillPrintsTheFrame) {
  EXPECT_EQ(run_captured(), "kivo_unit_test_run begin...\n" + ending({}));
}

TEST_F(UnitTestRunner, ReportsPassingAndFailingCasesNewestFailureFirst) {
  ASSERT_NE(kivo_unit_test_add_test_case("suite", "A", fails), nullptr);
  ASSERT_NE(kivo_unit_test_add_test_case("suite", "ok", passes), nullptr);
  ASSERT_NE(kivo_unit_test_add_test_case("other", "B", fails), nullptr);
  std::string expected = "kivo_unit_test_run begin...\n" + case_lines("suite.A", true) +
                         case_lines("suite.ok", false) + case_lines("other.B", true) +
                         ending({"other.B", "suite.A"});
  EXPECT_EQ(run_captured(), expected);
  EXPECT_EQ(g_calls, 3);
  // The registry is empty afterwards: a second run runs nothing.
  EXPECT_EQ(run_captured(), "kivo_unit_test_run begin...\n" + ending({}));
  EXPECT_EQ(g_calls, 3);
}

TEST_F(UnitTestRunner, NamesAreCutAt108Characters) {
  // Both lengths exceed the limit, 109 by just one. Suite and name are cut separately, so the full
  // name can reach 108 + 1 + 108 = 217 characters.
  std::string suite(150, 's'), name(109, 'n');
  ASSERT_NE(kivo_unit_test_add_test_case(suite.c_str(), name.c_str(), passes), nullptr);
  ASSERT_NE(kivo_unit_test_add_test_case(nullptr, std::string(108, 'x').c_str(), passes), nullptr);
  std::string expected = "kivo_unit_test_run begin...\n" +
                         case_lines(std::string(108, 's') + "." + std::string(108, 'n'), false) +
                         case_lines("." + std::string(108, 'x'), false) + ending({});
  EXPECT_EQ(run_captured(), expected);
}

TEST_F(UnitTestRunner, CasesAddedDuringARunRunInIt) {
  ASSERT_NE(kivo_unit_test_add_test_case("first", "adds", registers_another), nullptr);
  std::string expected = "kivo_unit_test_run begin...\n" + case_lines("first.adds", false) +
                         case_lines("late.added", false) + ending({});
  EXPECT_EQ(run_captured(), expected);
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(kivo_unit_test_add_test_case("s", "no body", nullptr), nullptr);
}

TEST_F(UnitTestRunner, MessagesAreColouredAndCountTheirText) {
  CaptureStdout out;
  // The result counts the formatted text without the colour codes: "value 42" is 8, and "bad
  // thing" with its line feed is 10.
  EXPECT_EQ(kivo_unit_test_output("value %d", 42), 8);
  EXPECT_EQ(kivo_unit_test_error_message("bad %s\n", "thing"), 10);
  EXPECT_EQ(out.finish(), plain(37) + "value 42" + kReset + bold(31) + "bad thing\n" + kReset);
}

}  // namespace
