// Golden tests of the kivo tool through its real binary: exit status,
// standard output and standard error kept apart, output to a full device,
// a closed pipe and a closed descriptor.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

#ifdef KIVO_TOOL_FILE
const char *const kTool = KIVO_TOOL_FILE;
#else
// Without a tool path the text is empty, and the fixture skips its tests on that sign.
const char *const kTool = "";
#endif

// Where the tool's standard output leads: a pipe that is read, the device that is always full, a
// pipe whose read end is closed, or no open descriptor at all.
enum class Out { kPipe, kFull, kClosedPipe, kClosed };

struct ToolRun {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// Runs the tool with `args`, `input` on standard input and standard output
// as `mode` says; each stream is read apart.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &input = "",
                 Out mode = Out::kPipe) {
  ToolRun r;
  int in[2], out[2], err[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2, which do not inherit the flag. If
  // it also kept the write end of its own input pipe, it would never see the end of its input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return r;
  // The pointers refer to the caller's strings, which live until the call returns. The list is
  // built before the fork and ends in a null pointer, as execv requires.
  std::vector<char *> argv = {const_cast<char *>(kTool)};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // Closed before the fork, so neither process holds a read end and a write by the tool fails.
  if (mode == Out::kClosedPipe) close(out[0]);  // nobody will ever read
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    switch (mode) {
      case Out::kPipe:
      case Out::kClosedPipe:
        dup2(out[1], 1);
        break;
      case Out::kFull: {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        break;
      }
      case Out::kClosed:
        close(1);
        break;
    }
    dup2(err[1], 2);
    // An ignored signal would stay ignored across execv. With the default action, a tool that does
    // not deal with SIGPIPE itself is killed, and the run reports -1.
    signal(SIGPIPE, SIG_DFL);  // as a shell would leave it
    execv(kTool, argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers and stream
    // buffers copied from the test process.
    _exit(127);
  }
  // The parent must give up its copies of the child's ends, or the reads below would never meet
  // the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is written whole before any output is read, so it must be small enough to fit in the
  // pipe; the tests pass no more than a few characters.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  // Both streams are watched at once. Reading one to its end first could block the tool once the
  // other pipe is full.
  std::vector<pollfd> fds = {{err[0], POLLIN, 0}};
  if (mode != Out::kClosedPipe) fds.push_back({out[0], POLLIN, 0});
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!fds.empty()) {
    // The limit of one second per round lets the deadline below be checked even when the tool
    // prints nothing.
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A tool that hangs is killed after about 30 seconds; its status then becomes -1 and the test
    // fails instead of standing still.
    if (now.tv_sec - start.tv_sec > 30) {
      kill(pid, SIGKILL);
      break;
    }
    // The index moves on only when an entry stays. After an erase the next entry has slid into the
    // same place.
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      // One read per round is enough, since poll reports the descriptor again while data are left.
      // A result of 0 or less ends that stream.
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (fds[i].fd == err[0] ? r.err : r.out).append(buf, static_cast<size_t>(n));
        ++i;
      } else {
        close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
  }
  for (auto &p : fds) close(p.fd);
  int status = 0;
  // Waiting for the child both fetches its status and keeps it from staying behind as a zombie.
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kTool[0] == '\0') GTEST_SKIP() << "the kivo tool is not built";
    // A level set in the tester's own environment would reach the tool and add lines to its
    // standard error.
    unsetenv("KIVO_LOG_LEVEL");
  }
  kivo_test::TempDir tmp_;
};

// One golden case: an exact standard output and a standard error that
// matches a pattern (most are exact texts).
struct Golden {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;  // regular expression, whole text
};

// Runs one case and compares all three results. Since regex_match must cover the whole text, an
// empty pattern demands an empty standard error.
void check(const Golden &g, const std::string &input = "") {
  std::string shown;
  for (const auto &a : g.args) shown += " " + a;
  SCOPED_TRACE("kivo" + shown);
  ToolRun r = run_tool(g.args, input);
  EXPECT_EQ(r.status, g.status) << r.err;
  EXPECT_EQ(r.out, g.out);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(g.err))) << "standard error: '" << r.err << "'";
}

