#include "kivo_rpc.h"

bool kivo_rpc_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_rpc_uninit(void) { KIVO_TRACE(""); }
