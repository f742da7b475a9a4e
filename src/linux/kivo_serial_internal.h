// Internal pieces of the serial-port module: the line settings, the custom-rate
// path (built in its own unit, because the kernel's termios2 header clashes
// with the C library's termios), the lock files and the seams the tests use.
// Not installed.
#ifndef KIVO_SERIAL_INTERNAL_H_
#define KIVO_SERIAL_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

namespace kivo::internal {

// Room for a port's name and its device node, the terminator included.
constexpr size_t kSerialNameMax = 256;

// Configures a freshly opened device: raw, the given line settings, local
// mode, a read returns as soon as one byte is there; false on failure.
bool serial_configure(int fd, const char *port_name, uint32_t baudrate, int32_t bytesize,
                      int32_t stopbits, int32_t parity);

// Each changes one line setting after the output drained and restores a
// custom `baudrate` (a standard write resets it). 0, -1 (reading the
// attributes failed or no device), -2 (writing them failed), or the custom
// path's result.
int32_t serial_set_line_rate(int fd, const char *port_name, uint32_t baudrate);
int32_t serial_set_line_bytesize(int fd, const char *port_name, uint32_t baudrate,
                                 int32_t bytesize);
int32_t serial_set_line_stopbits(int fd, const char *port_name, uint32_t baudrate,
                                 int32_t stopbits);
int32_t serial_set_line_parity(int fd, const char *port_name, uint32_t baudrate, int32_t parity);

// Takes the lock file of device node `node`: its descriptor, held, or -1
// (logged) when another holder has it or the file cannot be opened safely.
int serial_lock_port(const char *node);

// Releases and closes a descriptor from serial_lock_port; -1 is ignored.
void serial_unlock_port(int fd);

// Applies `baudrate` as an explicit rate through the extended attributes.
// 0, -1 (reading them failed), -2 (writing them failed).
int32_t serial_set_custom_baudrate(int fd, uint32_t baudrate);

// Reads the extended attributes' output speed and whether it is an explicit
// rate; false when the request fails. Used by the tests and the tool.
bool serial_get_speed(int fd, uint32_t *ospeed, bool *explicit_rate);

// The same for the input direction: its speed and whether the input-speed
// bits select an explicit rate of their own.
bool serial_get_input_speed(int fd, uint32_t *ispeed, bool *explicit_input);

}  // namespace kivo::internal

extern "C" {

// Modem-status and break requests go through this function (a pseudo
// terminal has no modem lines); null restores ioctl(2).
typedef int (*kivo_testing_serial_ioctl_t)(int fd, unsigned long request, void *arg);
void kivo_testing_serial_set_ioctl(kivo_testing_serial_ioctl_t fn);

// Directory searched by kivo_serial_get_tty_name_by_id; null restores
// "/dev/serial/by-id".
void kivo_testing_serial_set_by_id_dir(const char *dir);

// How long a write may keep retrying, in milliseconds; 0 restores 60000.
void kivo_testing_serial_set_write_budget(uint32_t msec);

// The device descriptor of a port, for tests that inspect its settings.
int kivo_testing_serial_fd(void *handle);
}

#endif  // KIVO_SERIAL_INTERNAL_H_
