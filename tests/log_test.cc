// Logging: foreground lines, filtering, loggers, hex dumps, level parsing and
// the system-log path (through a datagram socket of the test's own).
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_mem.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace {

// Logging state is global to the process, so each test begins in a known state: UTC stamps, level
// INFO. What it changes in mode, added logger and level is put back afterwards.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // The level must be read before the next line overwrites it, or TearDown would restore INFO
    // instead of the earlier level.
    saved_ = kivo_log_level;
    kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
    kivo_log_init();
  }
  void TearDown() override {
    // Runs also when an ASSERT ends a test early, so a test that was in background mode does not
    // send the next test's lines to the system log.
    kivo_testing_set_background(false);
    kivo_log_add_logger(nullptr);
    kivo_log_level_set(saved_);
  }
  int saved_ = 5;
};

// The stamp is 13 characters long with its trailing space (hh:mm:ss is 8, the dot and milliseconds
// 4, the space 1). Tests that call substr(13) rely on this width.
const char *kStamp = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";

TEST_F(Log, ForegroundLineHasTimeNameTagPositionAndMessage) {
  kivo_test::CaptureStdout out;
  time_t before = time(nullptr);
  int line = __LINE__ + 1;
  EXPECT_EQ(kivo_log(_kivo_default_logger_, 5, "kivo.c", line, "kivo_init", "init_count = %d", 1),
            0);
  std::string text = out.finish();
  std::regex re(std::string("^") + kStamp + "log_test\\.info \\[kivo\\.c:" + std::to_string(line) +
                ":kivo_init\\] init_count = 1\n$");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
  // The stamp is local time, here UTC.
  struct tm tm;
  gmtime_r(&before, &tm);
  // Room for two digits, the colon and the terminator.
  char hh[4];
  snprintf(hh, sizeof(hh), "%02d:", tm.tm_hour);
  EXPECT_EQ(text.substr(0, 3), hh);
}

