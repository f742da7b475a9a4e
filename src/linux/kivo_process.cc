// Process state: the background flag and the program's short name.
#include "kivo_process.h"

#include <errno.h>

#include <atomic>

#include "kivo_internal.h"
#include "kivo_testing.h"

namespace {
std::atomic<bool> background{false};
std::atomic<kivo_handle_t> exit_event{nullptr};
}  // namespace

namespace kivo::internal {
bool is_background() { return background.load(std::memory_order_relaxed); }
void set_background(bool b) { background.store(b, std::memory_order_relaxed); }
kivo_handle_t process_exit_event() { return exit_event.load(std::memory_order_acquire); }
void set_process_exit_event(kivo_handle_t e) { exit_event.store(e, std::memory_order_release); }
const char *short_name() {
  const char *n = program_invocation_short_name;
  return n ? n : "";
}
}  // namespace kivo::internal

extern "C" {

bool kivo_process_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_process_uninit(void) { KIVO_TRACE(""); }

void kivo_testing_set_background(bool b) { kivo::internal::set_background(b); }

}  // extern "C"
