// Regular expressions: successive matches, captures, compile errors and the
// loops that must end.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_regex.h"
#include "regex_reference.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace {

using kivo_test::Capture;
using kivo_test::reference_parse;

std::vector<Capture> parse(kivo_regex_t *re, const char *subject) {
  std::vector<Capture> out;
  for (auto *c = kivo_regex_parse(re, subject); c != nullptr; c = c->next)
    out.emplace_back(c->text, c->start, c->end);
  return out;
}

TEST(Regex, SuccessiveMatchesAndCaptures) {
  kivo_regex_t *re = kivo_regex_create("([a-z]+)=([0-9]+)");
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(reinterpret_cast<kivo_handle_header_t *>(re)->handle_type, KIVO_HANDLE_TYPE_REGEX);
  EXPECT_EQ(kivo_regex_match(re, "a=1, bb=22"), 6u);
  EXPECT_EQ(
      parse(re, "a=1, bb=22"),
      (std::vector<Capture>{
          {"a=1", 0, 3}, {"a", 0, 1}, {"1", 2, 3}, {"bb=22", 5, 10}, {"bb", 5, 7}, {"22", 8, 10}}));
  // A new parse replaces the list; no match gives null.
  EXPECT_EQ(parse(re, "x=9"), (std::vector<Capture>{{"x=9", 0, 3}, {"x", 0, 1}, {"9", 2, 3}}));
  EXPECT_EQ(kivo_regex_parse(re, "nothing"), nullptr);
  EXPECT_EQ(kivo_regex_match(re, "nothing"), 0u);
  kivo_close_handle(re);
}

TEST(Regex, GroupsAfterOneThatDidNotTakePartAreNotReported) {
  kivo_regex_t *re = kivo_regex_create("(a)|(b)");
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(parse(re, "b"), (std::vector<Capture>{{"b", 0, 1}}));
  EXPECT_EQ(kivo_regex_match(re, "ab"), 3u);  // "a" with group 1, then "b" alone
  kivo_regex_destroy(re);
}

TEST(Regex, FewerSlotsAndNewlineMode) {
  kivo_regex_t *re = kivo_regex_create_ex("^([a-z]+):", 1);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(parse(re, "ab: x\ncd: y"), (std::vector<Capture>{{"ab:", 0, 3}, {"cd:", 6, 9}}));
  kivo_regex_destroy(re);
}

