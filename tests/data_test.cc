// Typed data values: creation, chains, raw access and the conversion rules.
#include "kivo_data.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kivo_mem.h"
#include "kivo_testing.h"
#include "data_test_values.h"

namespace {

using kivo_test::make;
using kivo_test::make_str;

// Runs f with logging captured at debug level and returns what was logged. The tests use it to
// tell refusals apart: a bare false or null result looks alike for each guard, but the logged text
// names the expression that was checked and the value returned.
std::string debug_log(const std::function<void()> &f) {
  return kivo_test::captured_log(KIVO_LOG_LEVEL_DEBUG, f);
}

// Owns a chain for the length of a test.
struct Value {
  kivo_handle_t h;
  explicit Value(kivo_handle_t handle) : h(handle) {}
  // Runs for a null handle too, which happens when a test wraps a creation that failed;
  // kivo_close_handle(nullptr) is exercised by the last test.
  ~Value() { kivo_close_handle(h); }
  // A copy would close the same handle twice, so each Value is the single owner of its chain.
  Value(const Value &) = delete;
  Value &operator=(const Value &) = delete;
  // Gives direct access to the record behind the handle, so tests can check role, count, tail and
  // next, or damage a value on purpose.
  kivo_data_t *operator->() const { return static_cast<kivo_data_t *>(h); }
};

// The third field gets a fixed bit pattern and the text form leaves it out: make_time(10, 500)
// reads as "10,500". The record is a local, so the value must hold its own copy once this returns.
kivo_handle_t make_time(uint64_t seconds, uint32_t fraction) {
  kivo_data_time_t t = {seconds, fraction, 0xAAAAAAAAu};
  return kivo_data_alloc(KIVO_DATA_TYPE_TIME, &t, nullptr);
}

// Takes an integer so that a case can spell out the exact bits of the pointer. The result is just
// a number to convert and does not point at an object.
kivo_handle_t make_ptr(uintptr_t p) { return make(KIVO_DATA_TYPE_POINTER, (void *)p); }

// The text form, or "FAIL".
std::string text_of(kivo_handle_t h) {
  // Large enough for the "%f" text of any double: a sign, up to 309 digits, ".000000" and the
  // terminator come to 318 bytes.
  char buf[600];
  // Goes in as the capacity of buf. A text that does not fit makes the read return false, so it
  // shows up as "FAIL" and not as a shortened string.
  int len = sizeof(buf);
  if (!kivo_data_get_as_string(h, buf, &len)) return "FAIL";
  return buf;
}

class DataTest : public ::testing::Test {
 protected:
  // When a fatal assertion fails here, the test body is skipped but TearDown still runs.
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override {
    // Switches off any allocation failure still armed. A fatal assertion can leave a test between
    // arming and disarming, and the failure would then hit the shutdown below or the next test.
    kivo_testing_fail_alloc_nth(0);
    kivo_uninit();
  }
};

TEST_F(DataTest, AllocChecksItsArgumentsAndBuildsAValueOnItsOwn) {
  Value nil(kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr));
  ASSERT_NE(nil.h, nullptr);
  // From here to the type check, these lines fix the state of a value that is in no chain: role
  // NONE, a count of 1, no next, and a tail that points at the value itself. The chain tests
  // expect a value to return to this state when it is detached.
  EXPECT_EQ(nil->header.cb, sizeof(kivo_data_t));
  EXPECT_EQ(nil->header.handle_type, KIVO_HANDLE_TYPE_DATA);
  EXPECT_EQ(nil->role, (uint32_t)KIVO_DATA_ROLE_NONE);
  EXPECT_EQ(nil->count, 1u);
  EXPECT_EQ(nil->tail, nil.h);
  EXPECT_EQ(nil->next, nullptr);
  EXPECT_EQ(kivo_data_get_type(nil.h), KIVO_DATA_TYPE_NIL);

  // Only NIL is created here without a value pointer. For other types a null param1 is refused,
  // and the message carries both the name checked and the value returned.
  std::string log = debug_log(
      [] { EXPECT_EQ(kivo_data_alloc(KIVO_DATA_TYPE_UINT8, nullptr, nullptr), nullptr); });
  EXPECT_NE(log.find("RVON(param1,NULL) failed"), std::string::npos) << log;

  // A string needs its byte count: a null count is refused like a null value.
  log = debug_log([] { EXPECT_EQ(kivo_data_alloc(KIVO_DATA_TYPE_STRING, "x", nullptr), nullptr); });
  EXPECT_NE(log.find("RVON(param2,NULL) failed"), std::string::npos) << log;

  // A string of zero bytes is refused even though its pointer is good. Types 0 and 16 are refused
  // as well, with a readable byte supplied so that the type is the only thing wrong.
  uint32_t zero = 0;
  uint8_t byte = 1;
  EXPECT_EQ(kivo_data_alloc(KIVO_DATA_TYPE_STRING, "x", &zero), nullptr);
  EXPECT_EQ(kivo_data_alloc(0, &byte, nullptr), nullptr);
  EXPECT_EQ(kivo_data_alloc(16, &byte, nullptr), nullptr);

  log = debug_log([] {
    // Makes the next allocation fail. For a UINT8 that is the record itself, so the failed check
    // names data and not one of the parameters.
    kivo_testing_fail_alloc_nth(1);
    uint8_t v = 1;
    EXPECT_EQ(kivo_data_alloc(KIVO_DATA_TYPE_UINT8, &v, nullptr), nullptr);
  });
  EXPECT_NE(log.find("RVON(data,NULL) failed"), std::string::npos) << log;
}

