// No exception crosses the C interface: an exported function that builds
// C++ objects logs the failure and returns its failure result instead of
// letting the exception end the caller's process.
#include <stdlib.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_internal.h"
#include "kivo_sys.h"
#include "test_support.h"

namespace {
std::atomic<bool> g_fail_new{false};
}  // namespace

// The test program's own allocator: fails on request.
void *operator new(size_t n) {
  if (g_fail_new.load(std::memory_order_relaxed)) throw std::bad_alloc();
  void *p = malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

int32_t export_that_runs_out_of_memory() try { throw std::bad_alloc(); }
KIVO_CATCH_ALL(-1)

void export_that_fails(const char *why) try { throw std::runtime_error(why); }
KIVO_CATCH_ALL()

TEST(NoThrow, TheBoundaryLogsAndReturnsTheFailureResult) {
  ASSERT_TRUE(kivo_init());
  kivo_test::CaptureStdout out;
  EXPECT_EQ(export_that_runs_out_of_memory(), -1);
  export_that_fails("disk on fire");
  std::string log = out.finish();
  EXPECT_NE(log.find("export_that_runs_out_of_memory failed: out of memory"), std::string::npos)
      << log;
  EXPECT_NE(log.find("export_that_fails failed: disk on fire"), std::string::npos) << log;
  kivo_uninit();
}

TEST(NoThrow, AModuleCallFailsWhenItsStringsCannotBeMade) {
  ASSERT_TRUE(kivo_init());
  if (kivo_sys_get_unique_mac_addr(":") == nullptr) {
    kivo_uninit();
    GTEST_SKIP() << "no physical interface with a MAC address here";
  }
  // A separator too long for a string's inner buffer: the text needs memory.
  const char *sep = "-a-separator-longer-than-sixteen-characters-";
  const char *mac;
  std::string log;
  {
    kivo_test::CaptureStdout out;
    g_fail_new = true;
    mac = kivo_sys_get_unique_mac_addr(sep);
    g_fail_new = false;
    log = out.finish();
  }
  EXPECT_EQ(mac, nullptr);
  EXPECT_NE(log.find("kivo_sys_get_unique_mac_addr failed: out of memory"), std::string::npos)
      << log;
  EXPECT_NE(kivo_sys_get_unique_mac_addr(sep), nullptr);  // and works again afterwards
  kivo_uninit();
}

}  // namespace
