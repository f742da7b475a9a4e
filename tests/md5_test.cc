// MD5: published vectors, a differential check against OpenSSL with random
// update splits, the text and file functions.
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug_level.h"
#include "kivo_md5.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace {

// The high half of each byte comes first: 0xAB gives digits[10] and digits[11], so "ab".
std::string hex(const uint8_t *d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string openssl_md5(const std::string &in) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
  return hex(d, n);
}

std::string md5_text(const std::string &in) {
  // 16 digest bytes make 32 hex digits, plus the terminator.
  char out[33];
  EXPECT_EQ(kivo_md5_str(in.data(), static_cast<uint32_t>(in.size()), out, sizeof out), 0);
  return std::string(out);
}

// RFC 1321, appendix A.5.
TEST(Md5, PublishedVectors) {
  std::string digits80;
  // 80 characters go past MD5's 64-byte block, so this vector needs more than one block.
  for (int i = 0; i < 8; ++i) digits80 += "1234567890";
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {digits80, "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &[in, want] : suite) {
    EXPECT_EQ(md5_text(in), want) << in;
    kivo_md5_t *m = kivo_md5_create();
    ASSERT_NE(m, nullptr);
    // Each vector is hashed a second time one byte per call, so the partly filled block has to be
    // carried over between updates.
    for (char c : in) ASSERT_EQ(kivo_md5_update(m, &c, 1), 0);
    uint8_t d[KIVO_MD5_DIGEST_LENGTH];
    ASSERT_EQ(kivo_md5_final(m, d), 0);
    EXPECT_EQ(hex(d, sizeof d), want);
    kivo_md5_destroy(m);
  }
}

TEST(Md5, MatchesOpenSslWithRandomUpdateSplits) {
  // The fixed seed gives the same data and splits on each run, so a failing length can be
  // repeated.
  std::mt19937 rng(11);
  std::string data(70000, '\0');
  for (auto &c : data) c = static_cast<char>(rng());
  std::vector<size_t> lengths;
  // Up to 300 each length is tried, which covers the padding borders: 55 bytes still fit in one
  // block with the 0x80 byte and the 8-byte length, while 56 need a second block.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511, 512, 513, 4095, 4096, 65535, 65536, 70000}) lengths.push_back(n);
  for (size_t len : lengths) {
    std::string in = data.substr(0, len);
    kivo_md5_t *m = kivo_md5_create();
    ASSERT_NE(m, nullptr);
    for (size_t pos = 0; pos < len;) {
      // About a third of the steps are 0 to 3 bytes long, the others 0 to 199, cut to what is
      // left. Empty updates occur too and must change nothing.
      size_t step = std::min<size_t>(len - pos, rng() % 3 == 0 ? rng() % 4 : rng() % 200);
      ASSERT_EQ(kivo_md5_update(m, in.data() + pos, static_cast<uint32_t>(step)), 0);
      pos += step;
    }
    char text[40];
    ASSERT_EQ(kivo_md5_final_str(m, text, sizeof text), 0);
    ASSERT_EQ(std::string(text), openssl_md5(in)) << len;
    kivo_close_handle(m);  // handle type 22 goes to kivo_md5_destroy
  }
}

