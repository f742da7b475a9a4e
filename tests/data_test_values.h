// Helpers shared by the typed data tests: building values, capturing the
// library's log lines.
#ifndef KIVO_DATA_TEST_VALUES_H_
#define KIVO_DATA_TEST_VALUES_H_

#include <string.h>

#include <functional>
#include <string>

#include "kivo_data.h"
#include "test_support.h"

namespace kivo_test {

template <typename T>
kivo_handle_t make(uint8_t type, T v) {
  return kivo_data_alloc(type, &v, nullptr);
}

// A string value from text, terminator counted.
inline kivo_handle_t make_str(const char *text) {
  uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
  return kivo_data_alloc(KIVO_DATA_TYPE_STRING, text, &len);
}

// What the library logs up to `level` while `f` runs.
inline std::string captured_log(int level, const std::function<void()> &f) {
  int saved = kivo_log_level;
  kivo_log_level = level;
  CaptureStdout cap;
  f();
  std::string out = cap.finish();
  kivo_log_level = saved;
  return out;
}

}  // namespace kivo_test

#endif  // KIVO_DATA_TEST_VALUES_H_
