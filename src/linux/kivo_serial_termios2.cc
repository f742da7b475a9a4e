// Explicit line rates through the kernel's extended terminal attributes. This
// unit must not see <termios.h>: the kernel's definitions clash with it.
#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include "kivo.h"
#include "kivo_serial_internal.h"

namespace kivo::internal {

int32_t serial_set_custom_baudrate(int fd, uint32_t baudrate) {
  KIVO_DEBUG("fd = %d, baudrate = %u", fd, baudrate);
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) {
    KIVO_ERROR("ioctl(TCGETS2) failed, error = %d", errno);
    return -1;
  }
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  // The input speed follows the output speed unless it has bits of its own.
  tio.c_cflag &= ~(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = baudrate;
  tio.c_ospeed = baudrate;
  if (ioctl(fd, TCSETS2, &tio) != 0) {
    KIVO_ERROR("ioctl(TCSETS2) failed, error = %d", errno);
    return -2;
  }
  return 0;
}

bool serial_get_speed(int fd, uint32_t *ospeed, bool *explicit_rate) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  if (ospeed != nullptr) *ospeed = tio.c_ospeed;
  if (explicit_rate != nullptr) *explicit_rate = (tio.c_cflag & CBAUD) == BOTHER;
  return true;
}

bool serial_get_input_speed(int fd, uint32_t *ispeed, bool *explicit_input) {
  struct termios2 tio;
  if (ioctl(fd, TCGETS2, &tio) != 0) return false;
  if (ispeed != nullptr) *ispeed = tio.c_ispeed;
  if (explicit_input != nullptr) *explicit_input = ((tio.c_cflag >> IBSHIFT) & CBAUD) == BOTHER;
  return true;
}

}  // namespace kivo::internal
