// URL encoding, decoding and query parsing.
#include <locale.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debug_level.h"
#include "kivo_mem.h"
#include "kivo_testing.h"
#include "kivo_util.h"
#include "test_support.h"

namespace {

// Checks URL escaping, unescaping and the splitting of a URL into base, raw query and name/value
// pairs. The library hands back strings that the caller must free, so take copies each one into a
// std::string and releases it, turning null into a visible marker. The parse helper does the same
// for all three results of kivo_url_parse, which lets the tests compare plain values. The last
// test makes allocations fail one after the other and checks the outputs by hand.
std::string take(char *s) {
  if (s == nullptr) return "<null>";
  std::string out(s);
  kivo_mem_free(s);
  return out;
}

struct Parsed {
  std::string base;
  // This marker stays when the parser leaves the query pointer null, which keeps "/plain" (no
  // query) apart from "/p?" (an empty one).
  std::string query = "<untouched>";
  bool has_params = false;
  std::vector<std::pair<std::string, std::string>> params;
};

Parsed parse(const char *url) {
  Parsed p;
  char *query = nullptr;
  char **params = nullptr;
  p.base = take(kivo_url_parse(url, &query, &params));
  if (query != nullptr) p.query = take(query);
  if (params != nullptr) {
    p.has_params = true;
    size_t i = 0;
    // Names and values alternate in one array that ends with a null name, hence the step of two.
    // The strings are freed one by one through take, the array itself after the loop.
    for (; params[i] != nullptr; i += 2) {
      EXPECT_NE(params[i + 1], nullptr);
      p.params.emplace_back(take(params[i]), take(params[i + 1]));
    }
    kivo_mem_free(params);
  }
  return p;
}

TEST(Url, EncodeAndDecode) {
  EXPECT_EQ(take(kivo_url_encode("a b&c/\xc3\xa9")), "a+b%26c%2f%c3%a9");
  EXPECT_EQ(take(kivo_url_decode("a+b%26c%2f%c3%a9")), "a b&c/\xc3\xa9");
  EXPECT_EQ(take(kivo_url_encode("AZaz09-_.~")), "AZaz09-_.~");
  EXPECT_EQ(take(kivo_url_encode("+%")), "%2b%25");
  EXPECT_EQ(take(kivo_url_encode("")), "");
  EXPECT_EQ(take(kivo_url_decode("100%")), "100");
  EXPECT_EQ(take(kivo_url_decode("%4")), "4");  // the '%' without two characters is dropped
  EXPECT_EQ(take(kivo_url_decode("%41%4a%4A")), "AJJ");
  EXPECT_EQ(kivo_url_encode(nullptr), nullptr);
  EXPECT_EQ(kivo_url_decode(nullptr), nullptr);
}

TEST(Url, EncodingIgnoresTheLocale) {
  // Every byte outside ASCII letters and digits is escaped, whatever the
  // locale's character classes say.
  const char *saved = setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string that the pointer refers to.
  std::string saved_name = saved != nullptr ? saved : "C";
  setlocale(LC_CTYPE, "C.UTF-8");
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string enc = take(kivo_url_encode(all.c_str()));
  setlocale(LC_CTYPE, saved_name.c_str());
  std::string want;
  for (int c = 1; c < 256; ++c) {
    // isascii comes first so that isalnum cannot let a byte above 127 through. The loop starts at
    // 1, since strchr would also match the terminating zero.
    if (isascii(c) && (isalnum(c) || strchr("-_.~", c)))
      want += static_cast<char>(c);
    else if (c == ' ')
      want += '+';
    else {
      char esc[4];
      snprintf(esc, sizeof esc, "%%%02x", c);
      want += esc;
    }
  }
  EXPECT_EQ(enc, want);
  EXPECT_EQ(take(kivo_url_decode(enc.c_str())), all);
}

TEST(Url, ParseSplitsBaseQueryAndPairs) {
  Parsed p = parse("/p?a=1&b=x%20y");
  EXPECT_EQ(p.base, "/p");
  EXPECT_EQ(p.query, "a=1&b=x%20y");
  ASSERT_TRUE(p.has_params);
  EXPECT_EQ(p.params, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y"}}));

  // An empty name or value still makes a pair, and only the first '=' of a piece separates:
  // "c=d=e" gives "c" and "d=e".
  p = parse("/x?k=&=v&c=d=e");
  ASSERT_TRUE(p.has_params);
  EXPECT_EQ(p.params,
            (std::vector<std::pair<std::string, std::string>>{{"k", ""}, {"", "v"}, {"c", "d=e"}}));
}

TEST(Url, ParseWithoutPairs) {
  struct Case {
    // One piece without '=' cancels the pairs altogether: "a=1&&b=2" has an empty middle piece, so
    // not even a=1 is reported, while the raw query is still returned.
    const char *url, *base, *query;
  } cases[] = {
      {"/p?a", "/p", "a"}, {"/p?a=1&&b=2", "/p", "a=1&&b=2"},   {"/p?a=1&", "/p", "a=1&"},
      {"/p?", "/p", ""},   {"/plain", "/plain", "<untouched>"}, {"", "", "<untouched>"},
  };
  for (const auto &c : cases) {
    Parsed p = parse(c.url);
    EXPECT_EQ(p.base, c.base) << c.url;
    EXPECT_EQ(p.query, c.query) << c.url;
    EXPECT_FALSE(p.has_params) << c.url;
  }
  // Optional outputs may be left out.
  EXPECT_EQ(take(kivo_url_parse("/q?a=1", nullptr, nullptr)), "/q");
}

TEST(Url, ParseFailures) {
  kivo_test::DebugLevel debug;
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_url_parse(nullptr, nullptr, nullptr), nullptr);
  std::string text = out.finish();
  EXPECT_NE(text.find("RVON(url,NULL) failed"), std::string::npos) << text;

  // Running out of memory anywhere is a failure with nothing left behind.
  for (long n = 1; n <= 12; ++n) {
    char *query = nullptr;
    char **params = nullptr;
    // Each round lets a later allocation fail. Once n exceeds the number the parse makes, the call
    // succeeds and its results are released below.
    kivo_testing_fail_alloc_nth(n);
    char *base = kivo_url_parse("/p?a=1&b=2", &query, &params);
    kivo_testing_fail_alloc_nth(0);
    if (base == nullptr) {
      EXPECT_EQ(query, nullptr) << n;
      EXPECT_EQ(params, nullptr) << n;
      continue;
    }
    ASSERT_NE(params, nullptr) << n;
    for (char **p = params; *p != nullptr; ++p) kivo_mem_free(*p);
    kivo_mem_free(params);
    kivo_mem_free(query);
    kivo_mem_free(base);
  }
}

}  // namespace
