#include "kivo_event.h"

bool kivo_event_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_event_uninit(void) { KIVO_TRACE(""); }
