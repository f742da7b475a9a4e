// Strings: wrappers, comparisons, owned results, in-place edits, number
// formatting, hex, XML and JSON, with the bad inputs each one must survive.
#include <locale.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_str.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace {

// Captures the DEBUG lines that the checks write while `fn` runs.
template <typename Fn>
std::string debug_output(Fn fn) {
  // The level is a process-wide setting, so the old value is kept here and put back once the
  // capture has finished; otherwise later tests would run at DEBUG.
  int saved = kivo_log_level;
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  kivo_test::CaptureStdout out;
  fn();
  std::string text = out.finish();
  kivo_log_level_set(saved);
  return text;
}

// An owned result as a std::string, freed; "<null>" for null.
std::string take(char *s) {
  // The marker lets table-driven tests compare a failed call and a text result with one EXPECT_EQ,
  // and it keeps null distinct from an owned empty string.
  if (s == nullptr) return "<null>";
  std::string r(s);
  kivo_mem_free(s);
  return r;
}

// A heap block of exactly `n` bytes, so ASan reports any write past it.
struct ExactBuf {
  // The fill is a guard pattern: a byte that still holds it was not written by the call under
  // test. No terminator is added, so a caller that wants a C string must place one.
  explicit ExactBuf(size_t n, char fill = '#') : bytes(new char[n]), size(n) {
    memset(bytes, fill, n);
  }
  ~ExactBuf() { delete[] bytes; }
  // The destructor deletes the block, so a copied object would delete the same block twice.
  ExactBuf(const ExactBuf &) = delete;
  ExactBuf &operator=(const ExactBuf &) = delete;
  // Takes exactly `n` bytes, embedded zeros included, so terminators can be compared as data. `n`
  // must not exceed `size`.
  std::string str(size_t n) const { return std::string(bytes, n); }
  char *bytes;
  size_t size;
};

TEST(StrWrappers, KeepTheCLibraryContracts) {
  // The 'x' fill shows where writing stops: with len 6, two letters and four zeros are written and
  // the last two bytes stay 'x'.
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(kivo_str_cpy(buf, "ab", 6), buf);
  EXPECT_EQ(std::string(buf, 8), std::string("ab\0\0\0\0xx", 8));  // zero-filled up to len
  memset(buf, 'x', sizeof(buf));
  kivo_str_cpy(buf, "abcdef", 3);
  EXPECT_EQ(std::string(buf, 4), "abcx");  // no terminator when src is as long as len

  EXPECT_LT(kivo_str_cmp("abc", "abd"), 0);
  EXPECT_EQ(kivo_str_cmp("abc", "abc"), 0);
  EXPECT_EQ(kivo_str_casecmp("HeLLo", "hello"), 0);
  const char *hay = "one two two";
  EXPECT_EQ(kivo_str_str(hay, "two"), hay + 4);
  EXPECT_EQ(kivo_str_str(hay, "three"), nullptr);
  EXPECT_EQ(kivo_str_len(""), 0u);
  EXPECT_EQ(kivo_str_len("four"), 4u);
  EXPECT_EQ(kivo_str_index(hay, 't'), hay + 4);
  EXPECT_EQ(kivo_str_rindex(hay, 't'), hay + 8);
  EXPECT_EQ(kivo_str_index(hay, 'z'), nullptr);

  // A writable array rather than a literal, because tokenizing puts terminators into the text. The
  // run ";;" yields no empty token, and `save` carries the position between calls.
  char text[] = "a,b;;c";
  char *save = nullptr;
  std::vector<std::string> toks;
  for (char *t = kivo_str_tok(text, ",;", &save); t; t = kivo_str_tok(nullptr, ",;", &save))
    toks.push_back(t);
  EXPECT_EQ(toks, (std::vector<std::string>{"a", "b", "c"}));

  char small[4];
  // The return value is the length of the whole text "42-xyz", 6, although only three characters
  // and the terminator fit in `small`. A result of at least the buffer size therefore means
  // truncation.
  EXPECT_EQ(kivo_str_printf(small, sizeof(small), "%d-%s", 42, "xyz"), 6);
  EXPECT_STREQ(small, "42-");
  // Size 0 with a null buffer only measures: "00007" is 5 characters.
  EXPECT_EQ(kivo_str_printf(nullptr, 0, "%05d", 7), 5);
  int a = 0;
  char word[8];
  // The width 7 leaves one byte of `word` for the terminator.
  EXPECT_EQ(kivo_str_scanf("12 abc", "%d %7s", &a, word), 2);
  EXPECT_EQ(a, 12);
  EXPECT_STREQ(word, "abc");
}

