// Command-line options: the parser against one table of options, its
// failures, and the usage listing byte for byte.
#include <limits.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_cmdline.h"
#include "kivo_log.h"
#include "test_support.h"

namespace {

// One set of destinations and a table that uses every kind of record.
struct Opts {
  bool verbose = false;
  bool quiet = false;
  // The start value -1 lets a test tell an untouched destination from a parsed zero, which "-n
  // abc" stores.
  int32_t number = -1;
  const char *file = nullptr;
  const char *name = nullptr;
  bool logflag = false;
  std::vector<kivo_cmdline_option_t> table;
  // The records hold the addresses of this object's own members, so an Opts must stay where it was
  // made. A copied or moved one would have a table that still writes into the members of the
  // first.
  Opts() {
    table = {
        {"v", "verbose", nullptr, "be verbose", KIVO_CMDLINE_OPTION_FLAG, &verbose},
        {"q", nullptr, nullptr, "be quiet", KIVO_CMDLINE_OPTION_FLAG, &quiet},
        {"n", "number", "N", "a number", KIVO_CMDLINE_OPTION_INT, &number},
        {"fF", "file", "FILE", "a file", KIVO_CMDLINE_OPTION_STRING, &file},
        {nullptr, "name", "NAME", "a name", KIVO_CMDLINE_OPTION_STRING, &name},
        {nullptr, "log", nullptr, "a long flag", KIVO_CMDLINE_OPTION_FLAG, &logflag},
        KIVO_CMDLINE_OPTION_END,
    };
  }
  // Puts "prog" in front, so the first element of args becomes argument 1 and answers to bit 1 of
  // the result. The cast to int32_t makes a failure show as a negative number.
  int32_t parse(std::vector<std::string> args, bool skip = false) {
    args.insert(args.begin(), "prog");
    // The argument text is kept in a member because the tests read string destinations such as
    // file after this call has returned. The next parse on the same object replaces it.
    storage = args;
    argv.clear();
    for (auto &a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    return (int32_t)kivo_cmdline_option_parse((int)storage.size(), argv.data(), table.data(), skip);
  }
  std::vector<std::string> storage;
  std::vector<char *> argv;
};

class Cmdline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log level is shared by the whole process and several tests change it, so it is saved
    // here and put back in TearDown.
    saved_ = kivo_log_level;
    kivo_log_level_set(KIVO_LOG_LEVEL_WARN);
  }
  void TearDown() override { kivo_log_level_set(saved_); }
  int saved_ = 5;
};

TEST_F(Cmdline, NoArgumentsYieldZeroAndStoreNothing) {
  Opts o;
  EXPECT_EQ(o.parse({}), 0);
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.number, -1);
}

TEST_F(Cmdline, PositionalBitsAndFlags) {
  Opts o;
  // Bit i of the result marks argument i as positional. Here "a" is argument 1 and "b" is argument
  // 3, so the mask is 2 + 8 = 10, and the flag between them leaves bit 2 clear.
  EXPECT_EQ(o.parse({"a", "-v", "b"}), (1 << 1) | (1 << 3));
  EXPECT_TRUE(o.verbose);

  Opts after;
  // The "--" takes no bit itself but ends the options, so "-v" at 2 and "x" at 3 both count as
  // positional: 4 + 8 = 12.
  EXPECT_EQ(after.parse({"--", "-v", "x"}), (1 << 2) | (1 << 3));
  EXPECT_FALSE(after.verbose);

  Opts cluster;
  EXPECT_EQ(cluster.parse({"-vq"}), 0);
  EXPECT_TRUE(cluster.verbose);
  EXPECT_TRUE(cluster.quiet);
}

constexpr int32_t kFails = INT32_MIN;  // any negative result

struct ValueCase {
  std::vector<std::string> args;
  int32_t number;
  const char *file;  // expected text, or null
  int32_t result;
  const char *log;  // a text the log must hold, or null
};