TEST(Regex, ZeroSlotsAndEmptyMatchesEnd) {
  kivo_regex_t *none = kivo_regex_create_ex("a", 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(kivo_regex_match(none, "aaa"), 0u);
  EXPECT_EQ(kivo_regex_parse(none, "aaa"), nullptr);
  kivo_regex_destroy(none);

  kivo_regex_t *star = kivo_regex_create("x*");
  ASSERT_NE(star, nullptr);
  // Empty matches at 0, 1 and 4 (the end), "xx" at 2; each empty one steps on.
  EXPECT_EQ(parse(star, "abxxc"),
            (std::vector<Capture>{{"", 0, 0}, {"", 1, 1}, {"xx", 2, 4}, {"", 4, 4}, {"", 5, 5}}));
  EXPECT_EQ(kivo_regex_match(star, ""), 1u);
  kivo_regex_destroy(star);

  kivo_regex_t *line = kivo_regex_create("^");
  ASSERT_NE(line, nullptr);
  // Each search starts a new subject, where '^' matches again.
  EXPECT_EQ(kivo_regex_match(line, "a\nb"), 4u);
  kivo_regex_destroy(line);
}

TEST(Regex, EachStepSeesTheRestAsASubjectOfItsOwn) {
  // Anchors, look-behind and word boundaries at the start of each step are
  // where a search with a start offset would differ.
  const struct {
    const char *pattern;
    uint32_t nmatch;
    const char *subject;
  } cases[] = {
      {"^[a-z]", 2, "abc\nde f"},
      {"(?<=a)b", 1, "abab bab"},
      {"\\bw", 1, "www w_w"},
      {"[a-z]$", 1, "ab\ncd\n"},
      {"x*", 1, "axxbx"},
      {"^", 1, "a\n\nb"},
      {"([a-z]+)=([0-9]+)|(;)", 4, "a=1;bb=22;;c=3"},
      {"(a)(b)?", 3, "abaab"},
  };
  for (const auto &c : cases) {
    kivo_regex_t *re = kivo_regex_create_ex(c.pattern, c.nmatch);
    ASSERT_NE(re, nullptr) << c.pattern;
    auto want = reference_parse(c.pattern, c.nmatch, c.subject);
    EXPECT_FALSE(want.empty()) << c.pattern;
    EXPECT_EQ(parse(re, c.subject), want) << c.pattern << " on " << c.subject;
    EXPECT_EQ(kivo_regex_match(re, c.subject), want.size()) << c.pattern;
    kivo_regex_destroy(re);
  }
  // Many matches over a long subject, the same way.
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += "k" + std::to_string(i) + "=" + std::to_string(i % 7) + "\n";
  kivo_regex_t *re = kivo_regex_create_ex("^k([0-9]+)=([0-9])$", 3);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(parse(re, text.c_str()), reference_parse("^k([0-9]+)=([0-9])$", 3, text.c_str()));
  EXPECT_EQ(kivo_regex_match(re, text.c_str()), 9000u);
  kivo_regex_destroy(re);
}

TEST(Regex, LongListsAndTheListsAfterThemAreWhole) {
  // A long list, a short one, none and a long one again from one object:
  // each is exactly what the searches give, whatever the one before held.
  auto lines = [](int n, const char *tail) {
    if (kivo_test::kSanitized) n /= 10;
    std::string text;
    for (int i = 0; i < n; ++i)
      text += "k" + std::to_string(i) + "=" + std::to_string(i % 7) + tail + "\n";
    return text;
  };
  const char *pattern = "^k([0-9]+)=([0-9])(x*)$";
  kivo_regex_t *re = kivo_regex_create_ex(pattern, 4);
  ASSERT_NE(re, nullptr);
  for (const std::string &text : {lines(40000, ""), lines(3, "xx"), std::string("none"),
                                  lines(20000, std::string(300, 'x').c_str()), lines(50000, "x")}) {
    auto want = reference_parse(pattern, 4, text.c_str());
    auto got = parse(re, text.c_str());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "subject of " << text.size() << " bytes";
  }
  EXPECT_EQ(kivo_regex_parse(re, nullptr), nullptr);
  EXPECT_EQ(parse(re, "k1=2"),
            (std::vector<Capture>{{"k1=2", 0, 4}, {"1", 1, 2}, {"2", 3, 4}, {"", 4, 4}}));
  kivo_regex_destroy(re);
}

TEST(Regex, CompileErrorIsLogged) {
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_regex_create("(unbalanced"), nullptr);
  std::string text = out.finish();
  EXPECT_NE(text.find("create regex object (unbalanced failed, error = "), std::string::npos)
      << text;
  EXPECT_NE(text.find(", msg = "), std::string::npos) << text;
  kivo_regex_destroy(nullptr);
  EXPECT_EQ(kivo_regex_match(nullptr, "x"), 0u);
  EXPECT_EQ(kivo_regex_parse(nullptr, "x"), nullptr);
}

TEST(Regex, AllocationFailures) {
  kivo_test::CaptureStdout out;
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_regex_create("a"), nullptr);
  kivo_testing_fail_alloc_nth(0);
  EXPECT_NE(out.finish().find("fail to alloc memory for regex object a."), std::string::npos);

  kivo_regex_t *re = kivo_regex_create("(a)");
  ASSERT_NE(re, nullptr);
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_regex_match(re, "aa"), 0u);
  // A record that cannot be made ends that match's walk only: here the
  // memory of the list cannot be had for the first record, and is for the
  // second match.
  kivo_testing_fail_alloc_nth(1);
  auto got = parse(re, "aa");
  kivo_testing_fail_alloc_nth(0);
  EXPECT_EQ(got, (std::vector<Capture>{{"a", 1, 2}, {"a", 1, 2}}));
  kivo_regex_destroy(re);
}

}  // namespace
