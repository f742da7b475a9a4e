// Route-dump datagrams as the netlink socket delivers them.
#include <stddef.h>
#include <stdint.h>

#include "kivo_socket_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t gateway = 0;
  bool done = false;
  // Index 1 is loopback, 2 the first other link: both appear in real dumps.
  for (uint32_t index = 1; index <= 2; ++index)
    kivo::internal::route_dump_scan(data, size, index, &gateway, &done);
  return 0;
}