TEST(StrWrappers, CatBoundsTheAppendedCountAndSizeZeroAppendsNothing) {
  struct Case {
    const char *dst;
    const char *src;
    // The size counts the bytes appended including the terminator, not the whole buffer: size 3
    // takes "cd" from "cdef", size 2 takes "x" from "xyz", and size 1 has room for the terminator
    // alone. Size 0 must not wrap around to a huge count.
    uint32_t size;
    const char *want;
  } cases[] = {
      {"ab", "cdef", 3, "abcd"}, {"ab", "cd", 10, "abcd"}, {"ab", "cd", 1, "ab"},
      {"ab", "cd", 0, "ab"},     {"", "xyz", 2, "x"},      {"ab", "", 5, "ab"},
  };
  for (const auto &c : cases) {
    // The longest result, "abcd", uses 5 of the 8 bytes, so at least three 'Z' bytes remain to
    // show a stray write.
    ExactBuf buf(8, 'Z');
    strcpy(buf.bytes, c.dst);
    EXPECT_EQ(kivo_str_cat(buf.bytes, c.src, c.size), buf.bytes);
    EXPECT_STREQ(buf.bytes, c.want) << c.dst << "+" << c.src << " size " << c.size;
    // Nothing beyond the terminator is touched.
    size_t end = strlen(c.want) + 1;
    EXPECT_EQ(buf.str(8).substr(end), std::string(8 - end, 'Z'));
  }
}

TEST(StrCompare, EqualityWithNullAndAsciiOnlyFolding) {
  // Null equals null and differs from text. The bracket row matters because '[' (0x5B) and '{'
  // (0x7B) differ by 0x20 just as 'A' and 'a' do, so folding by flipping that bit without a letter
  // check would wrongly match them.
  struct Case {
    const char *a;
    const char *b;
    bool equals;
    bool caseequals;
  } cases[] = {
      {nullptr, nullptr, true, true},
      {"a", nullptr, false, false},
      {nullptr, "a", false, false},
      {"abc", "abcd", false, false},
      {"abcd", "abc", false, false},
      {"abc", "abc", true, true},
      {"ABC", "abc", false, true},
      {"", "", true, true},
      {"a[", "A{", false, false},              // '[' and '{' are not a case pair
      {"\xc3\x89", "\xc3\xa9", false, false},  // bytes >= 0x80 compare unfolded
      {"\xc9", "\xe9", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "<null>") + " vs " + (c.b ? c.b : "<null>"));
    EXPECT_EQ(kivo_str_is_equals(c.a, c.b), c.equals);
    EXPECT_EQ(kivo_str_is_caseequals(c.a, c.b), c.caseequals);
  }
  const char *same = "x";
  EXPECT_TRUE(kivo_str_is_equals(same, same));
}

