#include "kivo_data.h"

bool kivo_data_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_data_uninit(void) { KIVO_TRACE(""); }
