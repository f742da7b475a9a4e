// Line settings of the serial-port module as changes of a termios record, so
// they can be checked apart from a driver that keeps only some of them (a
// pseudo terminal forces 8 data bits and no parity). Not installed.
#ifndef KIVO_SERIAL_LINE_H_
#define KIVO_SERIAL_LINE_H_

#include <stdint.h>
#include <termios.h>

namespace kivo::internal {

void apply_parity(struct termios *t, int32_t parity);
void apply_bytesize(struct termios *t, int32_t bytesize);
void apply_stopbits(struct termios *t, int32_t stopbits);

}  // namespace kivo::internal

#endif  // KIVO_SERIAL_LINE_H_