TEST(StrCompare, CaseFoldDoesNotFollowTheLocale) {
  // Latin-1 locales fold 0xC9/0xE9; the comparison must not.
  const char *saved = setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string that the first one returned.
  std::string keep = saved ? saved : "C";
  // The Latin-1 locale is tried first, since there tolower maps 0xC9 to 0xE9. C.UTF-8 is tried
  // only if that one cannot be set. When both calls fail the locale is unchanged, so skipping
  // leaves nothing to restore.
  if (setlocale(LC_CTYPE, "en_US.ISO-8859-1") == nullptr &&
      setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
    GTEST_SKIP() << "no other locale installed";
  EXPECT_FALSE(kivo_str_is_caseequals("\xc9", "\xe9"));
  char up[] = "a\xe9z";
  EXPECT_STREQ(kivo_str_to_upper(up), "A\xe9Z");
  // The locale belongs to the whole process, so it must be put back before other tests run.
  setlocale(LC_CTYPE, keep.c_str());
}

TEST(StrCompare, IsEmpty) {
  // Null, "" and text made only of the six ASCII white space characters count as empty. Bytes from
  // 0x80 up count as content, including 0xA0, which is a no-break space in Latin-1.
  struct Case {
    const char *s;
    bool empty;
  } cases[] = {{nullptr, true}, {"", true},      {" \t\n\v\f\r", true}, {"  a ", false},
               {"x", false},    {"\xa0", false}, {"\x80  ", false},     {"\t\xff", false}};
  for (const auto &c : cases) EXPECT_EQ(kivo_str_is_empty(c.s), c.empty) << (c.s ? c.s : "null");
}

TEST(StrOwned, DupAndNdup) {
  EXPECT_EQ(take(kivo_str_dup("hello")), "hello");
  EXPECT_EQ(take(kivo_str_dup("")), "");
  std::string log = debug_output([] { EXPECT_EQ(kivo_str_dup(nullptr), nullptr); });
  EXPECT_NE(log.find("RVON(str,NULL) failed"), std::string::npos) << log;

  // ndup copies a byte range: embedded zeros included, not limited by strlen.
  const char range[] = {'a', '\0', 'b', 'c'};
  char *d = kivo_str_ndup(range, 4);
  ASSERT_NE(d, nullptr);
  // Five bytes are compared because the copy has a terminator after the four requested bytes.
  EXPECT_EQ(std::string(d, 5), std::string("a\0bc\0", 5));
  kivo_mem_free(d);
  // A zero length gives an owned empty string that must be freed, not null.
  EXPECT_EQ(take(kivo_str_ndup("xyz", 0)), "");
  EXPECT_EQ(take(kivo_str_ndup("xyz", 2)), "xy");
  log = debug_output([] { EXPECT_EQ(kivo_str_ndup(nullptr, 3), nullptr); });
  EXPECT_NE(log.find("RVON(str,NULL) failed"), std::string::npos) << log;
  // n + 1 would wrap to a zero-byte block.
  EXPECT_EQ(kivo_str_ndup("x", SIZE_MAX), nullptr);
}

TEST(StrOwned, AllocationFailuresGiveNull) {
  struct Case {
    const char *name;
    // Lambdas without captures convert to plain function pointers, and the cast to void * gives
    // calls with different result types one signature.
    void *(*call)();
  } cases[] = {
      {"dup", [] { return (void *)kivo_str_dup("abc"); }},
      {"ndup", [] { return (void *)kivo_str_ndup("abc", 2); }},
      {"trim_dup", [] { return (void *)kivo_str_trim_dup(" a "); }},
      {"split", [] { return (void *)kivo_str_split("a,b", ','); }},
      {"itoa", [] { return (void *)kivo_str_itoa(5); }},
      {"escape_xml", [] { return (void *)kivo_str_escape_xml("<"); }},
      {"unescape_xml", [] { return (void *)kivo_str_unescape_xml("&lt;"); }},
      {"escape_json", [] { return (void *)kivo_str_escape_json("\""); }},
      {"unescape_json", [] { return (void *)kivo_str_unescape_json("\\n"); }},
      {"from_hex2", [] { return (void *)kivo_str_from_hex2("00"); }},
  };
  for (const auto &c : cases) {
    // Makes the first allocation after this point fail, so nothing that allocates through the
    // library may come between this line and the call. The reset to 0 below keeps the setting from
    // reaching later rounds and tests.
    kivo_testing_fail_alloc_nth(1);
    EXPECT_EQ(c.call(), nullptr) << c.name;
    kivo_testing_fail_alloc_nth(0);
  }
  std::string log = debug_output([] {
    // Armed inside the lambda, after the capture has started, so that the failure falls on the
    // escape call.
    kivo_testing_fail_alloc_nth(1);
    EXPECT_EQ(kivo_str_escape_json("a"), nullptr);
    kivo_testing_fail_alloc_nth(0);
  });
  EXPECT_NE(log.find("RVON(out,NULL) failed"), std::string::npos) << log;
}

TEST(StrOwned, TrimInPlaceAndDup) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"  a  ", "a"},  {" \t\n", ""}, {"a", "a"},       {"", ""},       {"  b", "b"},
      {"c \r\n", "c"}, {"ab", "ab"},  {" a b ", "a b"}, {"\va\f", "a"}, {" \xc3\xa9 ", "\xc3\xa9"}};
  for (const auto &c : cases) {
    // The block ends right at the terminator, so a trim that reads or writes one byte too far is
    // reported by ASan.
    ExactBuf buf(strlen(c.in) + 1);
    memcpy(buf.bytes, c.in, buf.size);
    // The result must be the pointer passed in, even with leading white space: the text moves to
    // the front of the buffer instead of the pointer moving forward. An owner can thus still free
    // the block through the returned pointer.
    EXPECT_EQ(kivo_str_trim(buf.bytes), buf.bytes);
    EXPECT_STREQ(buf.bytes, c.out) << "[" << c.in << "]";
    EXPECT_EQ(take(kivo_str_trim_dup(c.in)), c.out);
  }
  EXPECT_EQ(kivo_str_trim(nullptr), nullptr);
  std::string log = debug_output([] { EXPECT_EQ(kivo_str_trim_dup(nullptr), nullptr); });
  EXPECT_NE(log.find("RVON(str,NULL) failed"), std::string::npos) << log;
}

// Copies the tokens out and frees the array. `null_result` is needed because a null return and an
// array without tokens both give an empty vector.
std::vector<std::string> split(const char *s, char sep, bool *null_result) {
  char **arr = kivo_str_split(s, sep);
  *null_result = arr == nullptr;
  std::vector<std::string> out;
  if (arr == nullptr) return out;
  // The array has no count; a null pointer marks its end. The tokens must be copied before the
  // free below, which releases them too.
  for (char **p = arr; *p != nullptr; ++p) out.push_back(*p);
  kivo_mem_free(arr);  // one free releases the array and the tokens
  return out;
}

