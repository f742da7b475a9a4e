// Lock files of serial ports: one per device node, so that a port is open
// at most once on the machine, across processes.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "kivo.h"
#include "kivo_serial_internal.h"
#include "kivo_shared_path.h"

namespace {

// "/tmp/kivo_serial" + node, every '/' after "/tmp/" turned into '_'.
bool lock_file_path(const char *node, char *out, size_t size) {
  int n = snprintf(out, size, "/tmp/kivo_serial%s", node);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  for (char *c = out + 5; *c != '\0'; ++c)
    if (*c == '/') *c = '_';
  return true;
}

}  // namespace

namespace kivo::internal {

// The lock file's descriptor, held, or -1.
int serial_lock_port(const char *node) {
  char path[kSerialNameMax + 32];
  if (!lock_file_path(node, path, sizeof(path))) {
    KIVO_WARN("fail to open file %s, error = %d", node, ENAMETOOLONG);
    return -1;
  }
  // Lock files persist by design and are shared by every user: one left by
  // another user is taken as it is (only the lock counts), but never one
  // reached through a planted link or that is no regular file.
  int fd = shared_lock_file_open(path, O_RDWR | O_NONBLOCK, 0666);
  if (fd < 0) {
    KIVO_WARN("fail to open file %s, error = %d", path, errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      KIVO_WARN("serial port %s has been opened!", node);
    } else {
      KIVO_ERROR("flock return errno = %d with name %s", errno, path);
    }
    close(fd);
    return -1;
  }
  return fd;
}

void serial_unlock_port(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace kivo::internal
