#include "kivo_str.h"

bool kivo_str_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_str_uninit(void) { KIVO_TRACE(""); }