TEST(StrOwned, SplitSkipsEmptyTokens) {
  using V = std::vector<std::string>;
  // Blank input gives null whatever the separator is, so "   " split at ' ' is null. ",,," is not
  // blank and gives an array that holds just the end marker. White space around a token is kept
  // when it is not the separator.
  struct Case {
    const char *in;
    char sep;
    bool null;
    V want;
  } cases[] = {
      {",a,,b,", ',', false, {"a", "b"}},
      {",,,", ',', false, {}},
      {"   ", ' ', true, {}},
      {"", ',', true, {}},
      {nullptr, ',', true, {}},
      {"one", ',', false, {"one"}},
      {"a b  c", ' ', false, {"a", "b", "c"}},
      {" a,b ", ',', false, {" a", "b "}},
      {"x\xff"
       "y",
       '\xff',
       false,
       {"x", "y"}},
  };
  for (const auto &c : cases) {
    bool is_null = false;
    V got = split(c.in, c.sep, &is_null);
    EXPECT_EQ(is_null, c.null) << (c.in ? c.in : "null");
    EXPECT_EQ(got, c.want) << (c.in ? c.in : "null");
  }
  std::string log = debug_output([] { EXPECT_EQ(kivo_str_split("  ", ' '), nullptr); });
  // The log line quotes the failed condition as written in the check, so rewording that condition
  // in the library breaks this test.
  EXPECT_NE(log.find("RVOF(!kivo_str_is_empty( str ),NULL) failed"), std::string::npos) << log;
}

TEST(StrEdit, RemoveCharAndAsciiCase) {
  // Removing '\0' changes nothing, because the terminator is not treated as part of the text. The
  // 0xE9 row covers a character that is negative where char is signed.
  struct Case {
    const char *in;
    char ch;
    const char *out;
  } cases[] = {{"a-b-c", '-', "abc"}, {"---", '-', ""}, {"abc", 'x', "abc"},
               {"abc", '\0', "abc"},  {"", 'a', ""},    {"\xe9x\xe9", '\xe9', "x"}};
  for (const auto &c : cases) {
    // The edit happens in place, so each literal is first copied into writable storage.
    std::string s = c.in;
    EXPECT_STREQ(kivo_str_remove_char(s.data(), c.ch), c.out);
  }
  // '[' directly follows 'Z' and '{' directly follows 'z' in ASCII, so an off-by-one in either
  // letter range would change them. The bytes 0xE9 and 0xC9 must stay as they are.
  char mixed[] = "aZ09\xe9\xc9[{";
  EXPECT_STREQ(kivo_str_to_upper(mixed), "AZ09\xe9\xc9[{");
  EXPECT_STREQ(kivo_str_to_lower(mixed), "az09\xe9\xc9[{");
  std::string log = debug_output([] {
    EXPECT_EQ(kivo_str_remove_char(nullptr, 'a'), nullptr);
    EXPECT_EQ(kivo_str_to_upper(nullptr), nullptr);
    EXPECT_EQ(kivo_str_to_lower(nullptr), nullptr);
  });
  size_t n = 0;
  for (size_t p = log.find("RVON(str,NULL) failed"); p != std::string::npos;
       p = log.find("RVON(str,NULL) failed", p + 1))
    ++n;
  // One line from each of the three calls; a plain find would pass even if only one of them
  // logged.
  EXPECT_EQ(n, 3u) << log;
}

