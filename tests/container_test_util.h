// Helpers shared by the container tests: library start-up and a captured
// DEBUG log.
#ifndef KIVO_CONTAINER_TEST_UTIL_H_
#define KIVO_CONTAINER_TEST_UTIL_H_

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_testing.h"
#include "test_support.h"

namespace kivo_test {

// Runs the library with every DEBUG line on standard output, so a test can
// look for the check texts a failure writes.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override {
    kivo_testing_fail_alloc_nth(0);
    kivo_uninit();
  }

  // Calls fn with DEBUG logging on and returns what it logged.
  template <typename Fn>
  std::string logged(Fn fn) {
    int saved = kivo_log_level;
    CaptureStdout out;
    kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
    fn();
    kivo_log_level_set(saved);
    return out.finish();
  }
};

}  // namespace kivo_test

#define EXPECT_LOGGED(text, needle) \
  EXPECT_NE((text).find(needle), std::string::npos) << "missing: " << (needle) << "\nin: " << (text)

#endif  // KIVO_CONTAINER_TEST_UTIL_H_
