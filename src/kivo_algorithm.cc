#include "kivo_algorithm.h"

bool kivo_algorithm_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_algorithm_uninit(void) { KIVO_TRACE(""); }