// Checks that raw access moves the stored bytes without converting them. A BOOLEAN made from the
// byte 0x11 has to read back as 0x11, not as 1.
TEST_F(DataTest, RawValuesMoveTheirExactBytes) {
  struct Row {
    uint8_t type;
    // How many bytes a raw read must write for the type. The byte right after them in the output
    // has to stay untouched.
    size_t bytes;
  } rows[] = {{KIVO_DATA_TYPE_BOOLEAN, 1}, {KIVO_DATA_TYPE_UINT8, 1},  {KIVO_DATA_TYPE_INT8, 1},
              {KIVO_DATA_TYPE_UINT16, 2},  {KIVO_DATA_TYPE_INT16, 2},  {KIVO_DATA_TYPE_UINT32, 4},
              {KIVO_DATA_TYPE_INT32, 4},   {KIVO_DATA_TYPE_FLOAT, 4},  {KIVO_DATA_TYPE_UINT64, 8},
              {KIVO_DATA_TYPE_INT64, 8},   {KIVO_DATA_TYPE_DOUBLE, 8}, {KIVO_DATA_TYPE_POINTER, 8},
              {KIVO_DATA_TYPE_TIME, 16}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.type);
    // The output is one byte longer than the largest value, so even the 16-byte time record has a
    // guard byte, at out[16].
    uint8_t in[16], out[17];
    // Gives sixteen different bytes: 0x11, 0x22 and so on up to 0xFF, then 0x110 cut to 0x10. A
    // shifted or swapped byte therefore shows in the comparison.
    for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(0x11 * (i + 1));
    Value v(kivo_data_alloc(r.type, in, nullptr));
    ASSERT_NE(v.h, nullptr);
    // The filler must differ from the input byte that an overlong copy would put in the guard
    // position. For the sizes 1, 2, 4 and 8 those bytes are 0x22, 0x33, 0x55 and 0x99. in[13]
    // equals 0xEE, so a row of 13 bytes would need another filler.
    memset(out, 0xEE, sizeof(out));
    ASSERT_TRUE(kivo_data_get_value(v.h, out, nullptr));
    EXPECT_EQ(memcmp(in, out, r.bytes), 0);
    EXPECT_EQ(out[r.bytes], 0xEE) << "wrote past the value";
    // Changes the first byte, which each type has, and sends it through the setter. Reading back
    // 0x7F shows that the write reached the value and that the fixed-size types need no byte
    // count.
    in[0] = 0x7F;
    ASSERT_TRUE(kivo_data_set_value(v.h, in, nullptr));
    ASSERT_TRUE(kivo_data_get_value(v.h, out, nullptr));
    EXPECT_EQ(out[0], 0x7F);
  }

  Value s(make_str("hello"));
  uint32_t len = 0;
  // A null buffer with a length asks for the size. It counts the terminator, so "hello" gives 6.
  ASSERT_TRUE(kivo_data_get_value(s.h, nullptr, &len));
  EXPECT_EQ(len, 6u);
  char small[5];
  // One byte short of the 6 needed. The read is refused, and len keeps the capacity passed in; it
  // is not changed to the size required.
  len = sizeof(small);
  EXPECT_FALSE(kivo_data_get_value(s.h, small, &len));
  EXPECT_EQ(len, 5u);
  char big[16] = {};
  len = sizeof(big);
  ASSERT_TRUE(kivo_data_get_value(s.h, big, &len));
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(big, "hello");
  EXPECT_EQ(kivo_data_get_str_len(s.h), 6u);
  EXPECT_STREQ(kivo_data_get_str_buffer(s.h), "hello");

  // A string read or write without a count fails on param2, while the fixed-size UINT32 does not
  // need a count and fails on its null buffer, param1. A null buffer is therefore a size query for
  // strings but an error for a number. The two string accessors refuse another type with 0 and
  // null.
  std::string log = debug_log([&] {
    EXPECT_FALSE(kivo_data_get_value(s.h, big, nullptr));
    EXPECT_FALSE(kivo_data_set_value(s.h, "x", nullptr));
    Value u(make(KIVO_DATA_TYPE_UINT32, 1u));
    EXPECT_FALSE(kivo_data_get_value(u.h, nullptr, nullptr));
    EXPECT_EQ(kivo_data_get_str_len(u.h), 0u);
    EXPECT_EQ(kivo_data_get_str_buffer(u.h), nullptr);
    EXPECT_FALSE(kivo_data_get_value(nullptr, big, nullptr));
  });
  EXPECT_NE(log.find("RVON(param2,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(param1,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVOF(KIVO_DATA_TYPE_STRING == data->type,0) failed"), std::string::npos);
  EXPECT_NE(log.find("RVOF(KIVO_DATA_TYPE_STRING == data->type,NULL) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(data,false) failed"), std::string::npos) << log;

  uint32_t zero = 0;
  // The zero count must be rejected before the stored text is touched, which is why "hello" is
  // still there afterwards.
  EXPECT_FALSE(kivo_data_set_value(s.h, "x", &zero));
  EXPECT_STREQ(kivo_data_get_str_buffer(s.h), "hello");

  // A time value that lost its record has nothing to read.
  Value t(make_time(1, 2));
  // The record is released through kivo_mem_free and the pointer cleared at once. Left as it was,
  // the pointer would be freed a second time when t is closed.
  kivo_mem_free(t->value.t);
  t->value.t = nullptr;
  uint8_t rec[16];
  EXPECT_FALSE(kivo_data_get_value(t.h, rec, nullptr));
}

// One converting read: source value, target type, expected result as text.
struct ReadCase {
  // Shown through SCOPED_TRACE when a case fails, since all cases share one assertion.
  const char *name;
  // A factory and not a ready handle: the value is created when its case runs, and the Value in
  // the loop then owns it and closes it before the next case.
  std::function<kivo_handle_t()> make;
  char target;  // b u U v w (u8 u16 u32 u64) c s i l (i8 i16 i32 i64) f d
  const char *expect;
};

// Reads h through the getter chosen by target and prints the result, so that one table can hold
// expectations for eleven result types. A failed read gives "FAIL", and so does a letter without a
// case, because ok starts as false.
std::string read_target(kivo_handle_t h, char target) {
  char text[64];
  bool ok = false;
  switch (target) {
// v starts at zero, so the snprintf has a defined value to print even when the read fails and
// leaves v alone. The cast makes the argument match the format after it passes through the
// variable argument list.
#define KIVO_READ_CASE(ch, T, fn, fmt, cast)   \
  case ch: {                                   \
    T v{};                                     \
    ok = fn(h, &v);                            \
    snprintf(text, sizeof(text), fmt, cast v); \
    break;                                     \
  }
    // Floats are printed with 9 significant digits and doubles with 17, enough to tell any two
    // neighbouring values apart, so a rounding slip cannot hide in the text.
    KIVO_READ_CASE('b', bool, kivo_data_get_as_boolean, "%d", (int))
    KIVO_READ_CASE('u', uint8_t, kivo_data_get_as_uint8, "%u", (unsigned))
    KIVO_READ_CASE('U', uint16_t, kivo_data_get_as_uint16, "%u", (unsigned))
    KIVO_READ_CASE('v', uint32_t, kivo_data_get_as_uint32, "%u", (unsigned))
    KIVO_READ_CASE('w', uint64_t, kivo_data_get_as_uint64, "%llu", (unsigned long long))
    KIVO_READ_CASE('c', int8_t, kivo_data_get_as_int8, "%d", (int))
    KIVO_READ_CASE('s', int16_t, kivo_data_get_as_int16, "%d", (int))
    KIVO_READ_CASE('i', int32_t, kivo_data_get_as_int32, "%d", (int))
    KIVO_READ_CASE('l', int64_t, kivo_data_get_as_int64, "%lld", (long long))
    KIVO_READ_CASE('f', float, kivo_data_get_as_float, "%.9g", (double))
    KIVO_READ_CASE('d', double, kivo_data_get_as_double, "%.17g", (double))
#undef KIVO_READ_CASE
  }
  return ok ? text : "FAIL";
}

