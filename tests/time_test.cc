// Calendar time in fixed zones set through TZ: records, round trips across
// summer-time changes, ISO text, formatting buffers; the clock setter and
// the change monitor through the test seams (this machine's clock is never
// set).
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_log.h"
#include "kivo_testing.h"
#include "kivo_time.h"
#include "test_support.h"

namespace {

// Changes TZ for the length of a scope and puts the former state back at its end. TZ belongs to
// the whole process, so two zones must not overlap in different threads. The destructor tells a
// variable that was unset from one that was set, even to an empty text, by had_, and calls tzset
// so that the C library drops the zone it has cached.
class Zone {
 public:
  explicit Zone(const char *tz) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    // The copy has to come before setenv: the pointer from getenv refers to the environment
    // itself, which the next call may change.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The longest text expected here, such as 2021-03-28T01:59:59+01:00, has 25 characters, so 64
// bytes leave ample room. The return value becomes a std::string before buf goes out of scope.
std::string iso(int64_t s, bool local) {
  char buf[64];
  return kivo_time_get_iso8601_str(&s, local, buf, sizeof(buf));
}

// 2021-03-28 01:00:00 UTC: Berlin goes from 02:00 CET to 03:00 CEST.
constexpr int64_t kBerlinSpring = 1616893200;
// 2021-10-31 01:00:00 UTC: Berlin goes from 03:00 CEST back to 02:00 CET.
constexpr int64_t kBerlinAutumn = 1635642000;

TEST(Time, EastOfUtcWithoutSummerTime) {
  // POSIX zone texts count hours west of Greenwich as positive, so CST-8 lies eight hours east of
  // UTC.
  Zone z("CST-8");
  EXPECT_EQ(iso(0, true), "1970-01-01T08:00:00+08:00");
  EXPECT_EQ(iso(0, false), "1970-01-01T00:00:00Z");
  kivo_sys_time_t t = {0, 0};
  kivo_time_record_t r;
  ASSERT_TRUE(kivo_time_to_local_time(&t, &r));
  // The bias is what must be added to local time to reach UTC, in minutes: 8 hours east gives 8 *
  // 60 = 480 with a minus sign.
  EXPECT_EQ(r.bias, -480);
  EXPECT_EQ(r.hour, 8);
  EXPECT_EQ(r.daylight, 0);
  EXPECT_EQ(kivo_time_utc_offset(), -480);
  // Even a record filled with UTC time carries the bias of the zone in force.
  ASSERT_TRUE(kivo_time_get_gmtime(&r));
  EXPECT_EQ(r.bias, -480);
  ASSERT_TRUE(kivo_time_get_localtime(&r));
  EXPECT_EQ(r.bias, -480);
  EXPECT_GE(r.year, 2024);
}

TEST(Time, UtcRecordOfTheSecondDay) {
  kivo_sys_time_t t = {86400, 5000};
  kivo_time_record_t r;
  // Filling the record with ones first makes the byte comparison below fail for any field the call
  // leaves unwritten.
  memset(&r, 0xff, sizeof(r));
  ASSERT_TRUE(kivo_time_to_sys_time(&t, &r));
  // 86400 seconds after the epoch is 2 January 1970 at midnight, and 5000 microseconds become 5
  // milliseconds.
  const kivo_time_record_t want = {1970, 1, 6, 2, 2, 0, 0, 0, 5, 0, 0};
  EXPECT_EQ(memcmp(&r, &want, sizeof(r)), 0);
  EXPECT_EQ(sizeof(kivo_time_record_t), 22u);
  EXPECT_FALSE(kivo_time_to_sys_time(nullptr, &r));
  EXPECT_FALSE(kivo_time_to_sys_time(&t, nullptr));
}

TEST(Time, LocalRoundTripsAcrossSummerTimeChanges) {
  // The second window is centred three hours after the autumn change and reaches two hours back,
  // so it begins at 03:00 CET, just past the hour whose local times occur twice.
  struct {
    const char *tz;
    int64_t around;
  } zones[] = {{"Europe/Berlin", kBerlinSpring},
               {"Europe/Berlin", kBerlinAutumn + 3 * 3600},  // after the repeated hour
               {"Europe/Berlin", 1625140800},                // 2021-07-01, summer
               {"America/St_Johns", 1625140800},
               {"CST-8", 0}};
  for (const auto &zc : zones) {
    Zone z(zc.tz);
    // The step of 599 seconds moves the second of the minute along as well. Each window gets 25
    // samples, from -7200 to 7176.
    for (int64_t d = -7200; d <= 7200; d += 599) {  // every tenth minute, 4 hours
      kivo_sys_time_t t = {zc.around + d, 123456};
      kivo_time_record_t r;
      ASSERT_TRUE(kivo_time_to_local_time(&t, &r)) << zc.tz << " " << t.sec;
      kivo_sys_time_t back = {0, 0};
      ASSERT_TRUE(kivo_time_from_sys_time(&back, &r)) << zc.tz << " " << t.sec;
      EXPECT_EQ(back.sec, t.sec) << zc.tz << " " << t.sec;
      // The record keeps whole milliseconds, so 123456 microseconds come back as 123000.
      EXPECT_EQ(back.usec, 123000u);
    }
  }
}

// A record carries no fold: the repeated hour gives its first instant and
// the skipped hour the offset before the change, whatever was converted
// before in the process.
TEST(Time, AmbiguousAndSkippedWallTimesHaveOneAnswer) {
  Zone z("Europe/Berlin");
  auto record = [](uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi) {
    kivo_time_record_t r;
    memset(&r, 0, sizeof(r));
    r.year = y;
    r.month = mo;
    r.day = d;
    r.hour = h;
    r.minute = mi;
    return r;
  };
  const struct {
    kivo_time_record_t r;
    int64_t want;
  } cases[] = {
      {record(2024, 10, 27, 2, 30), 1729989000},  // 02:30 CEST, not CET
      {record(2024, 3, 31, 2, 30), 1711848600},   // read as CET: 03:30 CEST
      {record(2024, 7, 32, 12, 0), 1722506400},   // normalised to 1 August, summer
  };
  // Conversions before leave the C library's guess in summer or in winter.
  const int64_t before[] = {1719835200 /* July */, 1704067200 /* January */, 1729989000,
                            1729992600};
  for (const auto &c : cases) {
    for (int64_t b : before) {
      kivo_sys_time_t prior = {b, 0};
      kivo_time_record_t pr;
      ASSERT_TRUE(kivo_time_to_local_time(&prior, &pr));
      kivo_sys_time_t back = {0, 0};
      ASSERT_TRUE(kivo_time_from_sys_time(&back, &pr));
      kivo_sys_time_t t = {0, 0};
      ASSERT_TRUE(kivo_time_from_sys_time(&t, &c.r));
      EXPECT_EQ(t.sec, c.want) << c.r.month << "/" << c.r.day << " after " << b;
    }
  }
}

// Local records of neighbouring seconds agree with the C library's, across
// changes of offset, in zones with odd offsets, and with leap seconds.
TEST(Time, LocalRecordsOfSuccessiveSecondsMatchTheCLibrary) {
  struct {
    const char *tz;
    int64_t around;
  } zones[] = {{"Europe/Berlin", kBerlinSpring},
               {"Europe/Berlin", kBerlinAutumn},
               {"Australia/Lord_Howe", 1617462000},  // 2021-04-04, half an hour back
               {"Asia/Kathmandu", 504901800},        // 1986-01-01, +05:30 to +05:45
               {"right/UTC", 1483228800 - 1800},     // the leap second of 2016
               {"CST-8", 0}};
  for (const auto &zc : zones) {
    std::string file = std::string("/usr/share/zoneinfo/") + zc.tz;
    if (zc.tz[0] != 'C' && access(file.c_str(), R_OK) != 0) continue;
    Zone z(zc.tz);
    tzset();
    for (int64_t d = -3600; d <= 3600; ++d) {
      time_t t = (time_t)(zc.around + d);
      struct tm want;
      ASSERT_NE(localtime_r(&t, &want), nullptr);
      kivo_sys_time_t st = {zc.around + d, 0};
      kivo_time_record_t r;
      ASSERT_TRUE(kivo_time_to_local_time(&st, &r));
      ASSERT_TRUE(r.year == want.tm_year + 1900 && r.month == want.tm_mon + 1 &&
                  r.day == want.tm_mday && r.hour == want.tm_hour && r.minute == want.tm_min &&
                  r.second == want.tm_sec && r.day_of_week == want.tm_wday + 1 &&
                  r.day_of_year == want.tm_yday + 1)
          << zc.tz << " " << t << ": " << r.year << "-" << r.month << "-" << r.day << " " << r.hour
          << ":" << r.minute << ":" << r.second;
      if (d % 97 == 0) {
        int64_t s = zc.around + d;
        char mine[64], libc[64];
        kivo_time_format(&s, true, "%F %T %z %Z", mine, sizeof(mine));
        strftime(libc, sizeof(libc), "%F %T %z %Z", &want);
        ASSERT_STREQ(mine, libc) << zc.tz << " " << t;
      }
    }
  }
}

// A zone set through TZ counts from the next conversion on, also when the
// previous one was within the same second.
TEST(Time, ANewZoneCountsAtOnce) {
  kivo_sys_time_t t = {1625140800, 0};
  kivo_time_record_t r;
  for (int i = 0; i < 3; ++i) {
    {
      Zone z("CST-8");
      ASSERT_TRUE(kivo_time_to_local_time(&t, &r));
      ASSERT_TRUE(kivo_time_to_local_time(&t, &r));
      EXPECT_EQ(r.hour, 20);
    }
    {
      Zone z("EST5");
      ASSERT_TRUE(kivo_time_to_local_time(&t, &r));
      ASSERT_TRUE(kivo_time_to_local_time(&t, &r));
      EXPECT_EQ(r.hour, 7);
    }
  }
}

TEST(Time, IsoOffsetIsTheInstantsOwn) {
  {
    Zone z("Europe/Berlin");
    EXPECT_EQ(iso(kBerlinSpring - 1, true), "2021-03-28T01:59:59+01:00");
    EXPECT_EQ(iso(kBerlinSpring, true), "2021-03-28T03:00:00+02:00");
    kivo_sys_time_t t = {kBerlinSpring, 0};
    kivo_time_record_t r;
    ASSERT_TRUE(kivo_time_to_local_time(&t, &r));
    EXPECT_EQ(r.bias, -60);  // the standard time's offset, also in summer
  }
  {
    Zone z("America/St_Johns");
    EXPECT_EQ(iso(1609459200, true), "2020-12-31T20:30:00-03:30");  // winter
    EXPECT_EQ(iso(1625140800, true), "2021-07-01T09:30:00-02:30");  // summer
    EXPECT_EQ(kivo_time_utc_offset(), 210);
  }
  // At UTC itself the offset is "+00:00", never "-00:00".
  for (const char *tz : {"UTC", "Europe/London"}) {
    Zone z(tz);
    EXPECT_EQ(iso(1609459200, true), "2021-01-01T00:00:00+00:00") << tz;
  }
}

TEST(Time, IsoTextIntoBuffersOfItsSizeAndOneLess) {
  Zone z("CST-8");
  int64_t s = 86400;
  const struct {
    bool local;
    size_t size;
    const char *want;
  } table[] = {
      {false, 21, "1970-01-02T00:00:00Z"},      // exactly its size
      {false, 20, "1970-01-02T00:00:00"},       // no room for "Z": cut before it
      {true, 26, "1970-01-02T08:00:00+08:00"},  // exactly its size
      {true, 25, ""},                           // a cut offset would mislead
  };
  for (const auto &c : table) {
    std::vector<char> buf(c.size + 1, 'x');
    buf[c.size] = '#';  // the guard byte after the buffer
    EXPECT_STREQ(kivo_time_get_iso8601_str(&s, c.local, buf.data(), c.size), c.want) << c.size;
    EXPECT_EQ(buf[c.size], '#') << c.size;
  }
}

TEST(Time, FormatAndPrintBuffers) {
  Zone z("UTC");
  int64_t s = 86400;
  char small[5];
  // The date needs ten characters and a terminator. In five bytes it yields a count of 0 and an
  // empty text, not a shortened one.
  EXPECT_EQ(kivo_time_print(small, 5, &s, "%Y-%m-%d", false), 0);
  EXPECT_STREQ(small, "");
  char buf[32];
  EXPECT_EQ(kivo_time_print(buf, sizeof(buf), &s, "%Y-%m-%d", true), 10);
  EXPECT_STREQ(buf, "1970-01-02");
  // The level goes up before the output is captured, because the refused calls below are also
  // checked by the lines they log. It is put back once the text has been read.
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  kivo_test::CaptureStdout out;
  EXPECT_LT(kivo_time_print(buf, -1, &s, "%Y", false), 0);
  EXPECT_LT(kivo_time_print(buf, 0, &s, "%Y", false), 0);
  // No buffer and no size together count as an empty request and return 0; a null buffer with a
  // size of 8 is an error.
  EXPECT_EQ(kivo_time_print(nullptr, 0, &s, "%Y", false), 0);
  EXPECT_LT(kivo_time_print(nullptr, 8, &s, "%Y", false), 0);
  std::string log = out.finish();
  kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
  EXPECT_NE(log.find("RVOF(NULL == buf,KIVO_ERRLN) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(buf,KIVO_ERRLN) failed"), std::string::npos) << log;

  // A failed format leaves an empty text, never stale bytes.
  memset(small, 'x', sizeof(small));
  EXPECT_STREQ(kivo_time_format(&s, false, "%Y-%m-%d", small, sizeof(small)), "");
  memset(small, 'x', sizeof(small));
  EXPECT_STREQ(kivo_time_get_iso8601_str(&s, true, small, sizeof(small)), "");
  // Nineteen characters and the terminator fill the 20 bytes, and the text is kept without its
  // zone mark.
  char exact[20];  // the date and time fit, "Z" does not
  EXPECT_STREQ(kivo_time_get_iso8601_str(&s, false, exact, sizeof(exact)), "1970-01-02T00:00:00");
  // The full local text needs 25 characters and a terminator. Unlike a dropped Z, a shortened
  // offset could be read as a different one.
  char cut[22];  // the offset would be cut: no text
  EXPECT_STREQ(kivo_time_get_iso8601_str(&s, true, cut, sizeof(cut)), "");
}

TEST(Time, PerThreadBuffersStayUntilTheSameThreadCallsAgain) {
  Zone z("UTC");
  int64_t a = 0, b = 86400;
  // With a null buffer the text goes into storage of the library that belongs to the calling
  // thread.
  const char *mine = kivo_time_format(&a, false, "%d", nullptr, 0);
  const char *mine_iso = kivo_time_get_iso8601_str(&a, false, nullptr, 0);
  std::string other_text;
  const char *other = nullptr;
  std::thread t([&] {
    other = kivo_time_format(&b, false, "%d", nullptr, 0);
    // The text is copied while the thread still runs, since its buffer may end with it. After the
    // join only the pointer's value is compared.
    other_text = other;
  });
  t.join();
  EXPECT_NE(mine, other);
  EXPECT_STREQ(mine, "01");
  EXPECT_EQ(other_text, "02");
  EXPECT_NE(static_cast<const void *>(mine), static_cast<const void *>(mine_iso));
  EXPECT_STREQ(mine_iso, "1970-01-01T00:00:00Z");
  // The second call from this thread reuses the same buffer, so the text seen through mine turns
  // from 01 into 02.
  EXPECT_EQ(kivo_time_format(&b, false, "%d", nullptr, 0), mine);
  EXPECT_STREQ(mine, "02");
}

TEST(Time, ClockReadsAgree) {
  kivo_sys_time_t t;
  ASSERT_TRUE(kivo_time_get(&t));
  EXPECT_LT(t.usec, 1000000u);
  // The two reads happen at different moments and may fall on either side of a second's edge,
  // hence the tolerance.
  EXPECT_LE(std::abs(kivo_time_get_ctime() - t.sec), 2);
  EXPECT_FALSE(kivo_time_get(nullptr));
  EXPECT_FALSE(kivo_time_get_localtime(nullptr));
}

// The clock setter and the change monitor, through the seams only.
std::atomic<int64_t> set_sec{0}, set_nsec{0};
// The lambdas below have no captures and report through these globals. The counters are atomic
// because a test polls them while the monitor may be calling back.
std::atomic<int> set_calls{0}, change_calls{0};
std::string last_command;

class TimeSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivo_init());
    set_calls = 0;
    change_calls = 0;
    last_command.clear();
    kivo_testing_set_clock_setter([](int64_t s, int64_t ns) {
      set_sec = s;
      set_nsec = ns;
      ++set_calls;
      kivo_testing_time_changed();  // what the kernel tells the monitor
      return 0;
    });
    kivo_testing_set_command_runner([](const char *c) { last_command = c; });
  }
  void TearDown() override {
    kivo_uninit();
    kivo_testing_set_clock_setter(nullptr);
    kivo_testing_set_command_runner(nullptr);
  }
};

