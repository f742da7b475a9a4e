#include "kivo_file.h"

bool kivo_file_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_file_uninit(void) { KIVO_TRACE(""); }
