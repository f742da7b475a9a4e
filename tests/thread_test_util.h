// Helpers of the thread, pool and timer tests: bounded polling and the
// kernel's view of this process's threads.
#ifndef KIVO_THREAD_TEST_UTIL_H_
#define KIVO_THREAD_TEST_UTIL_H_

#include <dirent.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "test_support.h"

namespace kivo_test {

// Polls `done` for up to `timeout_ms`.
inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Number of threads of this process whose kernel name starts with `prefix`
// (whole names when `whole`).
inline int tasks_named(const std::string &name, bool whole = true) {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (whole ? comm == name : comm.rfind(name, 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace kivo_test

#endif  // KIVO_THREAD_TEST_UTIL_H_
