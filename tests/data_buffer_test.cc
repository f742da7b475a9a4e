// Typed data buffer format: golden bytes, room checks and a reader that
// refuses malformed input from other processes.
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kivo_data.h"
#include "kivo_mem.h"
#include "kivo_testing.h"
#include "data_test_values.h"

namespace {

using kivo_test::captured_log;
using kivo_test::make;
using kivo_test::make_str;

// Turns spaced hex text into bytes: spaces are dropped first, then the digits are taken in pairs,
// so "04 12" gives 0x04, 0x12. An odd digit at the end is left out, and std::stoul throws on a
// pair that does not start with a hex digit.
std::vector<uint8_t> unhex(const std::string &hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The inverse of unhex, in the spelling the golden texts use: lower case, one space between bytes
// and none at the end. Results can therefore be compared as plain strings.
std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Decodes hex text; `*used` as the reader leaves it.
kivo_handle_t decode(const char *bytes, uint32_t *used) {
  // The wire bytes die on return, so a test that reads strings from the result also relies on the
  // reader having copied them.
  std::vector<uint8_t> wire = unhex(bytes);
  return kivo_data_alloc_from_buf(wire.data(), wire.size(), used);
}

// Links the values behind values[0] and returns that head; the list must not be empty. Callers
// close just the head, which releases the whole chain.
kivo_handle_t chain_of(std::vector<kivo_handle_t> values) {
  for (size_t i = 1; i < values.size(); ++i) EXPECT_TRUE(kivo_data_add_tail(values[0], values[i]));
  return values[0];
}

// Writes into a block of exactly `room` bytes, so a write past the stated room is one past the
// allocation, where a sanitizer can see it. A result of 0 or less becomes "FAIL", which no hex
// text can equal.
std::string encode(kivo_handle_t h, uint32_t room = 256) {
  std::vector<uint8_t> buf(room);
  int n = kivo_data_write_to_buf(h, buf.data(), room);
  return n > 0 ? hex(buf.data(), n) : "FAIL";
}

class DataBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override {
    // Disarms an allocation failure that a test left pending when it returned early on an ASSERT,
    // before the library shuts down.
    kivo_testing_fail_alloc_nth(0);
    kivo_uninit();
  }
};

TEST_F(DataBufferTest, GoldenBytesRoundTrip) {
  // The third field is set to all ones so that it would show if it were written. The golden bytes
  // end after the fraction, 500 = 00 00 01 f4.
  kivo_data_time_t t = {0x0102030405060708ull, 500, 0xFFFFFFFF};
  struct Golden {
    const char *name;
    // A factory rather than a handle, so a value exists just while its own case runs and is closed
    // there.
    std::function<kivo_handle_t()> make;
    const char *bytes;
  } cases[] = {
      {"example chain",
       [] {
         return chain_of({make(KIVO_DATA_TYPE_UINT16, (uint16_t)0x1234), make_str("ab"),
                          kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr)});
       },
       "04 12 34 0f 00 00 00 03 61 62 00 01"},
      {"nil", [] { return kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr); }, "01"},
      {"bool", [] { return make(KIVO_DATA_TYPE_BOOLEAN, (uint8_t)1); }, "02 01"},
      {"u8", [] { return make(KIVO_DATA_TYPE_UINT8, (uint8_t)0xAB); }, "03 ab"},
      {"u32", [] { return make(KIVO_DATA_TYPE_UINT32, 0xDEADBEEFu); }, "05 de ad be ef"},
      {"u64", [] { return make(KIVO_DATA_TYPE_UINT64, 0x0102030405060708ull); },
       "06 01 02 03 04 05 06 07 08"},
      {"i8", [] { return make(KIVO_DATA_TYPE_INT8, (int8_t)-1); }, "07 ff"},
      {"i16", [] { return make(KIVO_DATA_TYPE_INT16, (int16_t)-2); }, "08 ff fe"},
      {"i32", [] { return make(KIVO_DATA_TYPE_INT32, -2); }, "09 ff ff ff fe"},
      {"i64", [] { return make(KIVO_DATA_TYPE_INT64, INT64_MIN); }, "0a 80 00 00 00 00 00 00 00"},
      {"float", [] { return make(KIVO_DATA_TYPE_FLOAT, 1.0f); }, "0b 3f 80 00 00"},
      {"double", [] { return make(KIVO_DATA_TYPE_DOUBLE, 1.0); }, "0c 3f f0 00 00 00 00 00 00"},
      {"pointer", [] { return make(KIVO_DATA_TYPE_POINTER, (void *)0x12345678ull); },
       "0d 12 34 56 78"},
      {"time", [&] { return kivo_data_alloc(KIVO_DATA_TYPE_TIME, &t, nullptr); },
       "0e 01 02 03 04 05 06 07 08 00 00 01 f4"},
      {"string", [] { return make_str("ab"); }, "0f 00 00 00 03 61 62 00"},
  };
  for (const Golden &g : cases) {
    SCOPED_TRACE(g.name);
    kivo_handle_t v = g.make();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(encode(v), g.bytes);
    uint32_t used = 0;
    kivo_handle_t back = decode(g.bytes, &used);
    ASSERT_NE(back, nullptr);
    // The reader must account for the complete input, the tag bytes included.
    EXPECT_EQ(used, unhex(g.bytes).size());
    EXPECT_EQ(kivo_data_count(back), kivo_data_count(v));
    for (kivo_handle_t a = v, b = back; a; a = kivo_data_get_next(a), b = kivo_data_get_next(b))
      EXPECT_EQ(kivo_data_get_type(a), kivo_data_get_type(b));
    // The loop above compares types alone; encoding the decoded chain again is what compares the
    // contents.
    EXPECT_EQ(encode(back), g.bytes);
    kivo_close_handle(v);
    kivo_close_handle(back);
  }
}

