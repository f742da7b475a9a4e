#include "kivo_pipe.h"

bool kivo_pipe_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_pipe_uninit(void) { KIVO_TRACE(""); }
