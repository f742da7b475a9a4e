// Sleeping for the tool without depending on a particular library module.
#ifndef KIVO_TOOL_SLEEP_H_
#define KIVO_TOOL_SLEEP_H_

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace kivo_tool {

inline void sleep_ms(uint32_t ms) {
  timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace kivo_tool

#endif  // KIVO_TOOL_SLEEP_H_