TEST_F(Log, ThresholdsOfGlobalLevelAndLoggers) {
  kivo_test::CaptureStdout out;
  // The results tell the outcomes apart: 0 means written, -2 dropped by a level, -1 refused
  // because the logger is disabled.
  EXPECT_EQ(kivo_log(_kivo_default_logger_, 7, "f.c", 1, "fn", "hidden"), -2);
  kivo_log_level_set(7);
  EXPECT_EQ(kivo_log(_kivo_default_logger_, 7, "f.c", 1, "fn", "shown"), 0);

  kivo_logger_t *errors_only = kivo_logger_create("svc", true, 3, true, true, true);
  ASSERT_NE(errors_only, nullptr);
  EXPECT_EQ(kivo_log(errors_only, 3, "f.c", 1, "fn", "error kept"), 0);
  EXPECT_EQ(kivo_log(errors_only, 4, "f.c", 1, "fn", "warn dropped"), -2);
  // A logger with a level of its own ignores the global one: with the global level at 2, this
  // logger's threshold of 3 still lets an error through.
  kivo_log_level_set(2);
  EXPECT_EQ(kivo_log(errors_only, 3, "f.c", 1, "fn", "still kept"), 0);

  // Level 0 makes the logger follow the global level, so the same error is dropped at 2 and kept
  // at 3. The null name comes out as "log_test".
  kivo_logger_t *follower = kivo_logger_create(nullptr, true, 0, false, false, false);
  EXPECT_EQ(kivo_log(follower, 3, "f.c", 1, "fn", "dropped by global"), -2);
  kivo_log_level_set(3);
  EXPECT_EQ(kivo_log(follower, 3, "f.c", 1, "fn", "kept by global"), 0);

  // The disabled flag beats the level: 7 would let a message of level 2 pass.
  kivo_logger_t *off = kivo_logger_create("off", false, 7, true, true, true);
  EXPECT_EQ(kivo_log(off, 2, "f.c", 1, "fn", "never"), -1);

  std::string text = out.finish();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  // One search covers two messages, "warn dropped" and "dropped by global".
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
  for (const char *want : {"log_test.debug [f.c:1:fn] shown\n", "svc.error [f.c:1:fn] error kept\n",
                           "svc.error [f.c:1:fn] still kept\n", "log_test.error kept by global\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
}

TEST_F(Log, ShowFlagsDecideTheBracket) {
  struct Case {
    bool file, func, line;
    const char *want;
  } cases[] = {
      {true, true, true, "x.warn [kivo.c:203:kivo_init] m\n"},
      {false, false, true, "x.warn [203] m\n"},
      {false, true, false, "x.warn [kivo_init] m\n"},
      {true, false, false, "x.warn [kivo.c] m\n"},
      {false, true, true, "x.warn [203:kivo_init] m\n"},
      {true, true, false, "x.warn [kivo.c:kivo_init] m\n"},
      {false, false, false, "x.warn m\n"},
  };
  for (const auto &c : cases) {
    // The flags are passed in the order file, function, line, while the bracket prints file, line,
    // function.
    kivo_logger_t *l = kivo_logger_create("x", true, 0, c.file, c.func, c.line);
    kivo_test::CaptureStdout out;
    kivo_log(l, 4, "kivo.c", 203, "kivo_init", "m");
    std::string text = out.finish();
    // substr(13) throws when the text is shorter than the stamp, so the length is asserted first.
    ASSERT_GT(text.size(), 13u);
    EXPECT_EQ(text.substr(13), c.want);
  }
}

TEST_F(Log, LevelsOutsideTheTagTableAreClamped) {
  // A threshold of 100 keeps the filter out of the way, so what is seen is the choice of tag: 9
  // gets the tag of level 7, and -3 gets that of level 0.
  kivo_logger_t *all = kivo_logger_create("c", true, 100, false, false, false);
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_log(all, 9, "f", 1, "fn", "nine"), 0);
  EXPECT_EQ(kivo_log(all, -3, "f", 1, "fn", "minus"), 0);
  EXPECT_EQ(kivo_log(all, 0, "f", 1, "fn", "zero"), 0);
  std::string text = out.finish();
  EXPECT_NE(text.find("c.debug nine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c.L0 minus\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c.L0 zero\n"), std::string::npos) << text;
}

TEST_F(Log, LongMessagesAreWrittenWhole) {
  std::string big(100000, 'z');
  kivo_test::CaptureStdout out;
  kivo_log(_kivo_default_logger_, 3, "f.c", 1, "fn", "%s|", big.c_str());
  std::string text = out.finish();
  EXPECT_NE(text.find(big + "|\n"), std::string::npos);
}

TEST_F(Log, LinesAroundTheSizeOfTheStackBufferComeOutWhole) {
  // The line buffer on the stack holds 1536 bytes (terminator included);
  // lines from well below to well above it, byte by byte, must each come out
  // whole with their newline (the sanitizer builds see any byte written past
  // the buffer).
  kivo_logger_t *bare = kivo_logger_create("b", true, 0, false, false, false);
  ASSERT_NE(bare, nullptr);
  kivo_test::CaptureStdout probe;
  kivo_log(bare, 3, "f.c", 1, "fn", "%s", "");
  std::string empty = probe.finish();
  ASSERT_FALSE(empty.empty());
  // The length in front of the message is measured with an empty message instead of being assumed;
  // the one byte taken off is the newline. For "b.error " it is 13 + 8 = 21.
  const size_t prefix = empty.size() - 1;
  const size_t buffer = 1536;
  std::vector<std::string> messages;
  for (size_t line = buffer - 40; line <= buffer + 40; ++line) {
    size_t n = line - prefix - 2;  // the newline and the terminator
    // The letter changes from one length to the next, so bytes of a neighbouring line would show,
    // and the closing "|" reveals a lost last character.
    messages.push_back(std::string(n - 1, static_cast<char>('a' + line % 26)) + "|");
  }
  kivo_test::CaptureStdout out;
  for (const auto &m : messages) kivo_log(bare, 3, "f.c", 1, "fn", "%s", m.c_str());
  std::string text = out.finish();
  std::istringstream lines(text);
  std::string got;
  size_t i = 0;
  while (std::getline(lines, got)) {
    ASSERT_LT(i, messages.size());
    EXPECT_EQ(got.size(), prefix + messages[i].size())
        << "line of " << prefix + messages[i].size() + 2;
    EXPECT_EQ(got.substr(prefix), messages[i]);
    ++i;
  }
  EXPECT_EQ(i, messages.size());
  // getline accepts a last line without a newline, so the final byte is checked separately.
  EXPECT_EQ(text.back(), '\n');
  // The name is an allocation of its own and must be freed first, as it is reached through the
  // logger.
  kivo_mem_free(bare->name);
  kivo_mem_free(bare);
}

TEST_F(Log, HexDumps) {
  const unsigned char bytes[] = {0x01, 0xAB};
  kivo_logger_t *bare = kivo_logger_create("h", true, 0, false, false, false);
  kivo_test::CaptureStdout out;
  // kivo_log_buf puts the byte count in brackets, then the title if there is one, then the bytes.
  // A null and an empty title both print nothing.
  kivo_log_buf(bare, 5, "f", 1, "fn", "rx", bytes, 2);
  kivo_log_buf(bare, 5, "f", 1, "fn", nullptr, bytes, 1);
  kivo_log_buf(bare, 5, "f", 1, "fn", "", nullptr, 0);
  EXPECT_EQ(kivo_log_buf(bare, 7, "f", 1, "fn", "dropped", bytes, 2), -2);
  // The level functions: "%02x " per byte, no threshold.
  kivo_log_buf_debug("tx", bytes, 2);
  kivo_log_print_buf(bytes, 1);
  // 2000 bytes would need 6000 characters, well past the buffer, so this dump has to be cut.
  std::vector<unsigned char> many(2000, 0x5a);
  kivo_log_buf_error("long", many.data(), (uint32_t)many.size());
  std::string text = out.finish();
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l.substr(13));
  ASSERT_EQ(got.size(), 6u) << text;
  EXPECT_EQ(got[0], "h.info [2] rx 01 ab");
  EXPECT_EQ(got[1], "h.info [1] 01");
  EXPECT_EQ(got[2], "h.info [0] ");
  EXPECT_EQ(got[3], "tx 01 ab ");
  EXPECT_EQ(got[4], "01 ");
  // Cut inside the 1024-byte buffer: "long " then whole "5a " groups.
  EXPECT_EQ(got[5].substr(0, 8), "long 5a ");
  // Together the three checks leave two lengths: 5 + 3 * 338 = 1019 and 5 + 3 * 339 = 1022. One
  // more group would make 1025 and overflow the buffer.
  EXPECT_LE(got[5].size(), 1023u);
  EXPECT_GE(got[5].size(), 1018u);
  EXPECT_EQ((got[5].size() - 5) % 3, 0u);
}

