#include "kivo_util.h"

bool kivo_util_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_util_uninit(void) { KIVO_TRACE(""); }
