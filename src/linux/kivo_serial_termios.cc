// Line settings of serial ports through the C library's terminal attributes;
// explicit rates outside the standard table go through the extended
// attributes (kivo_serial_termios2.cc).
#include <termios.h>

#include "kivo.h"
#include "kivo_serial.h"
#include "kivo_serial_internal.h"
#include "kivo_serial_line.h"

using kivo::internal::apply_bytesize;
using kivo::internal::apply_parity;
using kivo::internal::apply_stopbits;

namespace {

speed_t standard_speed(uint32_t baudrate, bool *found) {
  static const struct {
    uint32_t rate;
    speed_t speed;
  } kRates[] = {{0, B0},         {50, B50},         {75, B75},        {110, B110},
                {134, B134},     {150, B150},       {200, B200},      {300, B300},
                {600, B600},     {1200, B1200},     {1800, B1800},    {2400, B2400},
                {4800, B4800},   {9600, B9600},     {19200, B19200},  {38400, B38400},
                {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto &r : kRates) {
    if (r.rate == baudrate) {
      *found = true;
      return r.speed;
    }
  }
  *found = false;
  return B9600;
}

bool is_standard_rate(uint32_t baudrate) {
  bool found;
  standard_speed(baudrate, &found);
  return found;
}

// A standard speed for both directions. The input-speed bits are cleared so
// that the input follows the output: an explicit input rate left by the
// custom path (or by an earlier process) would otherwise stay in force.
void set_standard_speed(struct termios *t, speed_t speed) {
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
  t->c_cflag &= ~CIBAUD;
}

void trace_attr(int stage, const struct termios *t) {
  KIVO_TRACE(
      "tcgetattr(%d) c_iflag = %x, c_oflag = %x, c_cflag = %x, c_lflag = %x, c_line = %x, "
      "c_ispeed = %u, c_ospeed = %u",
      stage, t->c_iflag, t->c_oflag, t->c_cflag, t->c_lflag, t->c_line, cfgetispeed(t),
      cfgetospeed(t));
}

// Shared shape of the setters: read, change one thing, write back after the
// output drained, then restore a custom rate (a standard write resets it).
template <typename Change>
int32_t change_attr(int fd, const char *port_name, uint32_t baudrate, Change change) {
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) {
    KIVO_ERROR("fail to get attr on port %s", port_name);
    return -1;
  }
  change(&t);
  // Drain first, then write at once: TCSADRAIN on a non-blocking descriptor
  // is refused by some drivers.
  tcdrain(fd);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    KIVO_ERROR("fail to set attr");
    return -2;
  }
  if (!is_standard_rate(baudrate)) return kivo::internal::serial_set_custom_baudrate(fd, baudrate);
  return 0;
}

}  // namespace

namespace kivo::internal {

void apply_parity(struct termios *t, int32_t parity) {
  switch (parity) {
    case KIVO_SERIAL_PARITY_ODD:
      t->c_cflag |= PARENB | PARODD;
      t->c_cflag &= ~CMSPAR;
      break;
    case KIVO_SERIAL_PARITY_EVEN:
      t->c_cflag |= PARENB;
      t->c_cflag &= ~(PARODD | CMSPAR);
      break;
    case KIVO_SERIAL_PARITY_MARK:
      t->c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case KIVO_SERIAL_PARITY_SPACE:
      t->c_cflag |= PARENB | CMSPAR;
      t->c_cflag &= ~PARODD;
      break;
    default:
      // The odd and stick flags are left as they were.
      t->c_cflag &= ~PARENB;
      t->c_iflag |= IGNPAR;
      t->c_iflag &= ~INPCK;
      return;
  }
  t->c_iflag &= ~(INPCK | IGNPAR);
}

void apply_bytesize(struct termios *t, int32_t bytesize) {
  t->c_cflag &= ~CSIZE;
  switch (bytesize) {
    case 5:
      t->c_cflag |= CS5;
      break;
    case 6:
      t->c_cflag |= CS6;
      break;
    case 7:
      t->c_cflag |= CS7;
      break;
    default:
      t->c_cflag |= CS8;
      break;
  }
}

void apply_stopbits(struct termios *t, int32_t stopbits) {
  if (stopbits == 2) {
    t->c_cflag |= CSTOPB;
  } else {
    t->c_cflag &= ~CSTOPB;
  }
}

// Configures a freshly opened device: raw, the caller's line settings,
// local mode, a read returns as soon as one byte is there.
bool serial_configure(int fd, const char *port_name, uint32_t baudrate, int32_t bytesize,
                      int32_t stopbits, int32_t parity) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    KIVO_ERROR("fail to get attr on port %s", port_name);
    return false;
  }
  trace_attr(0, &t);
  cfmakeraw(&t);
  trace_attr(1, &t);
  apply_parity(&t, parity);
  bool standard;
  speed_t speed = standard_speed(baudrate, &standard);
  if (standard) set_standard_speed(&t, speed);
  apply_bytesize(&t, bytesize);
  t.c_cflag &= ~CRTSCTS;
  apply_stopbits(&t, stopbits);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  trace_attr(2, &t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    KIVO_ERROR("fail to set attr");
    return false;
  }
  if (!standard && kivo::internal::serial_set_custom_baudrate(fd, baudrate) != 0) return false;
  return true;
}

int32_t serial_set_line_rate(int fd, const char *port_name, uint32_t baudrate) {
  bool standard;
  speed_t speed = standard_speed(baudrate, &standard);
  // change_attr restores a custom rate itself after the standard write.
  return change_attr(fd, port_name, baudrate, [&](struct termios *t) {
    if (standard) set_standard_speed(t, speed);
  });
}

int32_t serial_set_line_bytesize(int fd, const char *port_name, uint32_t baudrate,
                                 int32_t bytesize) {
  return change_attr(fd, port_name, baudrate,
                     [&](struct termios *t) { apply_bytesize(t, bytesize); });
}

int32_t serial_set_line_stopbits(int fd, const char *port_name, uint32_t baudrate,
                                 int32_t stopbits) {
  return change_attr(fd, port_name, baudrate,
                     [&](struct termios *t) { apply_stopbits(t, stopbits); });
}

int32_t serial_set_line_parity(int fd, const char *port_name, uint32_t baudrate, int32_t parity) {
  return change_attr(fd, port_name, baudrate, [&](struct termios *t) { apply_parity(t, parity); });
}

}  // namespace kivo::internal
