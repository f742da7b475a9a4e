#include "kivo_thread.h"

bool kivo_thread_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_thread_uninit(void) { KIVO_TRACE(""); }
