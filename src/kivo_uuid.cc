// Part of kivo_util.h: UUID texts from the kernel's random UUID source.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

constexpr size_t kUuidChars = 36;
constexpr char kNilUuid[] = "00000000-0000-0000-0000-000000000000";

thread_local char t_uuid[kUuidChars + 1];

// Reads exactly the 36 characters; false on any failure or short read.
bool read_uuid(int fd, char *out) {
  size_t got = 0;
  while (got < kUuidChars) {
    ssize_t n = read(fd, out + got, kUuidChars - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

char *kivo_uuid_str_gen(void) {
  int fd = open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    KIVO_ERROR("fail to open /proc/sys/kernel/random/uuid");
    memcpy(t_uuid, kNilUuid, sizeof kNilUuid);
    return t_uuid;
  }
  // A short read must not leave half of the previous UUID behind.
  if (!read_uuid(fd, t_uuid)) memcpy(t_uuid, kNilUuid, sizeof kNilUuid);
  t_uuid[kUuidChars] = '\0';
  close(fd);
  return t_uuid;
}

char *kivo_uuid_str_new(void) {
  const char *text = kivo_uuid_str_gen();
  char *copy = static_cast<char *>(kivo_mem_alloc(kUuidChars + 1));
  if (copy != nullptr) memcpy(copy, text, kUuidChars + 1);
  return copy;
}