// Every case gets fresh destinations, so -1 and null in the table mean that nothing was stored.
// Note the long option without a value: it logs a message and stores nothing, yet the parse still
// yields 0.
TEST_F(Cmdline, ValuesAttachedSeparateAndMissing) {
  const ValueCase cases[] = {
      {{"-n5"}, 5, nullptr, 0, nullptr},
      {{"-n", "5"}, 5, nullptr, 0, nullptr},
      // "-5" is then an option of its own, and no known one.
      {{"-n", "-5"}, -1, nullptr, kFails, "no argument for -n"},
      {{"--number=42"}, 42, nullptr, 0, nullptr},
      {{"--number", "42"}, 42, nullptr, 0, nullptr},
      {{"--number="}, -1, nullptr, 0, "no argument for --number"},
      {{"--number"}, -1, nullptr, 0, "no argument for --number"},
      {{"-Fa.txt"}, -1, "a.txt", 0, nullptr},
      {{"-f", "b.txt"}, -1, "b.txt", 0, nullptr},
      {{"--file=c=d"}, -1, "c=d", 0, nullptr},
      // atoi's result, clamped instead of overflowing.
      {{"-n", "12abc"}, 12, nullptr, 0, nullptr},
      {{"-n", "abc"}, 0, nullptr, 0, nullptr},
      {{"-n", "99999999999"}, INT32_MAX, nullptr, 0, nullptr},
      {{"-n-99999999999"}, INT32_MIN, nullptr, 0, nullptr},
      {{"-n", " +7"}, 7, nullptr, 0, nullptr},
  };
  kivo_log_level_set(KIVO_LOG_LEVEL_ERROR);
  for (const auto &c : cases) {
    Opts o;
    kivo_test::CaptureStdout out;
    int32_t r = o.parse(c.args);
    std::string log = out.finish();
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    if (c.result == kFails) {
      EXPECT_LT(r, 0) << what;
    } else {
      EXPECT_EQ(r, c.result) << what;
    }
    EXPECT_EQ(o.number, c.number) << what;
    if (c.file == nullptr) {
      EXPECT_EQ(o.file, nullptr) << what;
    } else {
      ASSERT_NE(o.file, nullptr) << what;
      EXPECT_STREQ(o.file, c.file) << what;
    }
    if (c.log != nullptr) EXPECT_NE(log.find(c.log), std::string::npos) << what << ": " << log;
  }
}

