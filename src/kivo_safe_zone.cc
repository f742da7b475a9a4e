#include "kivo_safe_zone.h"

bool kivo_safe_zone_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_safe_zone_uninit(void) { KIVO_TRACE(""); }
