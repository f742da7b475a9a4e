// Shared by the lock, event and semaphore tests.
#ifndef KIVO_SYNC_TEST_UTIL_H_
#define KIVO_SYNC_TEST_UTIL_H_

#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_testing.h"

namespace kivo_test {

// Logs everything during a test, so the debug texts can be read back; puts
// the level and the allocation seam back afterwards.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kivo_log_level;
    kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    kivo_testing_fail_alloc_nth(0);
    kivo_log_level_set(saved_);
  }
  int saved_ = KIVO_LOG_LEVEL_INFO;
};

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace kivo_test

#endif  // KIVO_SYNC_TEST_UTIL_H_