TEST(StrNumber, PrintIntoABufferExactlyAsLongAsTheTextLeavesTheByteAfterIt) {
  struct Case {
    bool is_signed;
    // One signed field serves both functions. For the unsigned rows -1 converts to 2^64 - 1, which
    // is why it is expected to print as 18446744073709551615.
    int64_t value;
    int base;
    const char *text;
  } cases[] = {
      {false, 0, 10, "0"},
      {false, 7, 10, "7"},
      {false, 1234567890, 10, "1234567890"},
      {false, -1, 10, "18446744073709551615"},
      {false, -1, 16, "ffffffffffffffff"},
      {false, 5, 2, "101"},
      {false, 71, 36, "1z"},
      {true, -7, 10, "-7"},
      {true, -255, 16, "-ff"},
      {true, INT64_MIN, 10, "-9223372036854775808"},
      {true, INT64_MAX, 10, "9223372036854775807"},
      {true, -5, 2, "-101"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const size_t n = strlen(c.text);
    // One guard byte after the `n` bytes the call may use.
    ExactBuf buf(n + 1, '#');
    // The size passed is `n`, not the real block size, so the digits fit and a terminator does
    // not. Writing one anyway would replace the guard byte.
    int r = c.is_signed ? kivo_str_print_int(buf.bytes, n, c.value, c.base)
                        : kivo_str_print_uint(buf.bytes, n, (uint64_t)c.value, c.base);
    EXPECT_EQ(r, static_cast<int>(n));
    EXPECT_EQ(buf.str(n), c.text);
    EXPECT_EQ(buf.bytes[n], '#');
  }
}

TEST(StrNumber, PrintUintAndInt) {
  struct Case {
    bool is_signed;
    int64_t value;
    uint64_t size;
    int base;
    // With size 0 this is the full length and nothing is written. With any other size it is the
    // number of characters stored, so a cut text returns less: 123456 with size 3 stores "123" and
    // returns 3. A negative number with size 1 stores nothing and returns 0.
    int ret;
    const char *written;  // the bytes written, terminator included when written
    // The length is explicit because the expected bytes may include the terminator, where strlen
    // would stop.
    size_t written_len;
  } cases[] = {
      {false, 255, 0, 16, 2, "", 0},
      {false, 255, 2, 16, 2, "ff", 2},
      {false, 255, 3, 16, 2, "ff\0", 3},
      {false, 0, 8, 10, 1, "0\0", 2},
      {false, 35, 8, 36, 1, "z\0", 2},
      {false, 5, 8, 2, 3, "101\0", 4},
      {false, -1, 70, 2, 64, nullptr, 65},  // 64 ones
      {false, 123456, 3, 10, 3, "123", 3},
      {true, -255, 10, 16, 3, "-ff\0", 4},
      {true, -255, 1, 16, 0, "", 0},
      {true, -255, 0, 16, 3, "", 0},
      {true, -255, 3, 16, 3, "-ff", 3},
      {true, -255, 2, 16, 2, "-f", 2},
      {true, 42, 8, 10, 2, "42\0", 3},
      {true, INT64_MIN, 30, 10, 20, "-9223372036854775808\0", 21},
      {true, INT64_MIN, 0, 16, 17, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " size " + std::to_string(c.size));
    // For size 0 the block still has one byte, so a write by a call that may write nothing shows
    // up as a changed '#'.
    size_t cap = c.size == 0 ? 1 : c.size;
    ExactBuf buf(cap, '#');
    int r = c.is_signed ? kivo_str_print_int(buf.bytes, c.size, c.value, c.base)
                        : kivo_str_print_uint(buf.bytes, c.size, (uint64_t)c.value, c.base);
    EXPECT_EQ(r, c.ret);
    // A null `written` stands for the one row whose text is too long to spell out: 2^64 - 1 in
    // base 2, 64 ones and a terminator.
    std::string want = c.written ? std::string(c.written, c.written_len)
                                 : std::string(64, '1') + std::string(1, '\0');
    EXPECT_EQ(buf.str(want.size()), want);
    // When the expected bytes fill the block no guard byte is left to look at, and ASan alone
    // covers a write past the end.
    if (want.size() < cap) EXPECT_EQ(buf.bytes[want.size()], '#');
  }
  // Length queries may pass a null buffer.
  EXPECT_EQ(kivo_str_print_uint(nullptr, 0, 1000, 10), 4);
  // The sign is counted: "-1000" is 5 characters.
  EXPECT_EQ(kivo_str_print_int(nullptr, 0, -1000, 10), 5);
}

TEST(StrNumber, BadArgumentsAreNegativeAndLogged) {
  char buf[8];
  std::string log = debug_output([&] {
    EXPECT_LT(kivo_str_print_uint(buf, sizeof(buf), 5, 1), 0);
    EXPECT_LT(kivo_str_print_uint(buf, sizeof(buf), 5, 37), 0);
    EXPECT_LT(kivo_str_print_int(buf, sizeof(buf), -5, 0), 0);
    // A null buffer with size 0 is a valid length query, so the base must be the reason for this
    // refusal.
    EXPECT_LT(kivo_str_print_int(nullptr, 0, -5, 99), 0);
  });
  EXPECT_NE(log.find("RVOF(base >= 2 && base <= 36,KIVO_ERRLN) failed"), std::string::npos);
  log = debug_output([] {
    // A null buffer is accepted only together with size 0.
    EXPECT_LT(kivo_str_print_uint(nullptr, 4, 5, 10), 0);
    EXPECT_LT(kivo_str_print_int(nullptr, 4, -5, 10), 0);
  });
  EXPECT_NE(log.find("RVOF(0 == size,KIVO_ERRLN) failed"), std::string::npos) << log;
  // Each check site has its own code.
  EXPECT_NE(kivo_str_print_uint(nullptr, 4, 5, 10), kivo_str_print_uint(buf, 4, 5, 40));
  // INT_MIN is written as a subtraction because 2147483648 does not fit in an int, so negating
  // that literal would not be an int expression.
  EXPECT_EQ(take(kivo_str_itoa(-2147483647 - 1)), "-2147483648");
  EXPECT_EQ(take(kivo_str_itoa(0)), "0");
  EXPECT_EQ(take(kivo_str_itoa(123)), "123");
}

TEST(StrHex, ToHex) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
  struct Case {
    uint32_t n;
    // The capacity must be at least 2 * n; a terminator is added only if there is a byte to spare.
    // Two bytes make "00ab": capacity 5 gets a terminator, 4 gets digits alone, and 3 is refused
    // with -2.
    uint32_t hex_len;
    int ret;
    std::string written;
  } cases[] = {
      {2, 5, 0, std::string("00ab\0", 5)},
      {2, 4, 0, "00ab"},  // exact size: digits only, never a terminator past it
      {2, 3, -2, ""},
      {4, 9, 0, std::string("00ab7fff\0", 9)},
      {0, 1, 0, std::string("\0", 1)},
      {0, 0, 0, ""},
  };
  for (const auto &c : cases) {
    ExactBuf buf(c.hex_len == 0 ? 1 : c.hex_len, '#');
    EXPECT_EQ(kivo_str_to_hex(bytes, c.n, buf.bytes, c.hex_len), c.ret);
    EXPECT_EQ(buf.str(c.written.size()), c.written);
    // A refused call must leave the buffer untouched, so the size check has to come before the
    // first digit is stored.
    if (c.ret != 0) EXPECT_EQ(buf.bytes[0], '#');
  }
  char out[8];
  std::string log = debug_output([&] {
    EXPECT_EQ(kivo_str_to_hex(nullptr, 1, out, 8), -1);
    // A null output and an output that is too small share the code -2; only the log line tells
    // them apart.
    EXPECT_EQ(kivo_str_to_hex(bytes, 1, nullptr, 8), -2);
    EXPECT_EQ(kivo_str_to_hex(bytes, 3, out, 5), -2);
    // 2 * len wraps to 2 in 32 bits; the check must still refuse.
    EXPECT_EQ(kivo_str_to_hex(bytes, 0x80000001u, out, 8), -2);
  });
  EXPECT_NE(log.find("RVON(str,-1) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(hex,-2) failed"), std::string::npos);
  EXPECT_NE(log.find("RVOF(str_len * 2 <= hex_len,-2) failed"), std::string::npos);
}

