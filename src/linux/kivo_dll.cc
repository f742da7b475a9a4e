#include "kivo_dll.h"

bool kivo_dll_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_dll_uninit(void) { KIVO_TRACE(""); }
