#include "kivo_list.h"

bool kivo_list_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_list_uninit(void) { KIVO_TRACE(""); }
