// Dynamic libraries, against the stand-in watchdog library of tools/.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_dll.h"
#include "test_support.h"

namespace {

const std::string kStandIn = std::string(KIVO_WDT_STANDIN_DIR) + "/libwatchprocess.so";

class Dll : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kivo_log_level;
    kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  }
  void TearDown() override { kivo_log_level_set(saved_); }
  int saved_ = 5;
};

TEST_F(Dll, LoadsLooksUpAndCallsAFunction) {
  kivo_test::CaptureStdout out;
  kivo_handle_t h = kivo_dll_load(kStandIn.c_str());
  ASSERT_NE(h, KIVO_INVALID_HANDLE);
  EXPECT_EQ(static_cast<kivo_handle_header_t *>(h)->handle_type, KIVO_HANDLE_TYPE_DLL);
  auto fn = reinterpret_cast<const char *(*)(int)>(
      kivo_dll_get_function(h, "watch_process_error_string"));
  ASSERT_NE(fn, nullptr);
  EXPECT_STREQ(fn(0), "success");
  kivo_dll_close(h);
  std::string text = out.finish();
  EXPECT_NE(text.find("dll_name = [" + kStandIn + "]\n"), std::string::npos) << text;
}

// Whether the loader holds `path` now (a probe that loads nothing).
bool loaded(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

TEST_F(Dll, CloseUnloadsTheLibrary) {
  ASSERT_FALSE(loaded(kStandIn));
  for (bool through_close_handle : {false, true}) {
    SCOPED_TRACE(through_close_handle ? "kivo_close_handle" : "kivo_dll_close");
    kivo_handle_t h = kivo_dll_load(kStandIn.c_str());
    ASSERT_NE(h, KIVO_INVALID_HANDLE);
    EXPECT_TRUE(loaded(kStandIn));
    if (through_close_handle)
      kivo_close_handle(h);
    else
      kivo_dll_close(h);
    EXPECT_FALSE(loaded(kStandIn));
  }
}

TEST_F(Dll, MissingFileLogsTheLoaderMessage) {
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_dll_load("/nonexistent/libnothing.so"), KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_dll_load(nullptr), KIVO_INVALID_HANDLE);
  std::string text = out.finish();
  EXPECT_NE(text.find(".error [kivo_dll.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to load /nonexistent/libnothing.so: cannot open shared object file"),
            std::string::npos)
      << text;
}

TEST_F(Dll, MissingSymbolIsATraceNotAnError) {
  kivo_handle_t h = kivo_dll_load(kStandIn.c_str());
  ASSERT_NE(h, KIVO_INVALID_HANDLE);
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_dll_get_function(h, "no_such_function"), nullptr);
  EXPECT_EQ(kivo_dll_get_function(KIVO_INVALID_HANDLE, "watch_process_strobe"), nullptr);
  std::string text = out.finish();
  kivo_close_handle(h);  // same as kivo_dll_close
  EXPECT_EQ(text.find(".error"), std::string::npos) << text;
  EXPECT_NE(text.find(".trace [kivo_dll.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find("fail to get function no_such_function, error = "), std::string::npos)
      << text;
  EXPECT_NE(text.find("RVON(d,NULL) failed\n"), std::string::npos) << text;
}

TEST_F(Dll, DebugTwinLogsTheCallerAndCloseIgnoresNull) {
  kivo_log_level_set(KIVO_LOG_LEVEL_INFO);
  kivo_test::CaptureStdout out;
  int line = __LINE__ + 1;
  kivo_handle_t h = KIVO_DLL_LOAD_DBG(kStandIn.c_str());
  ASSERT_NE(h, KIVO_INVALID_HANDLE);
  kivo_dll_close(h);
  kivo_dll_close(KIVO_INVALID_HANDLE);
  std::string text = out.finish();
  std::string want =
      "kivo_dll_load(" + kStandIn + ") from [dll_test.cc:" + std::to_string(line) + "]\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

}  // namespace