TEST_F(Log, HexDumpOfAHugeLengthIsRefusedCleanlyWhenMemoryRunsOut) {
  const unsigned char b[1] = {0};
  kivo_logger_t *bare = kivo_logger_create("h", true, 0, false, false, false);
  // Armed after the logger exists, so the failure hits the dump's own allocation and not the
  // logger's.
  kivo_testing_fail_alloc_nth(1);
  kivo_test::CaptureStdout out;
  // Only one byte is really there, so the call must fail before it reads the data.
  EXPECT_LT(kivo_log_buf(bare, 3, "f", 1, "fn", "x", b, 0xFFFFFFFFu), 0);
  std::string text = out.finish();
  kivo_testing_fail_alloc_nth(0);
  EXPECT_NE(text.find("no memory for a dump of 4294967295 bytes"), std::string::npos) << text;
}

TEST_F(Log, LevelText) {
  struct Case {
    const char *text;
    int start, want;
  } cases[] = {
      {" debug\n", 5, 7}, {"FATAL", 5, 2},   {"Error", 5, 3}, {"warn", 5, 4},   {"\tinfo ", 7, 5},
      {"TRACE", 5, 6},    {"verbose", 4, 4}, {"", 3, 3},      {"debugx", 5, 5}, {"   ", 6, 6},
  };
  // Blanks at both ends and letter case are ignored, but the whole word must match: "debugx"
  // leaves the start level 5. TRACE is 6 and DEBUG 7, so DEBUG is the most talkative level.
  for (const auto &c : cases) {
    kivo_log_level_set(c.start);
    kivo_log_level_set_as_str(c.text);
    EXPECT_EQ(kivo_log_level, c.want) << "'" << c.text << "'";
  }
  kivo_log_level_set(7);
  kivo_test::CaptureStdout out;
  kivo_log_level_set_as_str(nullptr);
  std::string text = out.finish();
  EXPECT_EQ(kivo_log_level, 7);
  // The expected text quotes the failed check as it is written in the library, so rewording that
  // check breaks this test.
  EXPECT_NE(text.find("RVON(str,kivo_log_level) failed\n"), std::string::npos) << text;
}