// Integer reads keep the low bits: 0x1234 as u8 is 0x34, or 52. Widening follows the source's
// sign, so int8 -1 read as u16 is 65535, while uint32 0xFFFFFFFF read as i64 stays 4294967295. The
// value 2^53+1 is in the table because a detour through double would lose its last unit. 16777217
// is 2^24+1, which a float cannot hold, so it reads as 16777216.
TEST_F(DataTest, ConversionMatrixOfReads) {
  using H = kivo_handle_t;
  // Captured by copy in the two cases that need it. NaN reads as 0 for an integer but as true for
  // a boolean, because it does not compare equal to zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Pointer 0x180000001 keeps its low half 0x80000001, which is -2147483647 as signed 32 bits; the
  // u64 read extends that sign. The boolean read looks at the whole pointer, so 0x100000000 is
  // true although its low half is zero. A time is true when it has a record, even at zero seconds.
  // String numbers accept a prefix and wrap to the target: "12abc" gives 12, and "300" as u8 is
  // 300 - 256 = 44. Boolean text must be a word, so "1" fails.
  const ReadCase cases[] = {
      // integers: modulo 2^n, sign and zero extension, exact 64-bit values
      {"u16 to u8", [] { return make(KIVO_DATA_TYPE_UINT16, (uint16_t)0x1234); }, 'u', "52"},
      {"i8 to u16", [] { return make(KIVO_DATA_TYPE_INT8, (int8_t)-1); }, 'U', "65535"},
      {"i8 to i64", [] { return make(KIVO_DATA_TYPE_INT8, (int8_t)-128); }, 'l', "-128"},
      {"u32 to i32", [] { return make(KIVO_DATA_TYPE_UINT32, 0xFFFFFFFFu); }, 'i', "-1"},
      {"u32 to i64", [] { return make(KIVO_DATA_TYPE_UINT32, 0xFFFFFFFFu); }, 'l', "4294967295"},
      {"u64 max to u64", [] { return make(KIVO_DATA_TYPE_UINT64, UINT64_MAX); }, 'w',
       "18446744073709551615"},
      {"u64 max to i64", [] { return make(KIVO_DATA_TYPE_UINT64, UINT64_MAX); }, 'l', "-1"},
      {"u64 2^63+1", [] { return make(KIVO_DATA_TYPE_UINT64, (1ull << 63) + 1); }, 'w',
       "9223372036854775809"},
      {"i64 2^53+1", [] { return make(KIVO_DATA_TYPE_INT64, (int64_t)(1ll << 53) + 1); }, 'l',
       "9007199254740993"},
      {"i64 min to u64", [] { return make(KIVO_DATA_TYPE_INT64, INT64_MIN); }, 'w',
       "9223372036854775808"},
      {"u64 to double", [] { return make(KIVO_DATA_TYPE_UINT64, UINT64_MAX); }, 'd',
       "1.8446744073709552e+19"},
      {"i32 to float", [] { return make(KIVO_DATA_TYPE_INT32, 16777217); }, 'f', "16777216"},
      {"bool byte 5", [] { return make(KIVO_DATA_TYPE_BOOLEAN, (uint8_t)5); }, 'u', "5"},
      {"bool to bool", [] { return make(KIVO_DATA_TYPE_BOOLEAN, (uint8_t)5); }, 'b', "1"},
      {"i8 -1 to bool", [] { return make(KIVO_DATA_TYPE_INT8, (int8_t)-1); }, 'b', "1"},
      {"u64 0 to bool", [] { return make(KIVO_DATA_TYPE_UINT64, (uint64_t)0); }, 'b', "0"},
      // floating: truncation toward zero, clamped at the target's range, NaN 0
      {"3.9 to i32", [] { return make(KIVO_DATA_TYPE_DOUBLE, 3.9); }, 'i', "3"},
      {"-3.9 to i32", [] { return make(KIVO_DATA_TYPE_DOUBLE, -3.9); }, 'i', "-3"},
      {"1e300 to i32", [] { return make(KIVO_DATA_TYPE_DOUBLE, 1e300); }, 'i', "2147483647"},
      {"-1e300 to i32", [] { return make(KIVO_DATA_TYPE_DOUBLE, -1e300); }, 'i', "-2147483648"},
      {"NaN to i64", [=] { return make(KIVO_DATA_TYPE_DOUBLE, nan); }, 'l', "0"},
      {"-5 to u8", [] { return make(KIVO_DATA_TYPE_DOUBLE, -5.0); }, 'u', "0"},
      {"300 to u8", [] { return make(KIVO_DATA_TYPE_DOUBLE, 300.0); }, 'u', "255"},
      {"1.8e19 to u64", [] { return make(KIVO_DATA_TYPE_DOUBLE, 1.8e19); }, 'w',
       "18000000000000000000"},
      {"1e20 to u64", [] { return make(KIVO_DATA_TYPE_DOUBLE, 1e20); }, 'w',
       "18446744073709551615"},
      {"float 2^63 to u64", [] { return make(KIVO_DATA_TYPE_FLOAT, 9223372036854775808.0f); }, 'w',
       "9223372036854775808"},
      {"float 3.5 to double", [] { return make(KIVO_DATA_TYPE_FLOAT, 3.5f); }, 'd', "3.5"},
      {"1e40 to float", [] { return make(KIVO_DATA_TYPE_DOUBLE, 1e40); }, 'f', "inf"},
      {"NaN to bool", [=] { return make(KIVO_DATA_TYPE_DOUBLE, nan); }, 'b', "1"},
      {"0.0f to bool", [] { return make(KIVO_DATA_TYPE_FLOAT, 0.0f); }, 'b', "0"},
      // pointer: low 32 bits as a signed 32-bit integer
      {"ptr to i64", [] { return make_ptr(0x180000001ull); }, 'l', "-2147483647"},
      {"ptr to u64", [] { return make_ptr(0x180000001ull); }, 'w', "18446744071562067969"},
      {"ptr to u16", [] { return make_ptr(0x12345678ull); }, 'U', "22136"},
      {"null ptr to bool", [] { return make_ptr(0); }, 'b', "0"},
      {"ptr to bool", [] { return make_ptr(0x100000000ull); }, 'b', "1"},
      // time: the seconds; a lost record reads as 0 and as false
      {"time to u32", [] { return make_time(10, 500); }, 'v', "10"},
      {"time 2^63 to u64", [] { return make_time(1ull << 63, 0); }, 'w', "9223372036854775808"},
      {"time to bool", [] { return make_time(0, 0); }, 'b', "1"},
      {"lost time to i32",
       [] {
         // Builds a time without its record. The pointer is cleared after the free because the
         // loop's Value still closes this handle. Unlike the raw read, which fails on such a
         // value, the converting read succeeds and gives 0.
         H h = make_time(10, 0);
         kivo_mem_free(static_cast<kivo_data_t *>(h)->value.t);
         static_cast<kivo_data_t *>(h)->value.t = nullptr;
         return h;
       },
       'i', "0"},
      {"nil to i32", [] { return kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr); }, 'i',
       "0"},
      {"nil to bool", [] { return kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr); }, 'b',
       "0"},
      {"nil to double", [] { return kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr); }, 'd',
       "0"},
      // strings: "%i" syntax, 64-bit reads keep their full range
      {"\"0x1F\" to u8", [] { return make_str("0x1F"); }, 'u', "31"},
      {"\"010\" to i32", [] { return make_str("010"); }, 'i', "8"},
      {"\"12abc\" to i32", [] { return make_str("12abc"); }, 'i', "12"},
      {"\" -7\" to i16", [] { return make_str(" -7"); }, 's', "-7"},
      {"\"4294967295\" to i32", [] { return make_str("4294967295"); }, 'i', "-1"},
      {"\"300\" to u8", [] { return make_str("300"); }, 'u', "44"},
      {"\"abc\" to i32", [] { return make_str("abc"); }, 'i', "FAIL"},
      {"u64 max text", [] { return make_str("18446744073709551615"); }, 'w',
       "18446744073709551615"},
      {"2^63 text", [] { return make_str("9223372036854775808"); }, 'w', "9223372036854775808"},
      {"0x hex u64", [] { return make_str("0xFFFFFFFFFFFFFFFF"); }, 'w', "18446744073709551615"},
      {"-1 text to i64", [] { return make_str("-1"); }, 'l', "-1"},
      {"\"3.25\" to float", [] { return make_str("3.25"); }, 'f', "3.25"},
      {"\"2.5e3\" to double", [] { return make_str("2.5e3"); }, 'd', "2500"},
      {"\"TRUE\" to bool", [] { return make_str("TRUE"); }, 'b', "1"},
      {"\"False\" to bool", [] { return make_str("False"); }, 'b', "0"},
      {"\"1\" to bool", [] { return make_str("1"); }, 'b', "FAIL"},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Value v(c.make());
    ASSERT_NE(v.h, nullptr);
    // Compares text with text, so a read that fails unexpectedly shows as "FAIL" against the
    // wanted number.
    EXPECT_EQ(read_target(v.h, c.target), c.expect);
  }

  // A failing read leaves the destination alone; an empty string fails.
  Value s(make_str("abc"));
  // A value no conversion here would produce, so any write to the destination by a failing read is
  // visible.
  int32_t keep = 77;
  EXPECT_FALSE(kivo_data_get_as_int32(s.h, &keep));
  EXPECT_EQ(keep, 77);
  // kivo_data_alloc refuses a zero byte count, so the empty string is made by hand. Count and
  // pointer are reset together, which leaves s without a stale block when it is closed.
  kivo_mem_free(s->value.str.buf);
  s->value.str = {0, nullptr};
  EXPECT_FALSE(kivo_data_get_as_int32(s.h, &keep));
  bool b = true;
  EXPECT_FALSE(kivo_data_get_as_boolean(s.h, &b));

  // The handle and the destination have separate guards, and the log shows that each one was
  // reached.
  std::string log = debug_log([&] {
    EXPECT_FALSE(kivo_data_get_as_int32(nullptr, &keep));
    EXPECT_FALSE(kivo_data_get_as_int32(s.h, nullptr));
  });
  EXPECT_NE(log.find("RVON(data,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(value,false) failed"), std::string::npos) << log;

  s->type = 16;  // not a type: every read fails
  EXPECT_EQ(read_target(s.h, 'i'), "FAIL");
  EXPECT_EQ(read_target(s.h, 'b'), "FAIL");
  // Restores the type so that s is closed as the string it was created as.
  s->type = KIVO_DATA_TYPE_STRING;
}

