#include "kivo_critical_section.h"

bool kivo_critical_section_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_critical_section_uninit(void) { KIVO_TRACE(""); }