TEST_F(Log, LoggerCreationFailureIsReported) {
  kivo_log_level_set(7);
  kivo_test::CaptureStdout out;
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_logger_create("n", true, 0, true, true, true), nullptr);
  // The count starts afresh with each call: 1 fails the logger's allocation, 2 lets that one
  // succeed and fails the next.
  kivo_testing_fail_alloc_nth(2);  // the name copy
  EXPECT_EQ(kivo_logger_create("n", true, 0, true, true, true), nullptr);
  kivo_testing_fail_alloc_nth(0);
  std::string text = out.finish();
  // Two newlines mean one report for each failed creation.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("RVON(logger,NULL) failed\n"), std::string::npos) << text;
}

TEST_F(Log, LevelFunctionsPrintTimeAndTextWithoutThreshold) {
  kivo_log_level_set(2);
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_log_debug("a=%d;", 1), 0);
  EXPECT_EQ(kivo_log_fatal("b\n"), 0);
  std::string text = out.finish();
  // Nothing is added after the text: the second stamp follows "a=1;" directly, and the one newline
  // comes from the caller's "b\n". Both lines appear although the global level is 2.
  std::regex re(std::string("^") + kStamp + "a=1;" + kStamp + "b\n$");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

TEST_F(Log, BackgroundMessagesGoToTheSystemLog) {
  kivo_test::SyslogSink sink;
  kivo_testing_set_background(true);
  kivo_log_level_set(7);
  kivo_test::CaptureStdout out;
  kivo_log(_kivo_default_logger_, 4, "kivo.c", 9, "fn", "careful %d", 3);
  kivo_log_info("plain");
  const unsigned char b[] = {0xde, 0xad};
  kivo_log_buf_warn("dump", b, 2);
  // Background mode is switched off right after this, yet the last message must still reach the
  // system log: an added logger is enough to send the level functions there.
  kivo_log_add_logger(kivo_logger_create("x", true, 0, true, true, true));
  kivo_testing_set_background(false);
  kivo_log_error("with added logger");
  std::string text = out.finish();
  EXPECT_EQ(text, "");  // nothing on standard output

  // [\s\S] is used because a dot does not match the newline that some of these messages end with.
  std::regex head(
      "^<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} log_test: ([\\s\\S]*)$");
  struct Want {
    int pri;
    const char *msg;
  } wants[] = {{8 + 4, "[kivo.c:9:fn] careful 3\n"},
               {8 + 5, "plain"},
               {8 + 4, "dump de ad \n"},
               {8 + 3, "with added logger"}};
  for (const auto &w : wants) {
    std::string d = sink.next();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(d, m, head)) << "'" << d << "'";
    EXPECT_EQ(std::stoi(m[1]), w.pri) << d;
    EXPECT_EQ(m[2], w.msg);
  }
}