// One converting write: target value, the write, expected text afterwards.
struct WriteCase {
  const char *name;
  // Makes the target of the write. Its type decides the conversion, and a write has to keep that
  // type.
  std::function<kivo_handle_t()> make;
  // Performs one setter call and passes its result on, so the loop can check the result and the
  // stored value separately.
  std::function<bool(kivo_handle_t)> write;
  const char *expect;  // text form after the write, or "FAIL" (value unchanged)
};

// Writing a double to an integer rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
// Writing a float truncates, so 2.5f becomes 2. The reads truncate for both, which means a double
// can give different integers depending on the side that converts. Out-of-range doubles are
// clamped, and NaN becomes 0, or true for a boolean.
TEST_F(DataTest, ConversionMatrixOfWrites) {
  using H = kivo_handle_t;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The number targets made by these helpers start at 99, which is not an expected result in the
  // table, so a setter that reports success without storing anything is caught.
  auto i32 = [] { return make(KIVO_DATA_TYPE_INT32, 99); };
  auto u64 = [] { return make(KIVO_DATA_TYPE_UINT64, (uint64_t)99); };
  auto u8 = [] { return make(KIVO_DATA_TYPE_UINT8, (uint8_t)99); };
  // Starts as false. The case that writes "False" uses its own target that starts as true, so that
  // the change can be seen.
  auto boolean = [] { return make(KIVO_DATA_TYPE_BOOLEAN, (uint8_t)0); };
  // For a pointer target, 64-bit integers are cut to signed 32 bits and then widened: 0x180000000
  // becomes 0xffffffff80000000. A uint32 is widened without a sign, so 0xFFFFFFFF stays
  // 0xffffffff. Doubles truncate here and do not round: 3.9 gives 0x3, and -3.9 gives -3, printed
  // as 0xfffffffffffffffd.
  auto ptr = [] { return make_ptr(99); };
  auto str = [] { return make_str("old"); };
  // Text written to a number follows the same prefix and wrap rules as string reads: "70000" into
  // an int16 is 70000 - 65536 = 4464. NIL and TIME targets refuse both numbers and text.
  // UINT64_MAX in a float prints as 18446744073709551616, because the nearest float is 2^64.
  const WriteCase cases[] = {
      {"double 2.5 to i32", i32, [](H h) { return kivo_data_set_as_double(h, 2.5); }, "3"},
      {"double -2.5 to i32", i32, [](H h) { return kivo_data_set_as_double(h, -2.5); }, "-3"},
      {"double 2.4 to i32", i32, [](H h) { return kivo_data_set_as_double(h, 2.4); }, "2"},
      {"float 2.5 to i32", i32, [](H h) { return kivo_data_set_as_float(h, 2.5f); }, "2"},
      {"float -2.9 to i32", i32, [](H h) { return kivo_data_set_as_float(h, -2.9f); }, "-2"},
      {"double 1e300 to i32", i32, [](H h) { return kivo_data_set_as_double(h, 1e300); },
       "2147483647"},
      {"double NaN to i32", i32, [=](H h) { return kivo_data_set_as_double(h, nan); }, "0"},
      {"u64 to i32", i32, [](H h) { return kivo_data_set_as_uint64(h, 0x1FFFFFFFFull); }, "-1"},
      {"u16 to u8", u8, [](H h) { return kivo_data_set_as_uint16(h, 0x1234); }, "52"},
      {"i8 to u8", u8, [](H h) { return kivo_data_set_as_int8(h, -2); }, "254"},
      {"bool to u8", u8, [](H h) { return kivo_data_set_as_boolean(h, true); }, "1"},
      {"i64 -1 to u64", u64, [](H h) { return kivo_data_set_as_int64(h, -1); },
       "18446744073709551615"},
      {"u64 max to u64", u64, [](H h) { return kivo_data_set_as_uint64(h, UINT64_MAX); },
       "18446744073709551615"},
      {"double 1.8e19 to u64", u64, [](H h) { return kivo_data_set_as_double(h, 1.8e19); },
       "18000000000000000000"},
      {"double -1 to u64", u64, [](H h) { return kivo_data_set_as_double(h, -1.0); }, "0"},
      {"double NaN to bool", boolean, [=](H h) { return kivo_data_set_as_double(h, nan); }, "true"},
      {"float 0.5 to bool", boolean, [](H h) { return kivo_data_set_as_float(h, 0.5f); }, "true"},
      {"i32 0 to bool", boolean, [](H h) { return kivo_data_set_as_int32(h, 0); }, "false"},
      {"u64 2^40 to bool", boolean, [](H h) { return kivo_data_set_as_uint64(h, 1ull << 40); },
       "true"},
      {"u64 max to float", [] { return make(KIVO_DATA_TYPE_FLOAT, 0.0f); },
       [](H h) { return kivo_data_set_as_uint64(h, UINT64_MAX); }, "18446744073709551616.000000"},
      {"i64 to double", [] { return make(KIVO_DATA_TYPE_DOUBLE, 0.0); },
       [](H h) { return kivo_data_set_as_int64(h, -(1ll << 53)); }, "-9007199254740992.000000"},
      {"double to float", [] { return make(KIVO_DATA_TYPE_FLOAT, 0.0f); },
       [](H h) { return kivo_data_set_as_double(h, 0.1); }, "0.100000"},
      {"i8 to ptr", ptr, [](H h) { return kivo_data_set_as_int8(h, -1); }, "0xffffffffffffffff"},
      {"u32 to ptr", ptr, [](H h) { return kivo_data_set_as_uint32(h, 0xFFFFFFFFu); },
       "0xffffffff"},
      {"i64 to ptr", ptr, [](H h) { return kivo_data_set_as_int64(h, 0x180000000ll); },
       "0xffffffff80000000"},
      {"u64 to ptr", ptr, [](H h) { return kivo_data_set_as_uint64(h, 0x100001234ull); }, "0x1234"},
      {"double 3.9 to ptr", ptr, [](H h) { return kivo_data_set_as_double(h, 3.9); }, "0x3"},
      {"double -3.9 to ptr", ptr, [](H h) { return kivo_data_set_as_double(h, -3.9); },
       "0xfffffffffffffffd"},
      {"bool to string", str, [](H h) { return kivo_data_set_as_boolean(h, true); }, "true"},
      {"u8 to string", str, [](H h) { return kivo_data_set_as_uint8(h, 255); }, "255"},
      {"i16 to string", str, [](H h) { return kivo_data_set_as_int16(h, -300); }, "-300"},
      {"u64 to string", str, [](H h) { return kivo_data_set_as_uint64(h, UINT64_MAX); },
       "18446744073709551615"},
      {"i64 to string", str, [](H h) { return kivo_data_set_as_int64(h, INT64_MIN); },
       "-9223372036854775808"},
      {"double to string", str, [](H h) { return kivo_data_set_as_double(h, 1.5); }, "1.500000"},
      {"i32 to nil", [] { return kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr); },
       [](H h) { return kivo_data_set_as_int32(h, 1); }, "FAIL"},
      {"i32 to time", [] { return make_time(5, 6); },
       [](H h) { return kivo_data_set_as_int32(h, 1); }, "FAIL"},
      // text parsed into the value's own type
      {"\"0x1F\" to u8", u8, [](H h) { return kivo_data_set_as_string(h, "0x1F"); }, "31"},
      {"\"010\" to u8", u8, [](H h) { return kivo_data_set_as_string(h, "010"); }, "8"},
      {"\"12abc\" to u8", u8, [](H h) { return kivo_data_set_as_string(h, "12abc"); }, "12"},
      {"\"abc\" to u8", u8, [](H h) { return kivo_data_set_as_string(h, "abc"); }, "FAIL"},
      {"\"70000\" to i16", [] { return make(KIVO_DATA_TYPE_INT16, (int16_t)0); },
       [](H h) { return kivo_data_set_as_string(h, "70000"); }, "4464"},
      {"\"TRUE\" to bool", boolean, [](H h) { return kivo_data_set_as_string(h, "TRUE"); }, "true"},
      {"\"False\" to bool", [] { return make(KIVO_DATA_TYPE_BOOLEAN, (uint8_t)1); },
       [](H h) { return kivo_data_set_as_string(h, "False"); }, "false"},
      {"\"1\" to bool", boolean, [](H h) { return kivo_data_set_as_string(h, "1"); }, "FAIL"},
      {"u64 max text", u64, [](H h) { return kivo_data_set_as_string(h, "18446744073709551615"); },
       "18446744073709551615"},
      {"2^63 text", u64, [](H h) { return kivo_data_set_as_string(h, "9223372036854775808"); },
       "9223372036854775808"},
      {"i64 min text", [] { return make(KIVO_DATA_TYPE_INT64, (int64_t)0); },
       [](H h) { return kivo_data_set_as_string(h, "-9223372036854775808"); },
       "-9223372036854775808"},
      {"float text", [] { return make(KIVO_DATA_TYPE_FLOAT, 0.0f); },
       [](H h) { return kivo_data_set_as_string(h, "1.5"); }, "1.500000"},
      {"double text", [] { return make(KIVO_DATA_TYPE_DOUBLE, 0.0); },
       [](H h) { return kivo_data_set_as_string(h, "-2.25x"); }, "-2.250000"},
      {"pointer text", ptr, [](H h) { return kivo_data_set_as_string(h, "0x1234"); }, "0x1234"},
      {"string text", str, [](H h) { return kivo_data_set_as_string(h, "hello"); }, "hello"},
      {"text to nil", [] { return kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr); },
       [](H h) { return kivo_data_set_as_string(h, "1"); }, "FAIL"},
      {"text to time", [] { return make_time(5, 6); },
       [](H h) { return kivo_data_set_as_string(h, "1"); }, "FAIL"},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    Value v(c.make());
    ASSERT_NE(v.h, nullptr);
    uint8_t type = kivo_data_get_type(v.h);
    // Taken before the write, since a refused write must leave this same text behind.
    std::string before = text_of(v.h);
    bool ok = c.write(v.h);
    EXPECT_EQ(kivo_data_get_type(v.h), type) << "a write never changes the type";
    // "FAIL" stands for a refused write, not for the text to expect: the setter returns false and
    // the value still reads as before, such as "5,6" for the time.
    if (strcmp(c.expect, "FAIL") == 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(text_of(v.h), before);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(text_of(v.h), c.expect);
    }
  }

  Value s(make_str("x"));
  // The setters must update the byte count along with the text. "hello" needs 5 + 1 = 6 bytes, and
  // 1.5 is stored as "1.500000", which needs 8 + 1 = 9. Both are longer than the "x" the value
  // began with.
  ASSERT_TRUE(kivo_data_set_as_string(s.h, "hello"));
  EXPECT_EQ(kivo_data_get_str_len(s.h), 6u);
  ASSERT_TRUE(kivo_data_set_as_double(s.h, 1.5));
  EXPECT_EQ(kivo_data_get_str_len(s.h), 9u);

  std::string log = debug_log([&] {
    EXPECT_FALSE(kivo_data_set_as_int32(nullptr, 1));
    EXPECT_FALSE(kivo_data_set_as_string(s.h, nullptr));
  });
  EXPECT_NE(log.find("RVON(data,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(buf,false) failed"), std::string::npos) << log;
}

