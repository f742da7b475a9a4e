#include "kivo_serial.h"

bool kivo_serial_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_serial_uninit(void) { KIVO_TRACE(""); }
