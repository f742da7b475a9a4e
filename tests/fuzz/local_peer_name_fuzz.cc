// Peer addresses of accepted local connections, of any returned length.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/un.h>

#include "kivo_socket_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // First byte: the name buffer's size; the rest: the address bytes.
  uint32_t name_size = data[0] % 40;
  sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  size_t n = size - 1 < sizeof(addr) ? size - 1 : sizeof(addr);
  memcpy(&addr, data + 1, n);
  char name[40];
  kivo::internal::local_peer_name(&addr, (socklen_t)n, name, name_size);
  return 0;
}