TEST_F(DataTest, TextReadsFollowTheCapacity) {
  Value v(make(KIVO_DATA_TYPE_INT32, -5));
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  // The exact fit: "-5" takes two characters and the terminator.
  int len = 3;
  ASSERT_TRUE(kivo_data_get_as_string(v.h, buf, &len));
  EXPECT_STREQ(buf, "-5");
  EXPECT_EQ(len, 3);

  memset(buf, 'x', sizeof(buf));
  // One byte too few. The call must fail before writing anything, so the buffer keeps its filler
  // and len keeps the capacity; there is no shortened text.
  len = 2;
  EXPECT_FALSE(kivo_data_get_as_string(v.h, buf, &len));
  EXPECT_EQ(len, 2);
  EXPECT_EQ(buf[0], 'x');

  // The rest of the capacity is zero-filled.
  memset(buf, 'x', sizeof(buf));
  len = sizeof(buf);
  ASSERT_TRUE(kivo_data_get_as_string(v.h, buf, &len));
  // Starts at 2, the position of the terminator after "-5", and runs to the end of the capacity.
  // The buffer was filled with 'x', so a zero here was written by the read.
  for (size_t i = 2; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], 0) << i;

  Value nil(kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr));
  EXPECT_EQ(text_of(nil.h), "nil");
  Value t(make_time(10, 500));
  EXPECT_EQ(text_of(t.h), "10,500");
  // Any nonzero byte counts as true in the text form, although the raw byte stays 2.
  Value b(make(KIVO_DATA_TYPE_BOOLEAN, (uint8_t)2));
  EXPECT_EQ(text_of(b.h), "true");
  Value f(make(KIVO_DATA_TYPE_FLOAT, 0.5f));
  EXPECT_EQ(text_of(f.h), "0.500000");
  Value u(make(KIVO_DATA_TYPE_UINT64, UINT64_MAX));
  EXPECT_EQ(text_of(u.h), "18446744073709551615");

  // Longer than any fixed work area: copied whole, length agrees.
  std::string long_text(5000, 'q');
  Value s(make_str(long_text.c_str()));
  // Larger than the text on purpose: len must come back as 5001, the 5000 characters and the
  // terminator, and not as the capacity of 6000.
  std::vector<char> out(6000, 'x');
  len = static_cast<int>(out.size());
  ASSERT_TRUE(kivo_data_get_as_string(s.h, out.data(), &len));
  EXPECT_EQ(len, 5001);
  EXPECT_EQ(std::string(out.data()), long_text);

  // A huge double's "%f" text is complete and its length agrees.
  Value d(make(KIVO_DATA_TYPE_DOUBLE, 1e300));
  std::vector<char> big(1000);
  len = static_cast<int>(big.size());
  ASSERT_TRUE(kivo_data_get_as_string(d.h, big.data(), &len));
  EXPECT_EQ(static_cast<size_t>(len), strlen(big.data()) + 1);
  // len counts the terminator, so the text has len - 1 characters and starting at len - 8 leaves
  // the last seven. For 1e300 that is 301 digits and ".000000", so len is 309 and the tail starts
  // at 301.
  EXPECT_EQ(std::string(big.data()).substr(len - 8), ".000000");

  // Counted bytes without a terminator still read as bounded text.
  uint32_t three = 3;
  // Only the first three bytes belong to the value, so "def" must not appear in the text.
  Value raw(kivo_data_alloc(KIVO_DATA_TYPE_STRING, "abcdef", &three));
  EXPECT_EQ(text_of(raw.h), "abc");

  std::string log = debug_log([&] {
    // Takes the record away and clears the pointer so that closing t does not free it again. The
    // text read then fails, although a nil value and a null pointer are different things: nil
    // still has the text "nil".
    kivo_mem_free(t->value.t);
    t->value.t = nullptr;
    EXPECT_EQ(text_of(t.h), "FAIL");
    EXPECT_FALSE(kivo_data_get_as_string(nullptr, buf, &len));
    EXPECT_FALSE(kivo_data_get_as_string(v.h, nullptr, &len));
    EXPECT_FALSE(kivo_data_get_as_string(v.h, buf, nullptr));
  });
  EXPECT_NE(log.find("RVON(data->value.t,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(data,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(buf,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(len,false) failed"), std::string::npos) << log;
}

