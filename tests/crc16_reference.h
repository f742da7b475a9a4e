// The textbook CRC-16/MODBUS loop, eight shifts per byte: the reference the
// table-driven one is checked and measured against.
#ifndef KIVO_TESTS_CRC16_REFERENCE_H_
#define KIVO_TESTS_CRC16_REFERENCE_H_

#include <stddef.h>
#include <stdint.h>

namespace kivo_test {

inline uint16_t crc16_bitwise(const uint8_t *p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

}  // namespace kivo_test

#endif  // KIVO_TESTS_CRC16_REFERENCE_H_
