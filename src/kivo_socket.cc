#include "kivo_socket.h"

bool kivo_socket_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_socket_uninit(void) { KIVO_TRACE(""); }