TEST_F(DataTest, ChainsAppendRemoveAndCount) {
  // a, b and c are plain handles because they become one chain, and closing a at the end frees
  // them all. Wrapping b or c in a Value would close them twice. d is wrapped because each attempt
  // to join it is refused.
  kivo_handle_t a = make(KIVO_DATA_TYPE_UINT8, (uint8_t)1);
  kivo_handle_t b = make(KIVO_DATA_TYPE_UINT8, (uint8_t)2);
  kivo_handle_t c = make(KIVO_DATA_TYPE_UINT8, (uint8_t)3);
  Value d(make(KIVO_DATA_TYPE_UINT8, (uint8_t)4));
  ASSERT_TRUE(kivo_data_add_tail(a, b));
  ASSERT_TRUE(kivo_data_add_tail(a, c));
  auto *ra = static_cast<kivo_data_t *>(a);
  auto *rb = static_cast<kivo_data_t *>(b);
  EXPECT_EQ(kivo_data_count(a), 3u);
  // Counting starts at the value given, so from b it covers b and c.
  EXPECT_EQ(kivo_data_count(b), 2u);  // walks from a child
  EXPECT_EQ(ra->role, (uint32_t)KIVO_DATA_ROLE_HEAD);
  EXPECT_EQ(rb->role, (uint32_t)KIVO_DATA_ROLE_CHILD);
  // The head's tail must follow each append, since it marks where the next value is linked.
  EXPECT_EQ(ra->tail, c);
  EXPECT_EQ(kivo_data_get_at(a, 0), a);
  // A negative index is treated as 0 and gives the value itself, while an index past the end gives
  // null.
  EXPECT_EQ(kivo_data_get_at(a, -1), a);
  EXPECT_EQ(kivo_data_get_at(a, 2), c);
  EXPECT_EQ(kivo_data_get_at(a, 3), nullptr);
  EXPECT_EQ(kivo_data_get_next(a), b);
  EXPECT_EQ(kivo_data_get_next(nullptr), nullptr);

  // Each call breaks one rule of the chain: a child cannot act as head, null is refused on both
  // sides, a value already in a chain cannot join another, and a value cannot be added to itself.
  std::string log = debug_log([&] {
    EXPECT_FALSE(kivo_data_add_tail(b, d.h));
    EXPECT_FALSE(kivo_data_add_tail(nullptr, d.h));
    EXPECT_FALSE(kivo_data_add_tail(a, nullptr));
    EXPECT_FALSE(kivo_data_add_tail(d.h, b));      // b belongs to a's chain
    EXPECT_FALSE(kivo_data_add_tail(a, a));        // would make a ring
    EXPECT_EQ(kivo_data_remove_head(b), nullptr);  // a child's head stays whole
    EXPECT_EQ(kivo_data_remove_head(nullptr), nullptr);
    EXPECT_EQ(kivo_data_count(nullptr), 0u);
  });
  EXPECT_NE(log.find("RVOF(head_data->role != KIVO_DATA_ROLE_CHILD,false) failed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("RVON(data_handle,false) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(tail_data_handle,false) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(old_head,NULL) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(data,0) failed"), std::string::npos);
  // The refusals must come before any link is changed, so the chain still has three values and its
  // old tail.
  EXPECT_EQ(kivo_data_count(a), 3u);
  EXPECT_EQ(ra->tail, c);

  // Detaches a and returns the rest of the chain, not the value removed. b takes over as head with
  // a count of 2 and the tail c, and a returns to the state of a lone value. Until they are joined
  // again, a and b are two chains that each need closing.
  kivo_handle_t head = kivo_data_remove_head(a);
  EXPECT_EQ(head, b);
  EXPECT_EQ(kivo_data_count(b), 2u);
  EXPECT_EQ(rb->role, (uint32_t)KIVO_DATA_ROLE_HEAD);
  EXPECT_EQ(rb->tail, c);
  EXPECT_EQ(ra->next, nullptr);
  EXPECT_EQ(ra->tail, a);
  EXPECT_EQ(ra->count, 1u);
  EXPECT_EQ(ra->role, (uint32_t)KIVO_DATA_ROLE_NONE);

  // A chain is appended whole; its values become children.
  ASSERT_TRUE(kivo_data_add_tail(a, b));
  EXPECT_EQ(kivo_data_count(a), 3u);
  EXPECT_EQ(ra->tail, c);
  EXPECT_EQ(rb->count, 1u);
  EXPECT_EQ(rb->tail, b);

  // Removing the head of a lone head gives null and leaves it on its own.
  Value e(make(KIVO_DATA_TYPE_UINT8, (uint8_t)5));
  EXPECT_EQ(kivo_data_remove_head(e.h), nullptr);
  EXPECT_EQ(e->role, (uint32_t)KIVO_DATA_ROLE_NONE);

  // Closing the head frees all three (the leak checker sees the rest).
  kivo_close_handle(a);
}

TEST_F(DataTest, CopyAndCloneAreDeep) {
  Value i(make(KIVO_DATA_TYPE_INT32, 7));
  Value u(make(KIVO_DATA_TYPE_UINT32, 8u));
  std::string log = debug_log([&] {
    // The destination comes first. Types must match, and even INT32 and UINT32, which have the
    // same size, do not mix: a copy does not convert.
    EXPECT_FALSE(kivo_data_copy(u.h, i.h));
    EXPECT_FALSE(kivo_data_copy(u.h, nullptr));
    EXPECT_FALSE(kivo_data_copy(nullptr, i.h));
  });
  EXPECT_NE(log.find("RVOF(src->type == dst->type,false) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(src,false) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(dst,false) failed"), std::string::npos);

  // NIL is the exception to the matching rule: as a destination it takes on the type of the
  // source.
  Value n(kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr));
  ASSERT_TRUE(kivo_data_copy(n.h, i.h));
  EXPECT_EQ(kivo_data_get_type(n.h), KIVO_DATA_TYPE_INT32);
  EXPECT_EQ(text_of(n.h), "7");

  Value s1(make_str("first"));
  Value s2(make_str("second value"));
  ASSERT_TRUE(kivo_data_copy(s1.h, s2.h));
  // Each value must have its own block, or closing both would free the same memory twice.
  EXPECT_NE(kivo_data_get_str_buffer(s1.h), kivo_data_get_str_buffer(s2.h));
  EXPECT_EQ(text_of(s1.h), "second value");
  EXPECT_EQ(kivo_data_get_str_len(s1.h), 13u);
  // Copying a value to itself has to keep the text. Releasing the old block before reading the
  // source would destroy it here.
  ASSERT_TRUE(kivo_data_copy(s1.h, s1.h));
  EXPECT_EQ(text_of(s1.h), "second value");

  Value t1(make_time(1, 2));
  Value t2(kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr));
  ASSERT_TRUE(kivo_data_copy(t2.h, t1.h));
  EXPECT_NE(t2->value.t, t1->value.t);
  EXPECT_EQ(text_of(t2.h), "1,2");
  // With its record gone, t1 has nothing to copy, so the copy fails although both values are of
  // type TIME.
  kivo_mem_free(t1->value.t);
  t1->value.t = nullptr;
  EXPECT_FALSE(kivo_data_copy(t2.h, t1.h));

  // Clone: the whole chain from the given value, deep, source untouched.
  kivo_handle_t chain = make_str("abc");
  // The new value is handed straight to the chain, which owns it from then on. Three types are
  // used so that the clone has to duplicate a string block, a time record and a plain number.
  ASSERT_TRUE(kivo_data_add_tail(chain, make_time(9, 8)));
  ASSERT_TRUE(kivo_data_add_tail(chain, make(KIVO_DATA_TYPE_INT64, INT64_MIN)));
  // From here the chain is closed through src; the plain handle chain must not be closed as well.
  Value src(chain);
  Value copy(kivo_data_clone(src.h));
  ASSERT_NE(copy.h, nullptr);
  EXPECT_EQ(kivo_data_count(copy.h), 3u);
  EXPECT_EQ(copy->role, (uint32_t)KIVO_DATA_ROLE_HEAD);
  // The clone's tail must point into its own chain. A tail copied from the source would lead later
  // appends into the wrong one.
  EXPECT_EQ(copy->tail, kivo_data_get_at(copy.h, 2));
  EXPECT_NE(kivo_data_get_str_buffer(copy.h), kivo_data_get_str_buffer(src.h));
  // Changes the source after cloning. The copy still reading "abc" shows that they share no text.
  ASSERT_TRUE(kivo_data_set_as_string(src.h, "changed"));
  EXPECT_EQ(text_of(copy.h), "abc");
  EXPECT_EQ(text_of(kivo_data_get_at(copy.h, 1)), "9,8");
  EXPECT_EQ(text_of(kivo_data_get_at(copy.h, 2)), "-9223372036854775808");

  // Cloning from the middle takes that value and those after it, here the time and the INT64, and
  // leaves out the string in front.
  Value tail_copy(kivo_data_clone(kivo_data_get_at(src.h, 1)));
  EXPECT_EQ(kivo_data_count(tail_copy.h), 2u);
  Value one(kivo_data_clone(i.h));
  EXPECT_EQ(one->role, (uint32_t)KIVO_DATA_ROLE_NONE);
  // Takes one value out of a chain of three. The links and the head role must not come along, or
  // the copy would claim values it does not have. Its text is "changed" because src was rewritten
  // above.
  Value head_only(kivo_data_clone_head(src.h));
  EXPECT_EQ(head_only->next, nullptr);
  EXPECT_EQ(head_only->count, 1u);
  EXPECT_EQ(head_only->role, (uint32_t)KIVO_DATA_ROLE_NONE);
  EXPECT_EQ(text_of(head_only.h), "changed");
  EXPECT_EQ(kivo_data_clone(nullptr), nullptr);
  EXPECT_EQ(kivo_data_clone_head(nullptr), nullptr);
}

