// The shared internals: handle objects and their checked cast, deadlines
// against a fake clock, and the allocation seams.
#include <stdint.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "container_test_util.h"
#include "kivo.h"
#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_mem.h"
#include "kivo_testing.h"

namespace ki = kivo::internal;
using ki::Deadline;

namespace {

// tail is the start of a variable-size area: handle_new's second argument adds bytes behind it,
// and the test reads them through this array.
struct Plain {
  kivo_handle_header_t header;
  int value;
  char tail[1];
};

// One member has an initialiser and one does not, to show that handle_new both constructs the
// object and leaves the rest zero.
struct WithMembers {
  kivo_handle_header_t header;
  std::atomic<int> counter{7};
  int plain;
};

int destroyed = 0;
struct Tracked {
  kivo_handle_header_t header;
  int value;
  ~Tracked() { ++destroyed; }
};

using InternalsTest = kivo_test::ContainerTest;

TEST_F(InternalsTest, HandleNewFillsTheHeaderAndZeroes) {
  long live = kivo_testing_live_blocks();
  Plain *p = ki::handle_new<Plain>(KIVO_HANDLE_TYPE_LIST);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->header.cb, sizeof(Plain));
  EXPECT_EQ(p->header.handle_type, KIVO_HANDLE_TYPE_LIST);
  EXPECT_EQ(p->value, 0);
  // A handle takes exactly one counted block, and handle_delete gives it back.
  EXPECT_EQ(kivo_testing_live_blocks(), live + 1);
  ki::handle_delete(p);
  EXPECT_EQ(kivo_testing_live_blocks(), live);

  // A variable-size tail is counted in cb and zero-filled too.
  Plain *t = ki::handle_new<Plain>(KIVO_HANDLE_TYPE_RINGBUF, 100);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->header.cb, sizeof(Plain) + 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(t->tail[i], 0);
  ki::handle_delete(t);

  WithMembers *w = ki::handle_new<WithMembers>(KIVO_HANDLE_TYPE_EVENT);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->counter.load(), 7);
  // plain has no initialiser, so its zero comes from the allocation, while counter's 7 comes from
  // construction. Clearing the memory after construction would lose the 7.
  EXPECT_EQ(w->plain, 0);
  EXPECT_EQ(w->header.handle_type, KIVO_HANDLE_TYPE_EVENT);
  ki::handle_delete(w);

  destroyed = 0;
  // One real object and one null pointer are deleted, and the destructor must run only for the
  // first. destroyed is reset above because it is global.
  ki::handle_delete(ki::handle_new<Tracked>(KIVO_HANDLE_TYPE_HASH));
  ki::handle_delete(static_cast<Tracked *>(nullptr));
  EXPECT_EQ(destroyed, 1);
}

TEST_F(InternalsTest, HandleNewReportsExhaustion) {
  long live = kivo_testing_live_blocks();
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(ki::handle_new<Plain>(KIVO_HANDLE_TYPE_LIST), nullptr);
  EXPECT_EQ(kivo_testing_live_blocks(), live);
  // A tail that would make cb lie is refused rather than truncated.
  EXPECT_EQ(ki::handle_new<Plain>(KIVO_HANDLE_TYPE_LIST, 70000), nullptr);
}

bool check_list(kivo_handle_t h) {
  // Declares p as the checked pointer, or leaves the function with the last argument, here false,
  // when the check fails.
  KIVO_HANDLE_CHECK(Plain, p, h, KIVO_HANDLE_TYPE_LIST, false);
  return p->header.handle_type == KIVO_HANDLE_TYPE_LIST;
}

void check_void(kivo_handle_t h, int *out) {
  // Without a last argument the macro leaves a void function by a plain return, so *out keeps the
  // caller's value on failure. The test sees this as -1 staying in place.
  KIVO_HANDLE_CHECK(Plain, p, h, KIVO_HANDLE_TYPE_LIST);
  *out = p->value;
}