TEST_F(Cmdline, LongNamesMatchWholeNamesInTableOrder) {
  Opts o;
  kivo_log_level_set(KIVO_LOG_LEVEL_ERROR);
  kivo_test::CaptureStdout out;
  // --log matches "log" but --logfile and an abbreviation match nothing.
  EXPECT_EQ(o.parse({"--log"}), 0);
  EXPECT_TRUE(o.logflag);
  EXPECT_LT(o.parse({"--logfile"}), 0);
  EXPECT_LT(o.parse({"--verb"}), 0);
  std::string log = out.finish();
  EXPECT_NE(log.find("invalid option --logfile"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid option --verb"), std::string::npos) << log;
  // A flag ignores what follows '='.
  Opts f;
  EXPECT_EQ(f.parse({"--verbose=no"}), 0);
  EXPECT_TRUE(f.verbose);
}

TEST_F(Cmdline, UnmatchedOptionsFailOrAreSkipped) {
  kivo_log_level_set(KIVO_LOG_LEVEL_ERROR);
  for (const char *arg : {"-x", "-", "--nope", "-xv"}) {
    Opts o;
    kivo_test::CaptureStdout out;
    EXPECT_LT(o.parse({arg}), 0) << arg;
    EXPECT_NE(out.finish().find(std::string("invalid option ") + arg), std::string::npos) << arg;
    Opts s;
    // With skipping on, the unmatched argument 1 gets no bit and no longer stops the parse, so
    // only "p" at argument 2 is marked: 1 << 2 = 4.
    EXPECT_EQ(s.parse({arg, "p"}, true), 1 << 2) << arg;
  }
}

TEST_F(Cmdline, FailuresOfRecordsAndClusters) {
  kivo_log_level_set(KIVO_LOG_LEVEL_ERROR);
  bool flag = false;
  int32_t n = 0;
  // These records fail only when their option is used. The "-nv" case shows that letters after a
  // number option are not always its value: "-n5" gives 5 in the table above, but "-nv" is an
  // error for -n.
  kivo_cmdline_option_t bad[] = {
      {"a", "alpha", nullptr, "no destination", KIVO_CMDLINE_OPTION_FLAG, nullptr},
      {"b", "beta", nullptr, "bad type", 7, &flag},
      {"n", "num", "N", "number", KIVO_CMDLINE_OPTION_INT, &n},
      {"v", nullptr, nullptr, "flag", KIVO_CMDLINE_OPTION_FLAG, &flag},
      KIVO_CMDLINE_OPTION_END,
  };
  struct {
    const char *arg;
    const char *message;
  } cases[] = {
      {"-a", "no value specified for -a"},     {"--alpha", "no value specified for --alpha"},
      {"-b", "invalid type 7 for -b"},         {"--beta", "invalid type 7 for --beta"},
      {"-nv", "no argument specified for -n"},
  };
  for (const auto &c : cases) {
    std::string a0 = "prog", a1 = c.arg;
    char *argv[] = {a0.data(), a1.data(), nullptr};
    kivo_test::CaptureStdout out;
    EXPECT_LT((int32_t)kivo_cmdline_option_parse(2, argv, bad, false), 0) << c.arg;
    std::string log = out.finish();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.arg << ": " << log;
    EXPECT_NE(log.find(".error "), std::string::npos) << log;
  }
}

TEST_F(Cmdline, ThirtyTwoArgumentsAtMost) {
  Opts o;
  // With "prog" in front these make 32 arguments, numbered 0 to 31. Bits 1 to 31 are set and bit 0
  // stays clear, giving 0xFFFFFFFE. That mask is negative as an int32_t, so it is compared
  // unsigned: with argument 31 positional, the sign alone no longer tells success from failure.
  std::vector<std::string> args(31, "p");
  // Argument 31 is the last one a mask can name.
  EXPECT_EQ((uint32_t)o.parse(args), 0xFFFFFFFEu);
  args.push_back("q");
  kivo_log_level_set(KIVO_LOG_LEVEL_ERROR);
  kivo_test::CaptureStdout out;
  EXPECT_LT(o.parse(args), 0);
  EXPECT_NE(out.finish().find("too much arguments"), std::string::npos);
}

TEST_F(Cmdline, WarningsForValueNames) {
  bool flag = false;
  int32_t n = 0;
  kivo_cmdline_option_t t[] = {
      {"x", "ex", "VAL", "flag with value name", KIVO_CMDLINE_OPTION_FLAG, &flag},
      {"n", "num", nullptr, "number without value name", KIVO_CMDLINE_OPTION_INT, &n},
      KIVO_CMDLINE_OPTION_END,
  };
  std::string a0 = "prog", a1 = "-x", a2 = "--num=3";
  char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  kivo_test::CaptureStdout out;
  // The fixture's WARN level must stay in force here, since the messages sought are warnings.
  // Neither one stops the parse: the result is 0 and both destinations are written.
  EXPECT_EQ(kivo_cmdline_option_parse(3, argv, t, false), 0u);
  std::string log = out.finish();
  EXPECT_TRUE(flag);
  EXPECT_EQ(n, 3);
  EXPECT_NE(log.find(".warn [kivo_cmdline.cc:"), std::string::npos) << log;
  EXPECT_NE(log.find("-x should not has value name"), std::string::npos) << log;
  EXPECT_NE(log.find("no value name specified for --num"), std::string::npos) << log;
}

// Each listing is aligned by itself: two spaces of indent, the widest option text, then four
// spaces. In the first, "-f, -F, --file=FILE" has 19 characters, so descriptions start after 25;
// in the second, "-c, --charlie" has 13, so they start after 19.
TEST_F(Cmdline, UsageListingIsAligned) {
  Opts o;
  kivo_cmdline_option_t with_invalid[] = {
      {"ab", nullptr, "X", "two letters and a value", KIVO_CMDLINE_OPTION_STRING, nullptr},
      {nullptr, nullptr, "LOST", "never printed", KIVO_CMDLINE_OPTION_STRING, nullptr},
      {"c", "charlie", nullptr, "short and long", KIVO_CMDLINE_OPTION_FLAG, nullptr},
      KIVO_CMDLINE_OPTION_END,
  };
  kivo_test::CaptureStdout out;
  kivo_cmdline_option_print(o.table.data());
  kivo_cmdline_option_print(with_invalid);
  kivo_cmdline_option_print(nullptr);
  std::string text = out.finish();
  const std::string want =
      "  -v, --verbose          be verbose\n"
      "  -q                     be quiet\n"
      "  -n, --number=N         a number\n"
      "  -f, -F, --file=FILE    a file\n"
      "  --name=NAME            a name\n"
      "  --log                  a long flag\n";
  const std::string want2 =
      "  -a, -b X         two letters and a value\n"
      "  -c, --charlie    short and long\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find(want2), std::string::npos) << text;
  EXPECT_NE(text.find("skip invalid option"), std::string::npos) << text;
  EXPECT_EQ(text.find("never printed"), std::string::npos) << text;
}

TEST_F(Cmdline, CountIncludesInvalidRecords) {
  Opts o;
  EXPECT_EQ(kivo_cmdline_option_count(o.table.data()), 6u);
  EXPECT_EQ(kivo_cmdline_option_count(nullptr), 0u);
  kivo_cmdline_option_t t[] = {{nullptr, nullptr, "V", "invalid", 3, nullptr},
                               KIVO_CMDLINE_OPTION_END};
  // A record with neither a letter nor a long name does not end the table; only the end record
  // does. Code that walks a table must therefore not stop at the first record without names.
  EXPECT_EQ(kivo_cmdline_option_count(t), 1u);
}

}  // namespace
