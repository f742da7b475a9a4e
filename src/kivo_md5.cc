#include "kivo_md5.h"

bool kivo_md5_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_md5_uninit(void) { KIVO_TRACE(""); }
