#include "kivo_semaphore.h"

bool kivo_semaphore_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_semaphore_uninit(void) { KIVO_TRACE(""); }