TEST_F(InternalsTest, CheckedCastRefusesNullAndOtherKinds) {
  Plain *list = ki::handle_new<Plain>(KIVO_HANDLE_TYPE_LIST);
  Plain *other = ki::handle_new<Plain>(KIVO_HANDLE_TYPE_HASH);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(other, nullptr);
  list->value = 5;

  EXPECT_TRUE(check_list(list));
  EXPECT_EQ(KIVO_HANDLE_AS(Plain, list, KIVO_HANDLE_TYPE_LIST), list);

  std::string text = logged([&] { EXPECT_FALSE(check_list(other)); });
  // The list and hash type constants appear here as the numbers 4 and 17, so changing either
  // constant changes the expected text.
  EXPECT_LOGGED(text, "has handle_type 17, expected 4");
  EXPECT_LOGGED(text, "check_list");  // the caller's function, not the helper's
  text = logged([&] { EXPECT_FALSE(check_list(nullptr)); });
  EXPECT_LOGGED(text, "null handle, expected handle_type 4");

  int out = -1;
  check_void(other, &out);
  EXPECT_EQ(out, -1);
  check_void(list, &out);
  EXPECT_EQ(out, 5);

  // Below DEBUG the failed check says nothing.
  kivo_test::CaptureStdout quiet;
  EXPECT_EQ(KIVO_HANDLE_AS(Plain, other, KIVO_HANDLE_TYPE_LIST), nullptr);
  EXPECT_EQ(quiet.finish(), "");

  ki::handle_delete(list);
  ki::handle_delete(other);
}

TEST_F(InternalsTest, LiveBlocksFollowAllocReallocFree) {
  long live = kivo_testing_live_blocks();
  void *a = kivo_mem_alloc(10);
  // Reallocating a null pointer acts as an allocation and must be counted as one. Freeing null
  // below must not lower the count.
  void *b = kivo_mem_realloc(nullptr, 10);
  EXPECT_EQ(kivo_testing_live_blocks(), live + 2);
  b = kivo_mem_realloc(b, 4000);  // moving a block keeps the count
  EXPECT_EQ(kivo_testing_live_blocks(), live + 2);
  kivo_mem_free(a);
  kivo_mem_free(b);
  kivo_mem_free(nullptr);
  EXPECT_EQ(kivo_testing_live_blocks(), live);
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_mem_alloc(8), nullptr);
  EXPECT_EQ(kivo_testing_live_blocks(), live);
}

TEST_F(InternalsTest, LoggingReportsExhaustedMemoryWithoutThrowing) {
  std::string long_text(5000, 'x');  // longer than the line buffer on the stack
  kivo_test::CaptureStdout out;
  long live = kivo_testing_live_blocks();
  kivo_testing_fail_alloc_nth(1);
  // The message does not fit the stack buffer, so the logger needs heap memory. With that
  // allocation failing the result must be negative.
  EXPECT_LT(kivo_log(_kivo_default_logger_, KIVO_LOG_LEVEL_FATAL, "f.cc", 1, "fn", "%s",
                     long_text.c_str()),
            0);
  kivo_testing_fail_alloc_nth(1);
  uint8_t bytes[64] = {1, 2, 3};
  EXPECT_LT(kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_FATAL, "f.cc", 1, "fn", "dump",
                         bytes, sizeof bytes),
            0);
  // Fails the first and then the second allocation inside the logger's creation. In the second
  // round the first block already exists, and the live count below shows whether it was given
  // back.
  for (long n = 1; n <= 2; ++n) {
    kivo_testing_fail_alloc_nth(n);
    EXPECT_EQ(kivo_logger_create("named", true, KIVO_LOG_LEVEL_INFO, true, true, true), nullptr);
  }
  kivo_testing_fail_alloc_nth(0);
  EXPECT_EQ(kivo_testing_live_blocks(), live);
  // With memory again, the same calls work.
  EXPECT_EQ(kivo_log(_kivo_default_logger_, KIVO_LOG_LEVEL_FATAL, "f.cc", 1, "fn", "%s",
                     long_text.c_str()),
            0);
  EXPECT_NE(out.finish().find(long_text), std::string::npos);
}

// --- deadlines ---------------------------------------------------------------

uint64_t fake_ns = 0;
// The clock is a plain function without context, so its time lives in a global that the tests move
// by hand and SetUp resets before each test.
uint64_t fake_clock() { return fake_ns; }
constexpr uint64_t kMs = 1000000;

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ns = 5000 * kMs; }
};

TEST_F(DeadlineTest, ZeroIsOneTryForLocksAndOneMillisecondForSockets) {
  Deadline once = Deadline::after_ms(0, fake_clock);
  EXPECT_TRUE(once.is_single_try());
  EXPECT_TRUE(once.expired());
  EXPECT_EQ(once.poll_ms(), 0);
  EXPECT_EQ(once.remaining_ms(), 0u);

  // The socket rule turns 0 into 1 ms, so this deadline ends one fake millisecond later, while the
  // plain one above has expired from the start.
  Deadline sock = Deadline::after_ms_at_least_1(0, fake_clock);
  EXPECT_FALSE(sock.is_single_try());
  EXPECT_EQ(sock.timeout_ms(), 1u);
  EXPECT_FALSE(sock.expired());
  EXPECT_EQ(sock.poll_ms(), 1);
  fake_ns += kMs;
  EXPECT_TRUE(sock.expired());
  // Other values are not changed by the socket rule.
  EXPECT_EQ(Deadline::after_ms_at_least_1(250, fake_clock).timeout_ms(), 250u);
}

