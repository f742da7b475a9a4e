// Memory functions and the allocation-failure seam.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "kivo_mem.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace {

// Checks the allocation, byte and comparison functions, then the hook that makes a chosen
// allocation fail. The hook and the log level are state that outlasts a call, so the tests that
// change them put them back: 0 disarms the hook, and the saved level is written back before the
// captured text is checked.
TEST(Mem, AllocIsZeroedAndReallocKeepsContents) {
  auto *p = static_cast<unsigned char *>(kivo_mem_alloc(16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
  memcpy(p, "0123456789abcdef", 16);
  p = static_cast<unsigned char *>(kivo_mem_realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);
  kivo_mem_free(p);
  kivo_mem_free(nullptr);
  void *z = kivo_mem_alloc(0);
  kivo_mem_free(z);  // null or unique: both accepted
  void *fresh = kivo_mem_realloc(nullptr, 8);
  ASSERT_NE(fresh, nullptr);
  free(fresh);  // plain C heap: either side may free
}

TEST(Mem, SetClearCopyMoveCompare) {
  unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Only the low byte of the value counts, so 0x1FF stores 0xFF in each of the four bytes.
  kivo_mem_set(b, 0x1FF, 4);
  EXPECT_EQ(std::string((char *)b, 4), std::string(4, '\xff'));
  kivo_mem_clear(b, 2);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0xFF);

  unsigned char m[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  kivo_mem_move(m + 1, m, 5);  // overlapping, one byte on
  EXPECT_EQ(std::string((char *)m, 6), "aabcde");
  // The source is now the higher address: "abcde" moves down over "aabcde", and the last byte,
  // outside the target, stays 'e'.
  kivo_mem_move(m, m + 1, 5);
  EXPECT_EQ(std::string((char *)m, 6), "abcdee");
  unsigned char c[3];
  kivo_mem_copy(c, "xyz", 3);
  EXPECT_EQ(std::string((char *)c, 3), "xyz");

  unsigned char hi = 0x80, lo = 0x01;
  EXPECT_GT(kivo_mem_cmp(&hi, &lo, 1), 0);  // unsigned bytes
  EXPECT_LT(kivo_mem_cmp(&lo, &hi, 1), 0);
  EXPECT_EQ(kivo_mem_cmp("abc", "abc", 3), 0);
}

TEST(Mem, FailSeamFailsExactlyTheNthAllocation) {
  // Counting starts at this call, so b is the one that fails. That c succeeds shows the hook fires
  // once.
  kivo_testing_fail_alloc_nth(2);
  void *a = kivo_mem_alloc(8);
  void *b = kivo_mem_alloc(8);
  void *c = kivo_mem_alloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  // A failed realloc leaves the old block valid.
  memcpy(a, "keep", 5);
  // Armed again with 1, so the next allocation, the realloc itself, fails.
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_mem_realloc(a, 1 << 20), nullptr);
  EXPECT_STREQ((char *)a, "keep");
  kivo_testing_fail_alloc_nth(0);
  kivo_mem_free(a);
  kivo_mem_free(c);
  // The counter goes up by one per allocation and is not lowered by the free.
  long before = kivo_testing_alloc_count();
  kivo_mem_free(kivo_mem_alloc(1));
  EXPECT_EQ(kivo_testing_alloc_count(), before + 1);
}

TEST(Mem, UsagePrintLogsTheStatmLine) {
  int saved = kivo_log_level;
  kivo_log_level = KIVO_LOG_LEVEL_DEBUG;
  kivo_test::CaptureStdout out;
  kivo_mem_usage_print();
  std::string text = out.finish();
  kivo_log_level = saved;
  std::string want = ":kivo_mem_usage_print] [" + std::to_string(getpid()) + "] statm = ";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  // The file's own newline puts "--" at the start of the next line.
  EXPECT_NE(text.find("\n--\n"), std::string::npos) << text;
}

}  // namespace