TEST_F(Log, SystemLogMaskFollowsTheLevel) {
  kivo_test::SyslogSink sink;
  kivo_testing_set_background(true);
  kivo_log_level_set(3);
  kivo_log_info("masked");
  kivo_log_error("passes");
  kivo_logger_t *loud = kivo_logger_create("l", true, 100, false, false, false);
  // Level 99 passes the logger's own threshold of 100, is clamped to 7 and is then stopped by the
  // mask, which at level 3 lets severities 0 to 3 through.
  kivo_log(loud, 99, "f", 1, "fn", "clamped to debug, masked");
  kivo_log_level_set(7);
  kivo_log(loud, 99, "f", 1, "fn", "clamped");
  kivo_testing_set_background(false);
  std::string first = sink.next();
  EXPECT_NE(first.find("passes"), std::string::npos) << first;
  std::string second = sink.next();
  EXPECT_EQ(second.substr(0, 4), "<15>") << second;
  EXPECT_NE(second.find(": clamped\n"), std::string::npos) << second;
  // A short wait is enough to show that the masked messages were dropped and not merely late.
  EXPECT_EQ(sink.next(100), "");
}

// A program that calls syslog itself beside the library is filtered too.
TEST_F(Log, LevelSetsTheProcessSystemLogMask) {
  // An argument of 0 makes setlogmask return the current mask without changing it, which is how
  // this test reads it.
  int saved = setlogmask(0);
  kivo_log_level_set(KIVO_LOG_LEVEL_ERROR);
  EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_ERR));
  kivo_log_level_set_as_str("debug");
  EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_DEBUG));
  kivo_log_level_set(KIVO_LOG_LEVEL_WARN);
  EXPECT_EQ(setlogmask(0), LOG_UPTO(LOG_WARNING));
  setlogmask(saved);
}

