// Shared by the file and directory tests.
#ifndef KIVO_FILE_TEST_SUPPORT_H_
#define KIVO_FILE_TEST_SUPPORT_H_

#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "test_support.h"

namespace kivo_test {

// Runs `fn` with the log level raised to DEBUG and returns what it logged.
template <typename Fn>
std::string logged_at_debug(Fn fn) {
  int saved = kivo_log_level;
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  CaptureStdout out;
  fn();
  std::string text = out.finish();
  kivo_log_level_set(saved);
  return text;
}

// A started library and a fresh temporary directory for each test.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override { kivo_uninit(); }

  template <typename Fn>
  std::string logged(Fn fn) {
    return logged_at_debug(fn);
  }

  TempDir tmp_;
};

}  // namespace kivo_test

#endif  // KIVO_FILE_TEST_SUPPORT_H_