TEST(StrHex, FromHexCallerBuffer) {
  struct Case {
    const char *hex;
    uint32_t hex_len;
    // Capacity in bytes, which must satisfy str_len * 2 >= hex_len. Three digits fit in 2 bytes
    // because 4 >= 3, with the odd last digit becoming a byte of its own: "abc" gives 0xAB, 0x0C.
    uint32_t str_len;
    int ret;
    // A '#' in the expected bytes is the guard fill, meaning the call must not have written there.
    std::string bytes;  // what lands at the start of the buffer
  } cases[] = {
      {"0a1B", 4, 2, 0, "\x0a\x1b"},
      {"0a1B", 4, 8, 0, "\x0a\x1b#"},               // nothing else touched, no terminator
      {"abc", 3, 2, 0, "\xab\x0c"},                 // odd length: last pair is one digit
      {"abcd", 3, 2, 0, "\xab\x0c"},                // 'd' lies past hex_len and is not read
      {"zz12", 4, 2, 0, std::string("\0\x12", 2)},  // non-hex pair gives 0
      {"1z", 2, 1, 0, "\x01"},                      // digit then non-digit: the digit
      {" 5", 2, 1, 0, std::string("\0", 1)},        // no skipping of white space
      {"-1", 2, 1, 0, std::string("\0", 1)},        // no sign
      {"0x", 2, 1, 0, std::string("\0", 1)},
      {"", 0, 0, 0, ""},
      {"abcdef", 6, 2, -2, "##"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hex);
    // The text is copied without a terminator so a read past hex_len shows.
    ExactBuf text(c.hex_len == 0 ? 1 : c.hex_len);
    memcpy(text.bytes, c.hex, c.hex_len);
    ExactBuf out(c.str_len == 0 ? 1 : c.str_len, '#');
    EXPECT_EQ(kivo_str_from_hex(text.bytes, c.hex_len, (uint8_t *)out.bytes, c.str_len), c.ret);
    EXPECT_EQ(out.str(c.bytes.size()), c.bytes);
  }
  uint8_t b[2];
  std::string log = debug_output([&] {
    EXPECT_EQ(kivo_str_from_hex("00", 2, nullptr, 2), -1);
    EXPECT_EQ(kivo_str_from_hex(nullptr, 2, b, 2), -2);
    // Five digits need three bytes: 2 * 2 = 4 is less than 5, so the call is refused.
    EXPECT_EQ(kivo_str_from_hex("00000", 5, b, 2), -2);
  });
  EXPECT_NE(log.find("RVON(str,-1) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(hex,-2) failed"), std::string::npos);
  EXPECT_NE(log.find("RVOF(str_len * 2 >= hex_len,-2) failed"), std::string::npos);
}