// A log daemon listening on a stream socket of the test's own.
class StreamLogDaemon {
 public:
  // The socket is listening when the constructor returns, so a client can connect at once, before
  // next() is called.
  explicit StreamLogDaemon(const std::string &path) : path_(path) { start(); }
  ~StreamLogDaemon() { stop(); }
  void start() {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    // bind fails on a path that already exists, so a socket file left there must be removed first.
    unlink(path_.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  // Stops as a daemon does: every connection and the socket go away.
  void stop() {
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
    // With both descriptors at -1, a second stop, such as the destructor's, closes nothing twice,
    // and next() accepts a new connection after a restart.
    conn_ = listener_ = -1;
    unlink(path_.c_str());
    // Half a frame from the old connection must not be joined to the first bytes of the new one.
    pending_.clear();
  }
  // The next zero-terminated frame, or "" when none comes in time.
  std::string next(int timeout_ms = 2000) {
    // A stream keeps no message borders, so one read may bring several frames or part of one.
    // After reading "a\0b\0" this call returns "a" and the next returns "b" without touching the
    // socket.
    for (;;) {
      size_t end = pending_.find('\0');
      if (end != std::string::npos) {
        std::string frame = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return frame;
      }
      // Accepting this late works on one thread, because the kernel completes the client's connect
      // and queues its data while the connection waits in the backlog.
      if (conn_ < 0) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return "";
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0) return "";
      }
      pollfd p{conn_, POLLIN, 0};
      // The timeout holds for each wait, not for the whole call, so a call that also accepts or
      // reads in pieces can last longer.
      if (poll(&p, 1, timeout_ms) <= 0) return "";
      char buf[4096];
      ssize_t n = recv(conn_, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int listener_ = -1, conn_ = -1;
  std::string pending_;
};

TEST_F(Log, AStreamLogDaemonGetsFramedMessagesAndIsReachedAgainAfterARestart) {
  kivo_test::TempDir dir;
  std::string path = dir.file("log.sock");
  StreamLogDaemon daemon(path);
  kivo_testing_set_syslog_path(path.c_str());
  kivo_testing_set_background(true);
  kivo_log(_kivo_default_logger_, 3, "kivo.c", 7, "fn", "first %d", 1);
  kivo_log_warn("second");
  std::string a = daemon.next(), b = daemon.next();
  EXPECT_EQ(a.substr(0, 4), "<11>") << a;
  EXPECT_NE(a.find(" log_test: [kivo.c:7:fn] first 1\n"), std::string::npos) << a;
  EXPECT_EQ(b.substr(0, 4), "<12>") << b;
  EXPECT_NE(b.find(" log_test: second"), std::string::npos) << b;

  // The daemon restarts: the next message reaches the new one.
  daemon.stop();
  daemon.start();
  // The connection made for the earlier messages is dead by now. This very message must arrive, so
  // losing it to find that out would fail the test.
  kivo_log_error("after restart");
  std::string c = daemon.next();
  EXPECT_NE(c.find(" log_test: after restart"), std::string::npos) << "'" << c << "'";

  // And a datagram daemon in its place is reached too.
  daemon.stop();
  {
    kivo_test::SyslogSink sink;
    kivo_log_error("datagram again");
    EXPECT_NE(sink.next().find("datagram again"), std::string::npos);
  }
  kivo_testing_set_background(false);
  // TearDown does not reset the path, so the test does it itself.
  kivo_testing_set_syslog_path(nullptr);
}

TEST_F(Log, LinesOfManyThreadsDoNotMix) {
  kivo_test::CaptureStdout out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        kivo_log(_kivo_default_logger_, 3, "t.c", t, "worker", "thread %d line %d end", t, i);
    });
  for (auto &th : threads) th.join();
  std::string text = out.finish();
  std::istringstream lines(text);
  std::regex re(std::string("^") + kStamp +
                "log_test\\.error \\[t\\.c:[0-7]:worker\\] thread [0-7] line [0-9]+ end$");
  int n = 0;
  // Each line must match from start to end, so a line with another thread's text inside it stops
  // the test. The count of 8 * 200 = 1600 then shows that none was lost.
  for (std::string l; std::getline(lines, l); ++n) ASSERT_TRUE(std::regex_match(l, re)) << l;
  EXPECT_EQ(n, 1600);
}

// Runs in a child process, so each case can give its own environment and the level of the test
// process stays as it is.
KIVO_TEST_HELPER(print_level) {
  if (argc > 0 && std::string(argv[0]) == "debug_init")
    kivo_debug_init();
  else
    kivo_log_init();
  printf("level=%d\n", kivo_log_level);
  return 0;
}

TEST(LogInit, LevelComesFromTheEnvironment) {
  struct Case {
    const char *env;
    const char *mode;
    const char *want;
  } cases[] = {
      {"KIVO_LOG_LEVEL= trace\n", "log_init", "level=6\n"},
      {"KIVO_LOG_LEVEL=bogus", "log_init", "level=5\n"},
      {"KIVO_LOG_LEVEL=error", "debug_init", "level=3\n"},
      {"KIVO_LOG_LEVEL=error ", "debug_init", "level=5\n"},  // not trimmed here
  };
  // Both functions end at 5 for a word they do not know. They differ on blanks: kivo_log_init
  // accepts " trace\n", while kivo_debug_init does not recognise "error " with its trailing space.
  for (const auto &c : cases) {
    auto r = kivo_test::run_helper("print_level", {c.mode}, {c.env});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, c.want) << c.env << " " << c.mode;
  }
}

}  // namespace
