#include "kivo_mhash.h"

bool kivo_mhash_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_mhash_uninit(void) { KIVO_TRACE(""); }
