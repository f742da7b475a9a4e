#include "kivo_atomic.h"

bool kivo_atomic_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_atomic_uninit(void) { KIVO_TRACE(""); }
