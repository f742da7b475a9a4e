#include "kivo_mutex.h"

bool kivo_mutex_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_mutex_uninit(void) { KIVO_TRACE(""); }