std::string regex_text(const std::string &text) {
  // Puts a backslash before each character with a special meaning, so a path can stand inside a
  // pattern: a.b becomes a\.b and no longer matches axb.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST_F(Tool, VersionHelpAndUsageErrors) {
  const std::string version = std::string(KIVO_VERSION_TEXT) + "\n";
  // A dot does not match a line break in this regex syntax, so [\s\S]* stands for the remaining
  // lines of the usage text.
  const std::string usage = "usage: kivo \\[-v [^\n]*\n[\\s\\S]*";
  // Success gives status 0 and leaves standard error empty. A mistake in the command line gives 2,
  // with the complaint and then the usage on standard error and nothing on standard output.
  Golden cases[] = {
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"version"}, 0, version, ""},
      {{}, 2, "", usage},
      {{"--bogus"}, 2, "", "kivo: unknown option --bogus\n" + usage},
      {{"no-such-command"}, 2, "", "kivo: unknown command 'no-such-command'\n" + usage},
      {{"--log-level", "bogus", "version"},
       2,
       "",
       "kivo: --log-level: unknown level 'bogus'.*\n" + usage},
      {{"md5", "--bogus"},
       2,
       "",
       "kivo md5: unknown option --bogus\nusage: kivo md5 \\[FILE\\.\\.\\.\\]\n.*\n"},
      {{"md5", "-x", "file"}, 2, "", "kivo md5: unknown option -x\n[\\s\\S]*"},
      {{"version", "extra"}, 2, "", "kivo version: takes no arguments\n[\\s\\S]*"},
      {{"log-demo", "--level", "bogus"},
       2,
       "",
       "kivo log-demo: --level: a level is FATAL, ERROR, WARN, INFO, TRACE or DEBUG\n[\\s\\S]*"},
      {{"log-demo", "--level"}, 2, "", "kivo log-demo: option --level needs a value\n[\\s\\S]*"},
      {{"uuid", "--log-level", "loud"},
       2,
       "",
       "kivo uuid: --log-level: unknown level 'loud'.*\n[\\s\\S]*"},
      {{"wdt", "kick", "--count", "x"},
       2,
       "",
       "kivo wdt: --count: needs a number from 0 to 4294967295\n[\\s\\S]*"},
  };
  for (const auto &g : cases) check(g);
  ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(std::regex_match(help.out, std::regex(usage)));
  EXPECT_EQ(help.err, "");
  help = run_tool({"md5", "--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // text begins with the usage line.
  EXPECT_EQ(help.out.rfind("usage: kivo md5 [FILE...]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

// The commands `kivo --help` lists, so commands added later are held to the
// same rules.
std::vector<std::string> every_command() {
  ToolRun r = run_tool({"--help"});
  std::vector<std::string> names;
  size_t at = r.out.find("Commands:\n");
  // Cutting at the heading keeps lines above it out of the list. Without the heading the list is
  // empty, which the caller notices by its size.
  std::string rest = at == std::string::npos ? "" : r.out.substr(at);
  // A name must follow exactly two spaces, so more deeply indented lines are passed over. The
  // match stops after the name's space and leaves the line break that the next match starts with.
  std::regex line("\n  ([a-z][a-z0-9-]*) ");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), line); it != std::sregex_iterator();
       ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST_F(Tool, EveryCommandRefusesUnknownOptionsAndGivesItsUsage) {
  std::vector<std::string> names = every_command();
  // Without this check an empty list would let the loop pass with nothing tested.
  EXPECT_GE(names.size(), 15u);
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    ToolRun bad = run_tool({name, "--no-such-option"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    // A usage error in the command's words (commands that take an operation
    // first may name the missing operation instead), then its usage.
    EXPECT_EQ(bad.err.rfind("kivo " + name + ": ", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("\nusage: kivo " + name + " "), std::string::npos) << bad.err;
    ToolRun help = run_tool({name, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kivo " + name + " ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    // Help is output like any other: if it cannot be written, the status is 1 and the message
    // names the command.
    ToolRun full = run_tool({name, "--help"}, "", Out::kFull);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "kivo " + name + ": standard output: No space left on device\n");
  }
}

TEST_F(Tool, MessagesNameTheProgramTheCulpritAndTheCause) {
  std::string missing = tmp_.file("nonexist");
  // These commands were called correctly but could not do their work, so the status is 1 and no
  // usage follows. Paths pass through regex_text because standard error is compared as a pattern.
  // In the data case, byte 05 announces a uint32 of four more bytes, so 5 are needed and 050000
  // holds only 3.
  Golden cases[] = {
      {{"md5", tmp_.path()}, 1, "", "kivo md5: " + regex_text(tmp_.path()) + ": Is a directory\n"},
      {{"md5", missing},
       1,
       "",
       "kivo md5: " + regex_text(missing) + ": No such file or directory\n"},
      {{"regex", "("}, 1, "", "kivo regex: \\(: unbalanced \\(\\) at offset 1\n"},
      {{"ls", missing}, 1, "", "kivo ls: " + regex_text(missing) + ": No such file or directory\n"},
      {{"crc16", missing},
       1,
       "",
       "kivo crc16: " + regex_text(missing) + ": No such file or directory\n"},
      {{"base64", "-d", missing},
       1,
       "",
       "kivo base64: " + regex_text(missing) + ": No such file or directory\n"},
      {{"watch", missing},
       1,
       "",
       "kivo watch: " + regex_text(missing) + ": No such file or directory\n"},
      {{"if", "no_such_if0"}, 1, "", "kivo if: no_such_if0: no such interface\n"},
      {{"url", "decode", "%zz"}, 1, "", "kivo url: %zz: '%' needs two hexadecimal digits\n"},
      {{"data", "decode", "050000"},
       1,
       "",
       "kivo data: HEX: malformed buffer: the uint32 value at byte 0 needs 5 bytes, 3 left\n"},
  };
  for (const auto &g : cases) check(g);
}

TEST_F(Tool, DataEncodeRefusesValuesOutsideTheirTypesRange) {
  // Each type is tried just outside or well beyond its range, such as 256 for uint8, or
  // 18446744073709551616, which is 2 to the power of 64, for uint64. The edge values show the
  // layout: a type byte, then the value with its high byte first, so uint8:255 gives 03ff and
  // int8:-128 gives 0780.
  Golden cases[] = {
      {{"data", "encode", "uint8:256"},
       1,
       "",
       "kivo data: uint8:256: out of range for uint8 \\(0 to 255\\)\n"},
      {{"data", "encode", "int8:200"},
       1,
       "",
       "kivo data: int8:200: out of range for int8 \\(-128 to 127\\)\n"},
      {{"data", "encode", "int8:-129"}, 1, "", "kivo data: int8:-129: out of range .*\n"},
      {{"data", "encode", "uint8:-1"}, 1, "", "kivo data: uint8:-1: out of range .*\n"},
      {{"data", "encode", "uint32:5000000000"},
       1,
       "",
       "kivo data: uint32:5000000000: out of range for uint32 \\(0 to 4294967295\\)\n"},
      {{"data", "encode", "uint64:18446744073709551616"},
       1,
       "",
       "kivo data: uint64:18446744073709551616: out of range .*\n"},
      {{"data", "encode", "pointer:0x100000000"},
       1,
       "",
       "kivo data: pointer:0x100000000: out of range for pointer \\(0 to 4294967295\\)\n"},
      {{"data", "encode", "float:1e39"}, 1, "", "kivo data: float:1e39: out of range .*\n"},
      {{"data", "encode", "time:1,4294967296"},
       1,
       "",
       "kivo data: time:1,4294967296: out of range .*\n"},
      {{"data", "encode", "uint16:zz"}, 1, "", "kivo data: uint16:zz: not a uint16 value\n"},
      // The edges themselves are values.
      {{"data", "encode", "uint8:255", "int8:-128", "int8:127"}, 0, "03ff0780077f\n", ""},
      {{"data", "encode", "uint32:4294967295", "pointer:0xffffffff"},
       0,
       "05ffffffff0dffffffff\n",
       ""},
      {{"data", "encode", "int64:-9223372036854775808"}, 0, "0a8000000000000000\n", ""},
  };
  for (const auto &g : cases) check(g);
}

TEST_F(Tool, OptionsEndAtDoubleDashAndNegativeNumbersAreOperands) {
  std::string dash_file = tmp_.file("--raw");
  kivo_test::write_file(dash_file, "abc");
  // After the double dash, --raw is plain text, and its five characters print as 2d2d726177. A
  // lone dash makes md5 read standard input and appear as the name in its output. The value -2
  // becomes fffe after the type byte 08.
  Golden cases[] = {
      {{"str", "hex", "--", "--raw"}, 0, "2d2d726177\n", ""},
      {{"str", "int", "-5"}, 0, "-5\n", ""},
      {{"str", "int", "255", "16"}, 0, "ff\n", ""},
      {{"data", "encode", "int16:-2"}, 0, "08fffe\n", ""},
      {{"md5", "--", "-"}, 0, "900150983cd24fb0d6963f7d28e17f72  -\n", ""},
      {{"crc16", "--", dash_file}, 0, "0x5749\n", ""},
      {{"base64", "--", dash_file}, 0, "YWJj\n", ""},
  };
  // All cases get abc as input; the md5 case with the dash is the one whose result depends on it.
  for (const auto &g : cases) check(g, "abc");
}

TEST_F(Tool, LibraryLinesGoToStandardErrorAtTheLevelAsked) {
  // Asked for everything: the data stay exact, the library talks on stderr.
  for (const auto &args :
       std::vector<std::vector<std::string>>{{"--log-level", "DEBUG", "uuid"},
                                             {"uuid", "-vvvvv"},
                                             {"-v", "-v", "-v", "-v", "-v", "uuid"},
                                             {"uuid", "--log-level=debug"}}) {
    // The level may be given before or after the command, as a word in either case or by repeating
    // -v five times, with the same outcome.
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output must be one UUID and a line break, so a single log line on standard output
    // would fail the match.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\n")))
        << r.out;
    EXPECT_NE(r.err.find("kivo.trace ["), std::string::npos) << r.err;
  }
  // The library's own ERROR line about a missing file: only when asked.
  std::string missing = tmp_.file("none");
  ToolRun quiet = run_tool({"md5", missing});
  // Compared as plain text, so the path needs no escaping here. Without a level option the
  // library's own error line must not appear beside the tool's message.
  EXPECT_EQ(quiet.err, "kivo md5: " + missing + ": No such file or directory\n");
  // The level from the environment holds when no option is given.
  kivo_test::ProcResult env = kivo_test::run_program({kTool, "uuid"}, {"KIVO_LOG_LEVEL=TRACE"});
  EXPECT_NE(env.output.find("kivo.trace ["), std::string::npos) << env.output;
  // log-demo's data are log lines: they go to standard output.
  ToolRun demo = run_tool({"log-demo"});
  EXPECT_EQ(demo.status, 0);
  EXPECT_NE(demo.out.find("kivo.debug [cmd_log_demo.cc:"), std::string::npos) << demo.out;
  EXPECT_EQ(demo.err, "");
}

TEST_F(Tool, FailedWritesOfStandardOutputAreReported) {
  std::string file = tmp_.file("in");
  // In base64 this comes to at least 133336 characters, more than a pipe usually holds, while
  // version prints a single line. Long and short outputs are thus both covered.
  kivo_test::write_file(file, std::string(100000, 'x'));
  struct Case {
    std::vector<std::string> args;
    // The command named in the message, or null for an option of the tool itself, where the
    // message starts with kivo alone.
    const char *name;
  } cases[] = {
      {{"version"}, "version"},
      {{"--version"}, nullptr},
      {{"uuid", "100"}, "uuid"},
      {{"md5", file}, "md5"},
      {{"base64", file}, "base64"},
      {{"str", "hex", "abc"}, "str"},
      {{"data", "encode", "uint8:1"}, "data"},
      {{"log-demo"}, "log-demo"},
      {{"ls", tmp_.path()}, "ls"},
  };
  // Each way of breaking standard output has its own system error text, which the message must
  // repeat.
  struct Mode {
    Out out;
    const char *cause;
  } modes[] = {{Out::kFull, "No space left on device"},
               {Out::kClosedPipe, "Broken pipe"},
               {Out::kClosed, "Bad file descriptor"}};
  for (const auto &c : cases) {
    for (const auto &m : modes) {
      SCOPED_TRACE(c.args[0] + std::string(" / ") + m.cause);
      ToolRun r = run_tool(c.args, "", m.out);
      // Status 1 also matters for the closed pipe: a tool killed by SIGPIPE would give -1 and
      // print no message.
      EXPECT_EQ(r.status, 1);
      std::string who = c.name ? std::string("kivo ") + c.name : std::string("kivo");
      EXPECT_EQ(r.err, who + ": standard output: " + m.cause + "\n");
    }
  }
  // Nothing to write, nothing to report.
  ToolRun r = run_tool({"str", "split", ",", ""}, "", Out::kClosed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