TEST_F(TimeSet, SetterGetsNanosecondsAndWritesTheHardwareClock) {
  kivo_sys_time_t t = {1700000000, 250000};
  EXPECT_TRUE(kivo_time_set(&t));
  EXPECT_EQ(set_sec.load(), 1700000000);
  // 250000 microseconds times 1000 gives 250000000 nanoseconds.
  EXPECT_EQ(set_nsec.load(), 250000000);
  EXPECT_EQ(last_command, "hwclock -w -f /dev/rtc");
  EXPECT_FALSE(kivo_time_set(nullptr));
  // The microseconds must stay below one million, so this is the first value refused.
  kivo_sys_time_t bad = {1, 1000000};
  EXPECT_FALSE(kivo_time_set(&bad));
  kivo_testing_set_clock_setter([](int64_t, int64_t) {
    errno = EPERM;
    return -1;
  });
  // The earlier successful call left its command here; without clearing it the check below could
  // not tell whether a new one ran.
  last_command.clear();
  EXPECT_FALSE(kivo_time_set(&t));
  EXPECT_EQ(last_command, "");  // no hardware write when the clock was not set
}

TEST_F(TimeSet, MonitorReportsEachChangeOnce) {
  EXPECT_EQ(kivo_time_monitor_change([] { ++change_calls; }), 0);
  // A second monitor is refused while the first runs. The null callback is not the cause, as the
  // next test starts a monitor with one.
  EXPECT_EQ(kivo_time_monitor_change(nullptr), -1);
  kivo_sys_time_t t = {1700000000, 0};
  ASSERT_TRUE(kivo_time_set(&t));
  // Polls for up to 300 * 10 ms, about three seconds, and leaves as soon as the first report
  // arrives.
  for (int i = 0; i < 300 && change_calls.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(change_calls.load(), 1);
  // Nothing more without another change.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(change_calls.load(), 1);
}

TEST_F(TimeSet, MonitorEndsWithTheLibraryAndMayStartAgain) {
  EXPECT_EQ(kivo_time_monitor_change(nullptr), 0);
  // Ending the library must also end its monitor, or the second start below would give -1. The
  // init that follows pairs with the uninit in TearDown.
  kivo_uninit();
  ASSERT_TRUE(kivo_init());
  EXPECT_EQ(kivo_time_monitor_change(nullptr), 0);
}

}  // namespace
