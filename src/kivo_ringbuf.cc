#include "kivo_ringbuf.h"

bool kivo_ringbuf_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_ringbuf_uninit(void) { KIVO_TRACE(""); }
