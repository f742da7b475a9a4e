#include "kivo_timer.h"

bool kivo_timer_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_timer_uninit(void) { KIVO_TRACE(""); }