TEST_F(DataBufferTest, ReadBackKeepsWhatTravels) {
  // A pointer keeps its low 32 bits; a time keeps seconds and fraction.
  kivo_handle_t p = make(KIVO_DATA_TYPE_POINTER, (void *)0xABCD000012345678ull);
  kivo_data_time_t t = {77, 88, 0xFFFFFFFF};
  kivo_handle_t chain = chain_of(
      {p, kivo_data_alloc(KIVO_DATA_TYPE_TIME, &t, nullptr), make(KIVO_DATA_TYPE_DOUBLE, -0.0)});
  uint8_t buf[64];
  int n = kivo_data_write_to_buf(chain, buf, sizeof(buf));
  // One tag byte plus the payload for each value: 1 + 4 for the pointer, 1 + 8 + 4 for the time
  // and 1 + 8 for the double.
  ASSERT_EQ(n, 5 + 13 + 9);
  kivo_handle_t back = kivo_data_alloc_from_buf(buf, n, nullptr);
  ASSERT_NE(back, nullptr);
  void *addr = nullptr;
  ASSERT_TRUE(kivo_data_get_value(back, &addr, nullptr));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(addr), 0x12345678ull);
  kivo_data_time_t t2;
  ASSERT_TRUE(kivo_data_get_value(kivo_data_get_at(back, 1), &t2, nullptr));
  EXPECT_EQ(t2.seconds, 77u);
  EXPECT_EQ(t2.fraction, 88u);
  // The value went in as 0xFFFFFFFF but has no place in the wire format, so the reader supplies
  // zero.
  EXPECT_EQ(t2.reserved, 0u);
  double d = 1;
  ASSERT_TRUE(kivo_data_get_as_double(kivo_data_get_at(back, 2), &d));
  // -0.0 compares equal to 0.0, so the sign bit has to be tested itself; d starts at 1 so that an
  // untouched result fails here.
  EXPECT_TRUE(signbit(d));
  kivo_close_handle(back);

  // Writing from the second value writes it and the ones after it.
  EXPECT_EQ(encode(kivo_data_get_at(chain, 1)),
            "0e 00 00 00 00 00 00 00 4d 00 00 00 58 0c 80 00 "
            "00 00 00 00 00 00");
  kivo_close_handle(chain);
}

