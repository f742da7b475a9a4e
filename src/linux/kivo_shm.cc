#include "kivo_shm.h"

bool kivo_shm_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_shm_uninit(void) { KIVO_TRACE(""); }
