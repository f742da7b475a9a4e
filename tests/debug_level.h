// Raises the log threshold to DEBUG for one scope, so the check macros'
// lines can be captured and compared.
#ifndef KIVO_TESTS_DEBUG_LEVEL_H_
#define KIVO_TESTS_DEBUG_LEVEL_H_

#include "kivo.h"

namespace kivo_test {

class DebugLevel {
 public:
  DebugLevel() : saved_(kivo_log_level) { kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG); }
  ~DebugLevel() { kivo_log_level_set(saved_); }
  DebugLevel(const DebugLevel &) = delete;
  DebugLevel &operator=(const DebugLevel &) = delete;

 private:
  int saved_;
};

}  // namespace kivo_test

#endif  // KIVO_TESTS_DEBUG_LEVEL_H_
