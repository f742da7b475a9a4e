// Small helpers of the RPC tests.
#ifndef KIVO_TESTS_RPC_TEST_UTIL_H_
#define KIVO_TESTS_RPC_TEST_UTIL_H_

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kivo_test {

// A local name no other test process uses: the prefix, the pid and a count.
inline std::string unique_rpc_name(const char *prefix, const char *what) {
  static std::atomic<int> n{0};
  return std::string(prefix) + what + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// Polls `f` until it holds or `limit` passes; its last answer.
inline bool wait_until(const std::function<bool()> &f,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace kivo_test

#endif  // KIVO_TESTS_RPC_TEST_UTIL_H_
