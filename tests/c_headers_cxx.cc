// The same headers compile as C++ with C linkage.
#include "kivo_all_headers.h"

extern "C" int kivo_cxx_headers_probe(void) {
  kivo_handle_header_t h{sizeof(h), 0};
  kivo_close_handle(&h);  // type 0 does nothing
  return h.cb == sizeof(h);
}