TEST_F(DataBufferTest, WriterNeedsRoomForEveryValue) {
  kivo_handle_t u = make(KIVO_DATA_TYPE_UINT32, 42u);
  uint8_t buf[32];
  std::string log = captured_log(KIVO_LOG_LEVEL_DEBUG, [&] {
    // A 32-bit value takes five bytes, the tag and four of payload, so room for four is one short.
    // The exact fit of five is tried further down.
    EXPECT_EQ(kivo_data_write_to_buf(u, buf, 4), 0);
    EXPECT_EQ(kivo_data_write_to_buf(nullptr, buf, 4), 0);
    EXPECT_EQ(kivo_data_write_to_buf(u, nullptr, 4), 0);
    EXPECT_EQ(kivo_data_write_to_buf(u, buf, 0), 0);
  });
  EXPECT_NE(log.find("RVOF(len > 0,0) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(data_handle,0) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVON(buf,0) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVOF(buf_len > 0,0) failed"), std::string::npos) << log;
  EXPECT_EQ(kivo_data_write_to_buf(u, buf, 5), 5);
  kivo_close_handle(u);

  // Strings and times are checked for the length field and then the rest.
  kivo_handle_t s = make_str("ab");
  // "ab" is stored with its terminator, so it takes 1 + 4 + 3 = 8 bytes. Room for 4 cannot hold
  // the tag and length; room for 7 holds those five but leaves two bytes for three of text.
  EXPECT_EQ(encode(s, 4), "FAIL");
  EXPECT_EQ(encode(s, 7), "FAIL");
  EXPECT_EQ(encode(s, 8), "0f 00 00 00 03 61 62 00");
  kivo_close_handle(s);
  kivo_data_time_t t = {1, 2, 0};
  kivo_handle_t tv = kivo_data_alloc(KIVO_DATA_TYPE_TIME, &t, nullptr);
  EXPECT_EQ(encode(tv, 12), "FAIL");
  EXPECT_EQ(kivo_data_write_to_buf(tv, buf, 13), 13);
  // A time without its record is not sent.
  kivo_mem_free(static_cast<kivo_data_t *>(tv)->value.t);
  // The pointer is cleared because the record was just freed by hand; otherwise closing the handle
  // would free it a second time.
  static_cast<kivo_data_t *>(tv)->value.t = nullptr;
  EXPECT_EQ(encode(tv), "FAIL");
  kivo_close_handle(tv);

  // A chain whose second value does not fit fails as a whole.
  kivo_handle_t two = chain_of({make(KIVO_DATA_TYPE_UINT8, (uint8_t)1), make_str("long text")});
  // The first value takes 2 bytes and the string's tag and length 5 more, so 8 bytes run out
  // inside the text. The result is a failure, not the 2 bytes that did fit.
  EXPECT_EQ(encode(two, 8), "FAIL");
  kivo_close_handle(two);

  // Invalid type codes are never written.
  kivo_handle_t bad = make(KIVO_DATA_TYPE_UINT8, (uint8_t)1);
  // Zero is what the reader takes as the end of a chain, and 16 is one past the string tag 0x0f,
  // so the two probes sit just outside both ends of the valid range.
  static_cast<kivo_data_t *>(bad)->type = 0;
  EXPECT_EQ(encode(bad), "FAIL");
  static_cast<kivo_data_t *>(bad)->type = 16;
  EXPECT_EQ(encode(bad), "FAIL");
  // The real type goes back before the close, so the record is released as the value it was
  // created as.
  static_cast<kivo_data_t *>(bad)->type = KIVO_DATA_TYPE_UINT8;
  kivo_close_handle(bad);
}

