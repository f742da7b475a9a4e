#include "kivo_rwlock.h"

bool kivo_rwlock_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_rwlock_uninit(void) { KIVO_TRACE(""); }
