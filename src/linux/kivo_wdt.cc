// Binding to the process watchdog library, loaded on first use.
#include "kivo_wdt.h"

#include <stdlib.h>
#include <strings.h>

#include <atomic>

#include "kivo_dll.h"
#include "kivo_wdt_internal.h"

namespace {

constexpr const char *kWatchdogLibrary = "libwatchprocess.so";
constexpr uint32_t kMaxSeconds = 0xFFFF;  // the register call takes 16 bits

struct WdtOps {
  int (*watch_process_register)(int, uint16_t);
  int (*watch_process_strobe)(void);
  int (*watch_process_unregister)(void);
  const char *(*watch_process_error_string)(int);
  int (*watch_process_unregister_cmd)(void);
};

// -1 not read yet, 0 enabled, 1 disabled.
std::atomic<int> disabled_state{-1};
kivo_handle_t dll_handle = KIVO_INVALID_HANDLE;
// Published once complete so a kick on another thread sees all of it.
std::atomic<WdtOps *> ops{nullptr};
WdtOps ops_storage;
std::atomic<uint32_t> timeout_sec{0};

bool read_disabled() {
  const char *v = getenv("KIVO_WDT_DISABLED");
  if (v == nullptr) return false;
  for (const char *yes : {"1", "y", "true", "yes"})
    if (strcasecmp(v, yes) == 0) return true;
  return false;
}

bool is_disabled() {
  int s = disabled_state.load(std::memory_order_acquire);
  if (s < 0) {
    s = read_disabled() ? 1 : 0;
    disabled_state.store(s, std::memory_order_release);
  }
  return s == 1;
}

template <typename Fn>
Fn lookup(const char *name) {
  return reinterpret_cast<Fn>(kivo_dll_get_function(dll_handle, name));
}

// Looks the functions up in the loaded library; null when one is missing.
WdtOps *bind() {
  if (WdtOps *o = ops.load(std::memory_order_acquire)) return o;
  WdtOps o{};
  o.watch_process_register = lookup<decltype(o.watch_process_register)>("watch_process_register");
  o.watch_process_strobe = lookup<decltype(o.watch_process_strobe)>("watch_process_strobe");
  o.watch_process_unregister =
      lookup<decltype(o.watch_process_unregister)>("watch_process_unregister");
  o.watch_process_error_string =
      lookup<decltype(o.watch_process_error_string)>("watch_process_error_string");
  o.watch_process_unregister_cmd =
      lookup<decltype(o.watch_process_unregister_cmd)>("watch_process_unregister_cmd");
  // The library stays loaded: the next call retries the look-up only.
  if (!o.watch_process_register || !o.watch_process_strobe || !o.watch_process_unregister) {
    KIVO_ERROR("%s lacks a required watchdog function", kWatchdogLibrary);
    return nullptr;
  }
  ops_storage = o;
  ops.store(&ops_storage, std::memory_order_release);
  return &ops_storage;
}

}  // namespace

namespace kivo::internal {

bool wdt_setup() {
  bool disabled = read_disabled();
  disabled_state.store(disabled ? 1 : 0, std::memory_order_release);
  return disabled;
}

void wdt_release() {
  // Cleared before the unload so no caller reaches an unmapped function.
  ops.store(nullptr, std::memory_order_release);
  if (dll_handle != KIVO_INVALID_HANDLE) kivo_dll_close(dll_handle);
  dll_handle = KIVO_INVALID_HANDLE;
  timeout_sec.store(0);
}

}  // namespace kivo::internal

extern "C" {

bool kivo_wdt_set_timeout(uint32_t timeout_ms) {
  bool watch_process_disabled = is_disabled();
  RVOT(watch_process_disabled, true);
  if (ops.load(std::memory_order_acquire) == nullptr) {
    if (dll_handle == KIVO_INVALID_HANDLE) dll_handle = kivo_dll_load(kWatchdogLibrary);
    void *watch_process_dll_h = dll_handle;
    RVOF(watch_process_dll_h != ((void *)0), false);
  }
  WdtOps *o = bind();
  if (o == nullptr) return false;
  uint32_t seconds = timeout_ms / 1000;
  if (timeout_ms == 0) {
    timeout_sec.store(0);
    int rc = o->watch_process_unregister();
    if (rc != 0) {
      KIVO_ERROR("watch_process_unregister failed, rc = %d", rc);
      return false;
    }
    return true;
  }
  if (seconds == 0) seconds = 1;
  if (seconds > kMaxSeconds) {
    // Wrapping would register a timeout of a few seconds or none at all.
    KIVO_WARN("timeout %u seconds is above the watchdog's limit, using %u", seconds, kMaxSeconds);
    seconds = kMaxSeconds;
  }
  timeout_sec.store(seconds);
  int rc = o->watch_process_register(0, (uint16_t)seconds);
  if (rc != 0) {
    KIVO_ERROR("watch_process_register with timeout %d seconds failed, rc = %d", (int)seconds, rc);
    return false;
  }
  return true;
}

uint32_t kivo_wdt_get_timeout(void) {
  bool watch_process_disabled = is_disabled();
  RVOT(watch_process_disabled, 0);
  return timeout_sec.load();
}

void kivo_wdt_kick(void) {
  bool watch_process_disabled = is_disabled();
  ROT(watch_process_disabled);
  WdtOps *o = ops.load(std::memory_order_acquire);
  if (o == nullptr) return;
  int rc = o->watch_process_strobe();
  if (rc != 0) KIVO_DEBUG("watch_process_strobe failed, rc = %d", rc);
}

}  // extern "C"
