#include "kivo_hash.h"

bool kivo_hash_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_hash_uninit(void) { KIVO_TRACE(""); }
