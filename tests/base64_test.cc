// Base64 encoding and decoding.
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "debug_level.h"
#include "kivo_mem.h"
#include "kivo_testing.h"
#include "kivo_util.h"
#include "test_support.h"

namespace {

// Drives kivo_base64_encode and kivo_base64_decode through two helpers that check the reported
// length, copy the result into a std::string and free the library's buffer with kivo_mem_free. A
// null result fails the test and comes back as "<null>", so a later comparison fails instead of
// crashing. The tests go from fixed vectors through irregular padding and random round trips to
// characters outside the alphabet, and end with refused input and failed allocations.
std::string encode(const std::string &in, uint64_t *len = nullptr) {
  // Padded output has a multiple of four characters, so 99 can never match and exposes a length
  // left unwritten.
  uint64_t n = 99;
  char *e = kivo_base64_encode(in.data(), in.size(), &n);
  EXPECT_NE(e, nullptr);
  if (e == nullptr) return "<null>";
  // Reads up to the terminator, so the size check below also proves that the terminator sits right
  // after the text.
  std::string out(e);
  EXPECT_EQ(n, out.size());
  if (len != nullptr) *len = n;
  kivo_mem_free(e);
  return out;
}

std::string decode(const std::string &in) {
  uint64_t n = 99;
  uint8_t *d = kivo_base64_decode(in.data(), in.size(), &n);
  EXPECT_NE(d, nullptr) << in;
  if (d == nullptr) return "<null>";
  EXPECT_EQ(d[n], 0);  // terminated after the stated length
  // Built from the length because decoded data may hold zero bytes.
  std::string out(reinterpret_cast<char *>(d), n);
  kivo_mem_free(d);
  return out;
}

// RFC 4648, section 10.
TEST(Base64, PublishedVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[plain, text] : vectors) {
    uint64_t len = 0;
    EXPECT_EQ(encode(plain, &len), text);
    EXPECT_EQ(len, text.size());
    // The decoder returns null for fewer than two characters, which decode() would count as a
    // failure.
    if (!plain.empty()) EXPECT_EQ(decode(text), plain) << text;
  }
}

// Each character carries six bits and only whole bytes count: Zm8 holds 18 bits and gives two
// bytes. The input == gives an empty result, not null.
TEST(Base64, UnpaddedAndOddInputGetTheirTrueLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "f"},          {"Zm8", "fo"}, {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"}, {"Zg=", "f"},  {"Zm9vY", "foo"},  // a lone last char adds none
      {"==", ""},
  };
  for (const auto &[text, plain] : cases) EXPECT_EQ(decode(text), plain) << text;
}

TEST(Base64, RoundTripOfAllLengthsAndBytes) {
  std::mt19937 rng(7);
  for (size_t len = 1; len < 200; ++len) {
    std::string in(len, '\0');
    for (auto &c : in) c = static_cast<char>(rng());
    std::string text = encode(in);
    // Every started group of three bytes takes four characters: 4 bytes make 2 groups, so 8
    // characters.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    EXPECT_EQ(decode(text), in) << len;
  }
}

TEST(Base64, CharactersOutsideTheAlphabetCountAsZero) {
  EXPECT_EQ(decode("!!!!"), std::string(3, '\0'));
  // The explicit 4 keeps the embedded zero byte. The values 25, 38, 0 and 47 join into the bytes
  // 66 60 2F, which are f, ` and /.
  EXPECT_EQ(decode(std::string("Zm\0v", 4)), std::string("f`/"));
}

TEST(Base64, FailuresAreLogged) {
  kivo_test::DebugLevel debug;
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_base64_decode("Z", 1, nullptr), nullptr);
  EXPECT_EQ(kivo_base64_decode("", 0, nullptr), nullptr);
  EXPECT_EQ(kivo_base64_decode(nullptr, 4, nullptr), nullptr);
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_base64_decode("Zm9v", 4, nullptr), nullptr);
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_base64_encode("foo", 3, nullptr), nullptr);
  kivo_testing_fail_alloc_nth(0);
  std::string text = out.finish();
  // One match is enough for find(), so this covers lengths 1 and 0 together; for the null input
  // only the null result is checked.
  EXPECT_NE(text.find("RVOF(input_length > 1,NULL) failed"), std::string::npos) << text;
  EXPECT_NE(text.find("RVON(decoded_data,NULL) failed"), std::string::npos) << text;
  EXPECT_NE(text.find("RVON(encoded_data,NULL) failed"), std::string::npos) << text;
}

}  // namespace
