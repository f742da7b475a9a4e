#include "kivo_sys.h"

bool kivo_sys_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_sys_uninit(void) { KIVO_TRACE(""); }
