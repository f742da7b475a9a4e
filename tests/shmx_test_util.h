// The set-up the shared-heap tests share: a fixture that makes one heap,
// closes it after the test and checks it block by block.
#ifndef KIVO_TESTS_SHMX_TEST_UTIL_H_
#define KIVO_TESTS_SHMX_TEST_UTIL_H_

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kivo.h"
#include "kivo_shmx.h"
#include "kivo_shmx_internal.h"

namespace kivo_test {

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The library started for each test; make() creates the test's heap under
// a fresh name from `base`, closed after the test.
class ShmxHeapTest : public ::testing::Test {
 protected:
  explicit ShmxHeapTest(const char *base) : base_(base) {}
  void SetUp() override { kivo_init(); }
  void TearDown() override {
    if (heap_ != nullptr) kivo_close_handle(heap_);
    kivo_uninit();
  }
  kivo_handle_t make(uint32_t size = 1 << 20, uint32_t meta = 256, uint32_t users = 8) {
    name_ = unique_name(base_);
    heap_ = kivo_shmx_create(name_.c_str(), size, meta, users);
    EXPECT_NE(heap_, nullptr);
    return heap_;
  }
  // The heap's blocks and lists checked under its header lock.
  static kivo::internal::ShmxCheck check(kivo_handle_t h) {
    kivo::internal::ShmxView view;
    EXPECT_TRUE(kivo::internal::shmx_view_of(h, &view));
    EXPECT_TRUE(kivo::internal::shmx_header_lock(h));
    kivo::internal::ShmxCheck c = kivo::internal::shmx_check(view);
    kivo::internal::shmx_header_unlock(h);
    return c;
  }
  std::string name_;
  kivo_handle_t heap_ = nullptr;

 private:
  const char *base_;
};

}  // namespace kivo_test

#endif  // KIVO_TESTS_SHMX_TEST_UTIL_H_