TEST(StrHex, FromHexNewBlock) {
  uint8_t *b = kivo_str_from_hex2("0A1b");
  ASSERT_NE(b, nullptr);
  // Two digit pairs give two bytes, and the third byte read here is the zero that the function
  // adds after them.
  EXPECT_EQ(std::string((char *)b, 3), std::string("\x0a\x1b\0", 3));
  kivo_mem_free(b);
  b = kivo_str_from_hex2("414243");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ((char *)b, "ABC");  // a textual result is also a string
  kivo_mem_free(b);
  // Unlike the caller-buffer version, which turns a bad pair into 0 and accepts an odd length,
  // this one returns null for both. A null `log` means no particular message is required.
  struct Case {
    const char *hex;
    const char *log;
  } bad[] = {
      {"0G", nullptr},
      {"g0", nullptr},
      {"\xff"
       "0",
       nullptr},
      {" 0", nullptr},
      {"ABC", "RVOF(( hex_len % 2 ) == 0,NULL) failed"},
      {"", "RVOF(hex_len > 0,NULL) failed"},
      {nullptr, "RVON(hex_str,NULL) failed"},
  };
  for (const auto &c : bad) {
    std::string log = debug_output([&] { EXPECT_EQ(kivo_str_from_hex2(c.hex), nullptr); });
    if (c.log) EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST(StrHex, DigitValue) {
  // Goes through every byte value, so characters next to the digit and letter ranges and bytes
  // from 0x80 up must give -1.
  for (int c = 0; c < 256; ++c) {
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(kivo::internal::xdigit_value((unsigned char)c), want) << c;
  }
}

TEST(StrXml, EscapeAndUnescapeNewStrings) {
  EXPECT_EQ(take(kivo_str_escape_xml("a<b & 'c'")), "a&lt;b &amp; &apos;c&apos;");
  EXPECT_EQ(take(kivo_str_escape_xml("\"x\">")), "&quot;x&quot;&gt;");
  EXPECT_EQ(take(kivo_str_escape_xml("")), "");
  EXPECT_EQ(take(kivo_str_unescape_xml("a&lt;b &amp; &apos;c&apos;")), "a<b & 'c'");
  // Only the five named entities are decoded. Numeric references, other letter case, a missing ';'
  // and a bare '&' each fail the whole call. Decoding is a single pass, so "&amp;amp;" becomes
  // "&amp;" and not "&".
  struct Case {
    const char *in;
    const char *out;  // null: the call fails
  } cases[] = {
      {"&quot;&gt;&lt;", "\"><"}, {"a&b", nullptr},       {"&#60;", nullptr},
      {"&LT;", nullptr},          {"&lt", nullptr},       {"&", nullptr},
      {"x&amp", nullptr},         {"&amp;amp;", "&amp;"}, {"plain", "plain"},
      {"\xe9&amp;", "\xe9&"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(kivo_str_unescape_xml(c.in)), c.out ? c.out : "<null>") << c.in;
  std::string log = debug_output([] {
    EXPECT_EQ(kivo_str_escape_xml(nullptr), nullptr);
    EXPECT_EQ(kivo_str_unescape_xml(nullptr), nullptr);
  });
  EXPECT_NE(log.find("RVON(str,NULL) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(xml_str,NULL) failed"), std::string::npos);
}

TEST(StrXml, CallerBuffersNeverWritePastSize) {
  struct Case {
    bool escape;
    const char *in;
    int size;
    // The length without the terminator, or a negative code: -4 when text plus terminator does not
    // fit, -5 for a malformed or unknown entity. "a&lt;b" has 6 characters, so size 7 succeeds and
    // size 6 gives -4.
    int ret;
    const char *text;  // terminated text on success
  } cases[] = {
      {true, "a<b", 8, 6, "a&lt;b"},
      {true, "a<b", 7, 6, "a&lt;b"},
      {true, "a<b", 6, -4, nullptr},  // fills the buffer: no room for the terminator
      {true, "a<b", 4, -4, nullptr},
      {true, "", 1, 0, ""},
      {true, "'\"", 13, 12, "&apos;&quot;"},
      {false, "&lt;x&gt;", 4, 3, "<x>"},
      {false, "&lt;x&gt;", 3, -4, nullptr},
      {false, "&lt;x&gt;", 2, -4, nullptr},
      {false, "&nbsp;", 16, -5, nullptr},
      {false, "a&", 16, -5, nullptr},
      {false, "", 1, 0, ""},
      {false, "abc", 1, -4, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.in) + " size " + std::to_string(c.size));
    ExactBuf buf((size_t)c.size);
    int r = c.escape ? kivo_str_to_xml_str(c.in, buf.bytes, c.size)
                     : kivo_str_from_xml_str(c.in, buf.bytes, c.size);
    EXPECT_EQ(r, c.ret);
    // On failure only the return code is fixed; what the buffer then holds is not checked.
    if (c.text) EXPECT_STREQ(buf.bytes, c.text);
  }
  char buf[4];
  std::string log = debug_output([&] {
    EXPECT_EQ(kivo_str_to_xml_str(nullptr, buf, 4), -1);
    EXPECT_EQ(kivo_str_to_xml_str("a", nullptr, 4), -2);
    EXPECT_EQ(kivo_str_to_xml_str("a", buf, 0), -3);
    EXPECT_EQ(kivo_str_to_xml_str("a", buf, -1), -3);
    // The codes follow the role of the text, not the argument position: -1 is a null plain string
    // and -2 a null XML string. The two directions therefore report a null input with different
    // codes.
    EXPECT_EQ(kivo_str_from_xml_str("a", nullptr, 4), -1);
    EXPECT_EQ(kivo_str_from_xml_str(nullptr, buf, 4), -2);
    EXPECT_EQ(kivo_str_from_xml_str("a", buf, 0), -3);
  });
  for (const char *t :
       {"RVON(str,-1) failed", "RVON(xml_str,-2) failed", "RVOF(size > 0,-3) failed"})
    EXPECT_NE(log.find(t), std::string::npos) << t;
}

TEST(StrJson, Escape) {
  EXPECT_EQ(take(kivo_str_escape_json("\"\\\x01/\xc3\xa9")), "\\\"\\\\\\u0001/\xc3\xa9");
  EXPECT_EQ(take(kivo_str_escape_json("\b\t\n\f\r\x1f\x7f")), "\\b\\t\\n\\f\\r\\u001f\x7f");
  // Null gives an owned empty string here, while the XML escape and the JSON unescape return null
  // for it.
  EXPECT_EQ(take(kivo_str_escape_json(nullptr)), "");
  EXPECT_EQ(take(kivo_str_escape_json("plain")), "plain");
}

TEST(StrJson, Unescape) {
  // A surrogate pair joins into one code point: D83D gives 0x3D << 10 = 0xF400, DE00 gives 0x200,
  // and adding 0x10000 yields 0x1F600, which is F0 9F 98 80 in UTF-8. A half without its partner,
  // in either order, fails the call, as do a cut-off or unknown escape.
  struct Case {
    const char *in;
    const char *out;  // null: the call fails
  } cases[] = {
      {"\\u00e9", "\xc3\xa9"},
      {"\\u00E9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\uD83D\\uDE00x", "\xf0\x9f\x98\x80x"},
      {"\\u20ac", "\xe2\x82\xac"},
      {"\\u0041", "A"},
      {"\\u07ff", "\xdf\xbf"},
      {"\\/", "/"},
      {"\\\"\\\\\\b\\f\\n\\r\\t", "\"\\\b\f\n\r\t"},
      {"a\\u0000b", "a"},    // code point 0 ends the text
      {"\\uzzzz", nullptr},  // not hex: fails instead of ending the text early
      {"ab\\u00g1cd", nullptr},
      {"\xc3\xa9\x7f", "\xc3\xa9\x7f"},
      {"", ""},
      {"\\ude00", nullptr},
      {"\\ud83d", nullptr},
      {"\\ud83dxxxxxx", nullptr},
      {"\\ud83d\\u0041", nullptr},
      {"\\ud83d\\uzzzz", nullptr},
      {"\\ud83d\\ud83d", nullptr},
      {"\\x", nullptr},
      {"abc\\", nullptr},
      {"\\u12", nullptr},
      {"\\u123", nullptr},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(kivo_str_unescape_json(c.in)), c.out ? c.out : "<null>") << c.in;
  EXPECT_EQ(kivo_str_unescape_json(nullptr), nullptr);
}

TEST(StrJson, EscapeThenUnescapeGivesEveryByteBack) {
  std::string all;
  // Starts at 1 because a zero byte would end the C string. The high bytes in this order are not
  // valid UTF-8, so the round trip also requires that they are passed on without being checked.
  for (int c = 1; c < 256; ++c) all.push_back((char)c);
  char *esc = kivo_str_escape_json(all.c_str());
  ASSERT_NE(esc, nullptr);
  // take frees only the decoded copy; `esc` is still owned here and is freed separately.
  EXPECT_EQ(take(kivo_str_unescape_json(esc)), all);
  kivo_mem_free(esc);
  char *xml = kivo_str_escape_xml(all.c_str());
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(take(kivo_str_unescape_xml(xml)), all);
  kivo_mem_free(xml);
}

TEST(StrOwned, LongInputsKeepTheirSizes) {
  // 1 MiB of table characters: the sizing pass must match the writing pass.
  std::string big(1 << 20, '<');
  // One character with a longer entity makes the output uneven, so a size computed as a flat four
  // per character would be too small.
  big[12345] = '"';
  char *xml = kivo_str_escape_xml(big.c_str());
  ASSERT_NE(xml, nullptr);
  // Every '<' becomes 4 characters and the single quote mark 6, so the total is four per input
  // character plus 2.
  EXPECT_EQ(strlen(xml), big.size() * 4 + 2);
  EXPECT_EQ(take(kivo_str_unescape_xml(xml)), big);
  kivo_mem_free(xml);
  std::string ctl(1 << 20, '\x01');
  char *json = kivo_str_escape_json(ctl.c_str());
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(strlen(json), ctl.size() * 6);
  EXPECT_EQ(take(kivo_str_unescape_json(json)), ctl);
  kivo_mem_free(json);
  std::string fields;
  for (int i = 0; i < 100000; ++i) fields += ",x";
  bool is_null = false;
  // The empty token before the first comma is skipped, so 100000 repeats of ",x" give exactly that
  // many tokens.
  EXPECT_EQ(split(fields.c_str(), ',', &is_null).size(), 100000u);
  std::string hex(2 << 20, 'a');
  uint8_t *bytes = kivo_str_from_hex2(hex.c_str());
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[(1 << 20) - 1], 0xAA);
  // 2 << 20 digits make 1 << 20 bytes, so this index is the added zero just after the data.
  EXPECT_EQ(bytes[1 << 20], 0);
  kivo_mem_free(bytes);
}

TEST(StrModule, InitAndUninitThroughTheLibrary) {
  // ASSERT stops the test here on failure, so the string module is not started without the
  // library. Shutdown runs in reverse order, the module before the library.
  ASSERT_TRUE(kivo_init());
  EXPECT_TRUE(kivo_str_init());
  kivo_str_uninit();
  kivo_uninit();
}

}  // namespace
