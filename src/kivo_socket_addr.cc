// Byte order and address text of the socket interface, and the bound names
// of local peers.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

#include "kivo_socket.h"
#include "kivo_socket_internal.h"

namespace kivo::internal {

namespace {

// The run of non-blank characters of [p, end) after `prefix`, or false.
bool name_after(const char *p, const char *end, const char *prefix, const char **name,
                size_t *name_len) {
  size_t plen = strlen(prefix);
  // The length is compared first, so memcmp never reads beyond the bytes that belong to the
  // address.
  if ((size_t)(end - p) < plen || memcmp(p, prefix, plen) != 0) return false;
  const char *s = p + plen;
  const char *e = s;
  while (e < end && *e != '\0' && !isspace((unsigned char)*e)) ++e;
  // A prefix with nothing behind it is no name, so callers never get an empty one.
  if (e == s) return false;
  *name = s;
  *name_len = (size_t)(e - s);
  return true;
}

}  // namespace

bool local_peer_name(const sockaddr_un *addr, socklen_t len, char *name, uint32_t name_size) {
  // Only the bytes the system returned belong to the address: a full-length
  // path carries no terminator.
  size_t path_off = offsetof(sockaddr_un, sun_path);
  // An unbound peer's address holds just the family, so its length does not go beyond path_off and
  // there is no path byte to look at.
  if (len <= path_off || name == nullptr || name_size == 0) return false;
  size_t path_len = len - path_off;
  // The system may report a length larger than the structure; the cut keeps `end` inside sun_path.
  if (path_len > sizeof(addr->sun_path)) path_len = sizeof(addr->sun_path);
  const char *path = addr->sun_path;
  const char *end = path + path_len;
  const char *found = nullptr;
  size_t found_len = 0;
  // A file path starts with '/', an abstract name with a zero byte, which is skipped here: a zero
  // byte followed by "/kivo/sock/cam" gives "cam".
  if (path[0] != '/') {
    if (!name_after(path + 1, end, "/kivo/sock/", &found, &found_len)) return false;
  } else {
    // Two bytes more than the path, for the added '/' and the terminator. A directory too long for
    // that could not begin a socket path anyway.
    char prefix[sizeof(addr->sun_path) + 2];
    size_t n = strlen(local_socket_dir());
    if (n + 2 > sizeof(prefix)) return false;
    memcpy(prefix, local_socket_dir(), n);
    prefix[n] = '/';
    prefix[n + 1] = '\0';
    if (!name_after(path, end, prefix, &found, &found_len)) return false;
    const size_t suffix = sizeof(".sock") - 1;
    // With the directory "/tmp/kivo", "/tmp/kivo/cam.sock" first yields "cam.sock", 8 bytes, and 8
    // - 5 leaves "cam". A file called just ".sock" keeps its name, since the result must not be
    // empty.
    if (found_len > suffix && memcmp(found + found_len - suffix, ".sock", suffix) == 0)
      found_len -= suffix;
  }
  // A long name is cut, not refused: with name_size 4, "camera" becomes "cam" and the result is
  // still true.
  if (found_len > name_size - 1) found_len = name_size - 1;
  memcpy(name, found, found_len);
  name[found_len] = '\0';
  return true;
}

}  // namespace kivo::internal

extern "C" {

uint64_t kivo_htonll(uint64_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(value);
#else
  return value;
#endif
}

// Swapping the bytes twice gives the first value back, so one function serves both directions.
uint64_t kivo_ntohll(uint64_t value) { return kivo_htonll(value); }

uint32_t kivo_htonl(uint32_t value) { return htonl(value); }

uint32_t kivo_ntohl(uint32_t value) { return ntohl(value); }

uint16_t kivo_htons(uint16_t value) { return htons(value); }

uint16_t kivo_ntohs(uint16_t value) { return ntohs(value); }

uint32_t kivo_inet_addr(const char *text) {
  if (text == nullptr) return INADDR_NONE;
  return inet_addr(text);
}

bool kivo_inet6_addr(const char *text, uint8_t buf[16]) {
  if (text == nullptr || buf == nullptr) return false;
  return inet_pton(AF_INET6, text, buf) == 1;
}

// The text lasts until the same thread calls this again; copy it to keep it longer.
const char *kivo_inet_ntoa(uint32_t addr) {
  // Per thread: two threads formatting at once must not share one buffer.
  static thread_local char text[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = addr;
  return inet_ntop(AF_INET, &a, text, sizeof(text));
}

// The result is `buf` itself, or null with errno ENOSPC when `len` is too small; INET6_ADDRSTRLEN
// bytes hold any address.
const char *kivo_inet6_ntoa(const uint8_t addr[16], char *buf, uint32_t len) {
  if (addr == nullptr || buf == nullptr) return nullptr;
  return inet_ntop(AF_INET6, addr, buf, len);
}

// `family` is the plain number 4 for IPv4, not an AF_ constant. Every other value is taken as
// IPv6, for which 16 bytes are read from `addr`.
const char *kivo_inet_ntop(const void *addr, int family, char *buf, uint32_t len) {
  if (addr == nullptr || buf == nullptr) return nullptr;
  return inet_ntop(family == 4 ? AF_INET : AF_INET6, addr, buf, len);
}

// `size` is the byte count of the binary address, and it alone picks the family: 4 for IPv4, 16
// for IPv6. Malformed text gives -1, as a bad size does.
int kivo_inet_pton(const char *text, void *buf, int size) {
  if (text == nullptr || buf == nullptr) return -1;
  int family;
  if (size == 4)
    family = AF_INET;
  else if (size == 16)
    family = AF_INET6;
  else
    return -1;
  return inet_pton(family, text, buf) == 1 ? 0 : -1;
}

}  // extern "C"
