#include "kivo_dir.h"

bool kivo_dir_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_dir_uninit(void) { KIVO_TRACE(""); }