TEST_F(DeadlineTest, CountsDownOnTheGivenClock) {
  struct Step {
    uint64_t advance_ns;
    uint32_t remaining_ms;
    bool expired;
  };
  // 100 ms, read at several points; parts of a millisecond round up so a
  // wait of the remaining length never ends early.
  const Step steps[] = {
      {0, 100, false},      {1, 100, false},       {40 * kMs - 1, 60, false},
      {kMs / 2, 60, false}, {kMs / 2, 59, false},  {59 * kMs - 1, 1, false},
      {1, 0, true},         {1000 * kMs, 0, true},
  };
  Deadline d = Deadline::after_ms(100, fake_clock);
  EXPECT_FALSE(d.is_forever());
  EXPECT_FALSE(d.is_single_try());
  uint64_t at = 0;
  for (const Step &s : steps) {
    // The advances add up. After 1 ns the rest is 99.999999 ms and reads as 100, after 40 ms
    // exactly 60, after 40.5 ms still 60, after 41 ms 59. One nanosecond before the end it reads
    // 1, and far past the end it stays 0 instead of wrapping.
    fake_ns += s.advance_ns;
    at += s.advance_ns;
    SCOPED_TRACE(at);
    EXPECT_EQ(d.remaining_ms(), s.remaining_ms);
    EXPECT_EQ(d.poll_ms(), (int)s.remaining_ms);
    EXPECT_EQ(d.expired(), s.expired);
  }
}

TEST_F(DeadlineTest, SleepStepsStopAtTheEnd) {
  Deadline d = Deadline::after_ms(25, fake_clock);
  uint32_t slept = 0;
  int tries = 0;
  for (;;) {
    ++tries;
    if (d.expired()) break;
    uint32_t step = d.sleep_ms(10);
    slept += step;
    // The clock moves only by what was slept. The steps are 10, 10 and 5, and the fourth try finds
    // the deadline expired.
    fake_ns += step * kMs;
  }
  EXPECT_EQ(slept, 25u);  // 10 + 10 + 5: never a whole step past the end
  EXPECT_EQ(tries, 4);
}

TEST_F(DeadlineTest, ForeverNeverEnds) {
  for (Deadline d : {Deadline::after_ms(KIVO_WAIT_FOREVER, fake_clock),
                     Deadline::after_ms_at_least_1(KIVO_WAIT_FOREVER, fake_clock),
                     Deadline::forever(fake_clock)}) {
    EXPECT_TRUE(d.is_forever());
    EXPECT_FALSE(d.is_single_try());
    fake_ns += 100000ull * 1000 * kMs;
    EXPECT_FALSE(d.expired());
    EXPECT_EQ(d.poll_ms(), -1);
    EXPECT_EQ(d.remaining_ms(), KIVO_WAIT_FOREVER);
    EXPECT_EQ(d.remaining_ns(), UINT64_MAX);
    EXPECT_EQ(d.sleep_ms(10), 10u);
  }
  // The longest finite wait is not mistaken for forever.
  Deadline longest = Deadline::after_ms(KIVO_WAIT_FOREVER - 1, fake_clock);
  EXPECT_FALSE(longest.is_forever());
  EXPECT_EQ(longest.remaining_ms(), KIVO_WAIT_FOREVER - 1);
  // The remaining time is larger than an int can hold, so poll_ms is expected to stop at
  // INT32_MAX. A wrapped negative number would make poll wait without end.
  EXPECT_EQ(longest.poll_ms(), INT32_MAX);
}

TEST(DeadlineRealClockTest, MonotonicTimespecIsTheEnd) {
  // The clock is read before and after the deadline is made, so its end must lie between these two
  // readings plus 1500 ms, however slowly the test runs.
  uint64_t before = ki::monotonic_now_ns();
  Deadline d = Deadline::after_ms(1500);
  uint64_t after = ki::monotonic_now_ns();
  timespec ts = d.monotonic_timespec();
  uint64_t end = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
  EXPECT_GE(end, before + 1500 * kMs);
  EXPECT_LE(end, after + 1500 * kMs);
  EXPECT_LT(ts.tv_nsec, 1000000000L);
  timespec far = Deadline::forever().monotonic_timespec();
  // Forever still has to give a usable absolute time, and it must lie more than a day (86400 s)
  // ahead.
  EXPECT_GT((uint64_t)far.tv_sec, after / 1000000000ull + 86400);
}

}  // namespace
