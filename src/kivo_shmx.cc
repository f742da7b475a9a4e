#include "kivo_shmx.h"

bool kivo_shmx_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_shmx_uninit(void) { KIVO_TRACE(""); }