TEST(Md5, FinishedObjectKeepsItsDigest) {
  kivo_md5_t *m = kivo_md5_create();
  ASSERT_NE(m, nullptr);
  // The cast relies on the handle header lying at the very start of the object.
  EXPECT_EQ(reinterpret_cast<kivo_handle_header_t *>(m)->handle_type, KIVO_HANDLE_TYPE_MD5);
  ASSERT_EQ(kivo_md5_update(m, "abc", 3), 0);
  char a[33], b[33];
  ASSERT_EQ(kivo_md5_final_str(m, a, sizeof a), 0);
  ASSERT_EQ(kivo_md5_final_str(m, b, sizeof b), 0);
  EXPECT_STREQ(a, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(a, b);
  // More data after the digest would be lost: it is refused.
  EXPECT_LT(kivo_md5_update(m, "x", 1), 0);
  // An empty update adds nothing, so it succeeds even after the digest is finished and with null
  // data.
  EXPECT_EQ(kivo_md5_update(m, nullptr, 0), 0);
  kivo_md5_destroy(m);
  kivo_md5_destroy(nullptr);
  EXPECT_LT(kivo_md5_update(nullptr, "x", 1), 0);
  EXPECT_LT(kivo_md5_final(nullptr, reinterpret_cast<uint8_t *>(a)), 0);
}

TEST(Md5, SmallTextBufferFailsAndStaysUntouched) {
  char buf[33];
  memset(buf, '#', sizeof buf);
  // 32 bytes hold the digits but not the terminator, so the size is one too small.
  EXPECT_EQ(kivo_md5_str("abc", 3, buf, 32), -2);
  // Built with an explicit length, because the buffer has no terminator; all 33 bytes are
  // compared.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(33, '#'));
  kivo_md5_t *m = kivo_md5_create();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kivo_md5_final_str(m, buf, 0), -2);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(33, '#'));
  // The refused call before must leave the object usable: the same object still yields the digest
  // of empty input.
  EXPECT_EQ(kivo_md5_final_str(m, buf, 33), 0);
  EXPECT_STREQ(buf, "d41d8cd98f00b204e9800998ecf8427e");
  kivo_md5_destroy(m);
  EXPECT_LT(kivo_md5_str(nullptr, 3, buf, 33), 0);
  // Null data is refused with length 3 but accepted with length 0, where it stands for the empty
  // message.
  EXPECT_EQ(kivo_md5_str(nullptr, 0, buf, 33), 0);
}

TEST(Md5, FileDigests) {
  kivo_test::TempDir dir;
  std::string big(5000, '\0');
  // The cast wraps, and as 7 is odd the pattern runs through all 256 byte values, zero and newline
  // included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The temporary stream closes at the end of the statement, so the data is on file before it is
  // hashed.
  std::ofstream(dir.file("big"), std::ios::binary) << big;
  std::ofstream(dir.file("empty"), std::ios::binary);
  char out[33];
  ASSERT_EQ(kivo_md5_file(dir.file("big").c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), openssl_md5(big));
  ASSERT_EQ(kivo_md5_file(dir.file("empty").c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");

  kivo_test::DebugLevel debug;
  kivo_test::CaptureStdout log;
  EXPECT_EQ(kivo_md5_file(dir.file("big").c_str(), out, 32), -2);
  EXPECT_LT(kivo_md5_file(dir.file("missing").c_str(), out, sizeof out), 0);
  // A directory opens but cannot be read: a read error, not the empty digest.
  memset(out, '#', sizeof out);
  EXPECT_LT(kivo_md5_file(dir.path().c_str(), out, sizeof out), 0);
  // The marker set above shows that a failed read leaves the output buffer alone.
  EXPECT_EQ(out[0], '#');
  std::string text = log.finish();
  EXPECT_NE(text.find("RVOF(md5_str_size > KIVO_MD5_DIGEST_LENGTH * 2,-2) failed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("RVON(fp,KIVO_ERRLN) failed"), std::string::npos) << text;
}

TEST(Md5, FileDigestTraceLine) {
  kivo_test::TempDir dir;
  std::ofstream(dir.file("abc"), std::ios::binary) << "abc";
  int saved = kivo_log_level;
  kivo_log_level_set(KIVO_LOG_LEVEL_TRACE);
  kivo_test::CaptureStdout log;
  char out[33];
  EXPECT_EQ(kivo_md5_file(dir.file("abc").c_str(), out, sizeof out), 0);
  std::string text = log.finish();
  // There is no fixture here to restore the level, so it is put back before the check.
  kivo_log_level_set(saved);
  EXPECT_NE(text.find(dir.file("abc") + " len 3 md5 900150983cd24fb0d6963f7d28e17f72"),
            std::string::npos)
      << text;
}

TEST(Md5, CreateFailsWhenMemoryRunsOut) {
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_md5_create(), nullptr);
  // Switches the forced failure off again, so later tests can allocate.
  kivo_testing_fail_alloc_nth(0);
}

}  // namespace
