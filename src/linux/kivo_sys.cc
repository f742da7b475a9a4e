#include "kivo_sys.h"

#include "kivo_time_internal.h"
#include "kivo_wdt_internal.h"

bool kivo_sys_init(void) {
  KIVO_TRACE("");
  kivo::internal::wdt_setup();
  return true;
}

void kivo_sys_uninit(void) {
  KIVO_TRACE("");
  kivo::internal::time_monitor_release();
  kivo::internal::wdt_release();
}
