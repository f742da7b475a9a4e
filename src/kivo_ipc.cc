#include "kivo_ipc.h"

bool kivo_ipc_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_ipc_uninit(void) { KIVO_TRACE(""); }
