#include "kivo_conn.h"

bool kivo_conn_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_conn_uninit(void) { KIVO_TRACE(""); }
