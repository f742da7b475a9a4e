#include "kivo_thread_pool.h"

bool kivo_thread_pool_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_thread_pool_uninit(void) { KIVO_TRACE(""); }
