#include "kivo_regex.h"

bool kivo_regex_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_regex_uninit(void) { KIVO_TRACE(""); }