TEST_F(DataBufferTest, WriterRefusesATotalItsResultCannotHold) {
  // The claimed block is never read: the size check comes first.
  kivo_handle_t s = make_str("x");
  auto *rec = static_cast<kivo_data_t *>(s);
  char *real = rec->value.str.buf;
  // The total would be 1 + 4 + 2147483647 = 2147483652. That fits the claimed room of UINT32_MAX,
  // so a room check alone would let it through, but it does not fit the int that the writer
  // returns. The actual buffer has 8 bytes, so the refusal has to come before any copying.
  rec->value.str.len = INT_MAX;
  uint8_t buf[8] = {};
  EXPECT_EQ(kivo_data_write_to_buf(s, buf, UINT32_MAX), 0);
  // Two is the true length of "x" with its terminator; it is restored before the handle is closed.
  rec->value.str.len = 2;
  rec->value.str.buf = real;
  kivo_close_handle(s);
}

TEST_F(DataBufferTest, ReaderRefusesMalformedInput) {
  // In the expected texts data_size is the field being read, while buf_len counts what is left
  // from the current value's tag, that tag and any field already read included. This is why "8 >
  // buf_len = 8" is a proper refusal: the tag uses one of the eight bytes. In the last case
  // buf_len is 2 because counting restarts at the second value. The length 0xfffffffc is printed
  // as a signed number, -4.
  struct Bad {
    const char *name;
    const char *bytes;
    const char *error;  // expected ERROR text, or ""
  } cases[] = {
      {"truncated u32", "05 00 00", "create_single_data_from_buffer: data_size = 4 > buf_len = 3"},
      {"unknown tag", "10", "create_single_data_from_buffer: unknown data type = 16"},
      {"unknown tag 0xff", "03 01 ff", "unknown data type = 255"},
      {"truncated u64", "06 00 00 00 00 00 00 00", "data_size = 8 > buf_len = 8"},
      {"time without fraction", "0e 00 00 00 00 00 00 00 01 00 00", "data_size = 4 > buf_len = 11"},
      {"time without seconds", "0e 00 00", "data_size = 8 > buf_len = 3"},
      {"string without length", "0f 00 00 00", "data_size = 4 > buf_len = 4"},
      {"string shorter than its length", "0f 00 00 00 05 61 62", "data_size = 5 > buf_len = 7"},
      // 1 + 4 + n would wrap to a small number in 32 bits.
      {"length near 2^32", "0f ff ff ff fc 61 62 63 64 65 66 67 68", "data_size = -4"},
      {"second value truncated", "03 01 04 00", "data_size = 2 > buf_len = 2"},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    // An arbitrary mark that no case could produce as a byte count, so any write to it shows.
    uint32_t used = 12345;
    kivo_handle_t h = nullptr;
    std::string log = captured_log(KIVO_LOG_LEVEL_ERROR, [&] { h = decode(c.bytes, &used); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(used, 12345u) << "used is not written on failure";
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    EXPECT_NE(log.find("kivo_data.cc"), std::string::npos) << log;
    kivo_close_handle(h);
  }

  std::string log = captured_log(KIVO_LOG_LEVEL_DEBUG, [] {
    uint8_t one = 1;
    EXPECT_EQ(kivo_data_alloc_from_buf(nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(kivo_data_alloc_from_buf(&one, 0, nullptr), nullptr);
  });
  EXPECT_NE(log.find("RVON(buf,KIVO_INVALID_HANDLE) failed"), std::string::npos) << log;
  EXPECT_NE(log.find("RVOF(buf_len > 0,KIVO_INVALID_HANDLE) failed"), std::string::npos) << log;
}

TEST_F(DataBufferTest, AStringOneByteShorterThanItsLengthIsRefused) {
  // The input ends one byte before the string's last byte; the byte after
  // the input is there in memory (a guard that would complete the string),
  // so a reader that looks one byte too far succeeds instead of refusing.
  for (uint32_t n : {1u, 2u, 3u, 16u, 255u}) {
    for (bool second : {false, true}) {
      SCOPED_TRACE("length " + std::to_string(n) + (second ? " after a value" : ""));
      std::vector<uint8_t> wire;
      // A complete one-byte value in front moves the string away from the start of the input. The
      // expected buf_len stays the same, since it is counted from the string's tag.
      if (second) wire = {0x03, 0x07};
      const uint8_t len[] = {0x0f, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      wire.insert(wire.end(), len, len + sizeof(len));
      wire.insert(wire.end(), n - 1, 'x');
      // Taken before the guard is added, so the reader is told of one byte less than the vector
      // holds.
      const uint32_t input = static_cast<uint32_t>(wire.size());
      wire.push_back('x');  // the guard
      uint32_t used = 12345;
      kivo_handle_t h = nullptr;
      std::string log = captured_log(
          KIVO_LOG_LEVEL_ERROR, [&] { h = kivo_data_alloc_from_buf(wire.data(), input, &used); });
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(used, 12345u);
      // From its tag on, the string has 5 + (n - 1) = 4 + n bytes. For n = 3 the log says
      // "data_size = 3 > buf_len = 7": five bytes of tag and length, then two of the three text
      // bytes.
      EXPECT_NE(
          log.find("data_size = " + std::to_string(n) + " > buf_len = " + std::to_string(4 + n)),
          std::string::npos)
          << log;
      kivo_close_handle(h);
    }
  }
}

TEST_F(DataBufferTest, ReaderStopsAtZeroOrTheEnd) {
  // Trailing bytes after a zero tag (the caller's terminator) are not counted.
  struct Case {
    const char *bytes;
    uint32_t used, count;
    const char *first;
  } cases[] = {{"05 00 00 00 2a 00 ff", 5, 1, "42"},
               {"04 12 34 0f 00 00 00 03 61 62 00 01 00 ff ff", 12, 3, "4660"}};
  uint32_t used = 0;
  kivo_handle_t h = nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes);
    h = decode(c.bytes, &used);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(kivo_data_count(h), c.count);
    char text[16];
    int len = sizeof(text);
    ASSERT_TRUE(kivo_data_get_as_string(h, text, &len));
    EXPECT_STREQ(text, c.first);
    kivo_close_handle(h);
  }

  used = 99;
  EXPECT_EQ(decode("00 05 00 00 00 2a", &used), nullptr);
  // An input that starts with the terminator also gives no handle, but it sets used to 0, whereas
  // malformed input leaves used alone. That is how a caller tells the two apart.
  EXPECT_EQ(used, 0u);

  // A counted string without a terminator is taken as it is, yet text reads
  // stop at its end.
  h = decode("0f 00 00 00 02 68 69 03 07", &used);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(used, 9u);
  EXPECT_EQ(kivo_data_get_str_len(h), 2u);
  // The reader puts a terminator behind the two counted bytes. It is not part of the length, which
  // stays 2, and it is not the next input byte, which is the tag 03.
  EXPECT_EQ(kivo_data_get_str_buffer(h)[2], 0);
  char text[16];
  int len = sizeof(text);
  ASSERT_TRUE(kivo_data_get_as_string(h, text, &len));
  EXPECT_STREQ(text, "hi");
  // The reported length includes the terminator of the text copied out, unlike the stored length
  // of 2.
  EXPECT_EQ(len, 3);
  // The added terminator is not sent: the length goes out as 2 again, so the bytes match the
  // input.
  EXPECT_EQ(encode(h), "0f 00 00 00 02 68 69 03 07");
  kivo_close_handle(h);

  // An empty counted string.
  h = decode("0f 00 00 00 00", &used);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kivo_data_get_str_len(h), 0u);
  EXPECT_EQ(encode(h), "0f 00 00 00 00");
  kivo_close_handle(h);
}

TEST_F(DataBufferTest, DecodingSurvivesEveryAllocationFailure) {
  std::vector<uint8_t> wire =
      unhex("04 12 34 0f 00 00 00 03 61 62 00 0e 00 00 00 00 00 00 00 01 00 00 00 02 01 00");
  int failures = 0;
  // Fails the first allocation, then the second, and so on, until a decode finishes before
  // reaching the one chosen to fail. That success is what ends the loop.
  for (long n = 1;; ++n) {
    uint32_t used = 777;
    kivo_handle_t h = nullptr;
    captured_log(KIVO_LOG_LEVEL_FATAL, [&] {
      kivo_testing_fail_alloc_nth(n);
      h = kivo_data_alloc_from_buf(wire.data(), wire.size(), &used);
      // In the round that succeeds, the chosen failure has not happened yet; left armed, it could
      // strike in the encode below.
      kivo_testing_fail_alloc_nth(0);
    });
    if (h != nullptr) {
      EXPECT_EQ(used, 25u);
      // The input is 26 bytes long, but the closing zero is neither counted by the reader nor
      // written by the writer, so 25 are compared.
      EXPECT_EQ(encode(h), hex(wire.data(), 25));
      kivo_close_handle(h);
      break;
    }
    // A failed allocation follows the same rule as malformed input: no handle, and used is not
    // touched.
    EXPECT_EQ(used, 777u);
    ++failures;
  }
  EXPECT_EQ(failures, 1);  // one block holds the records, the string and the time

  std::string log = captured_log(KIVO_LOG_LEVEL_DEBUG, [&] {
    kivo_testing_fail_alloc_nth(1);
    std::vector<uint8_t> s = unhex("0f 00 00 00 03 61 62 00");
    EXPECT_EQ(kivo_data_alloc_from_buf(s.data(), s.size(), nullptr), nullptr);
    kivo_testing_fail_alloc_nth(0);
  });
  EXPECT_NE(log.find("RVON(data,NULL) failed"), std::string::npos) << log;
}

TEST_F(DataBufferTest, DecodedValuesAreEachFreedOnTheirOwn) {
  // Values read from one buffer share an allocation, yet each is freed as a
  // value of its own, in any order and on any thread; their strings and
  // times may be replaced (the sanitizers see any wrong free).
  std::vector<uint8_t> wire = unhex(
      "0f 00 00 00 03 61 62 00 0e 00 00 00 00 00 00 00 05 00 00 00 06 03 07 0f 00 00 00 02 78 00");
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    kivo_handle_t head = kivo_data_alloc_from_buf(wire.data(), wire.size(), nullptr);
    ASSERT_NE(head, nullptr);
    ASSERT_EQ(kivo_data_count(head), 4u);
    // Replaces contents while the four values are still linked, so the later frees meet a mix of
    // decoded and newly set strings and times.
    EXPECT_TRUE(kivo_data_set_as_string(head, "a longer text than before"));
    kivo_data_time_t t = {9, 8, 0};
    EXPECT_TRUE(kivo_data_set_value(kivo_data_get_at(head, 1), &t, nullptr));
    // Splits the chain in two: head stays valid as a value of its own, and rest is the handle for
    // the other three. Both must be freed from here on.
    kivo_handle_t rest = kivo_data_remove_head(head);
    ASSERT_NE(rest, nullptr);
    // Copied before anything is freed, so it can show afterwards what rest contained.
    kivo_handle_t clone = kivo_data_clone(rest);
    if (order == 0) {
      kivo_data_free(head);
      kivo_data_free(rest);
    } else if (order == 1) {
      kivo_data_free(rest);
      // The head must still be readable after its former neighbours are gone: 25 characters and
      // the terminator.
      EXPECT_EQ(kivo_data_get_str_len(head), 26u);
      kivo_close_handle(head);
    } else {
      // Here the two halves are released at the same time from two threads, so the bookkeeping for
      // their shared allocation has to cope with that.
      std::thread other([rest] { kivo_data_free(rest); });
      kivo_data_free(head);
      // Must come before the block ends: destroying a std::thread that has not been joined
      // terminates the program.
      other.join();
    }
    // The clone outlives both halves and carries the replaced time, 9 and 8, not the 5 and 6 from
    // the wire.
    EXPECT_EQ(encode(clone), "0e 00 00 00 00 00 00 00 09 00 00 00 08 03 07 0f 00 00 00 02 78 00");
    kivo_close_handle(clone);
  }
}

}  // namespace