// Every allocation of each operation fails in turn: the operation reports
// failure, the source keeps its value and nothing leaks (under ASan).
TEST_F(DataTest, AllocationFailuresLeaveEverythingIntact) {
  kivo_handle_t chain = make_str("payload");
  ASSERT_TRUE(kivo_data_add_tail(chain, make_time(3, 4)));
  ASSERT_TRUE(kivo_data_add_tail(chain, make(KIVO_DATA_TYPE_DOUBLE, 2.5)));
  ASSERT_TRUE(kivo_data_add_tail(chain, make_str("tail")));
  Value src(chain);
  // Joins the text of each value in the chain, so one comparison shows both a changed value and a
  // lost or added link.
  auto snapshot = [&] {
    std::string all;
    for (kivo_handle_t v = src.h; v; v = kivo_data_get_next(v)) all += text_of(v) + "|";
    return all;
  };
  const std::string before = snapshot();

  int failures = 0;
  // Raises the position of the failing allocation by one until the clone no longer reaches it. The
  // chain needs seven allocations, so n from 1 to 7 fails and n = 8 succeeds and ends the loop.
  // The loop has no other limit and depends on a clone that succeeds at last.
  for (long n = 1;; ++n) {
    kivo_testing_fail_alloc_nth(n);
    kivo_handle_t copy = kivo_data_clone(src.h);
    // Disarmed before the checks, so that a failure not used up by the clone cannot hit the reads
    // in snapshot.
    kivo_testing_fail_alloc_nth(0);
    EXPECT_EQ(snapshot(), before);
    // A non-null result means that all allocations succeeded. A clone that fails partway must
    // return null and not a shorter chain.
    if (copy != nullptr) {
      kivo_close_handle(copy);
      break;
    }
    ++failures;
  }
  EXPECT_EQ(failures, 7);  // 4 records, 2 string blocks, 1 time record

  // String setters keep the old block when the new one cannot be made.
  using Setter = std::function<bool(kivo_handle_t)>;
  const Setter setters[] = {
      [](kivo_handle_t h) { return kivo_data_set_as_string(h, "replacement"); },
      [](kivo_handle_t h) { return kivo_data_set_as_int32(h, 12345); },
      [](kivo_handle_t h) { return kivo_data_set_as_double(h, 0.25); },
      [](kivo_handle_t h) {
        // The raw setter counts the terminator too: "new" is 3 + 1 bytes.
        uint32_t len = 4;
        return kivo_data_set_value(h, "new", &len);
      },
      [](kivo_handle_t h) {
        Value other(make_str("other"));
        kivo_testing_fail_alloc_nth(1);
        return kivo_data_copy(h, other.h);
      },
  };
  for (const Setter &set : setters) {
    Value s(make_str("original"));
    // Kept to compare the address later, not just the text. An equal address shows that the old
    // block was left in place and not freed and rebuilt, so a setter must get its new block before
    // it gives up the old one.
    char *block = kivo_data_get_str_buffer(s.h);
    kivo_testing_fail_alloc_nth(1);
    EXPECT_FALSE(set(s.h));
    kivo_testing_fail_alloc_nth(0);
    EXPECT_EQ(kivo_data_get_str_buffer(s.h), block);
    EXPECT_EQ(text_of(s.h), "original");
    // "original" is 8 characters and a terminator. The count must not be updated ahead of the
    // allocation, or it would no longer describe the block that was kept.
    EXPECT_EQ(kivo_data_get_str_len(s.h), 9u);
  }

  // The first allocation of a clone is the record, so nothing has been built yet. The second case
  // below is the harder one, where a record already made has to be released again.
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_data_clone_head(src.h), nullptr);
  kivo_testing_fail_alloc_nth(2);  // the record succeeds, its block fails
  EXPECT_EQ(kivo_data_clone_head(src.h), nullptr);
  kivo_testing_fail_alloc_nth(0);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DataTest, ModuleInitAndCloseHandle) {
  // Debug level is needed here because the test looks for the names of both functions in the log.
  std::string log = debug_log([] {
    EXPECT_TRUE(kivo_data_init());
    kivo_data_uninit();
  });
  EXPECT_NE(log.find("kivo_data_init"), std::string::npos) << log;
  EXPECT_NE(log.find("kivo_data_uninit"), std::string::npos) << log;
  // Both release functions have to accept null. The Value destructor depends on this for the
  // handle.
  kivo_close_handle(nullptr);
  kivo_data_free(nullptr);
}

}  // namespace
