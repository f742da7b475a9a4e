/**
 * @file kivo_algorithm.h
 * @brief Checksums.
 */
#ifndef KIVO_ALGORITHM_H_
#define KIVO_ALGORITHM_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_algorithm_init(void);
KIVO_API void kivo_algorithm_uninit(void);

/* CRC-16/MODBUS (reflected 0x8005, initial 0xFFFF, no final XOR); the low
 * byte of the result is transmitted first. */
KIVO_API uint16_t kivo_algorithm_crc_16(const void *data, uint16_t len);
/* The Internet checksum: the host-order word which, stored in memory, is the
 * checksum field in network order. A negative `len` sums nothing. */
KIVO_API uint16_t kivo_algorithm_inet_chksum(const void *data, int len);
/* Greatest common divisor; gcd(0, x) is x. */
KIVO_API uint64_t kivo_gcd_u64(uint64_t a, uint64_t b);

KIVO_END_DECLS

#endif /* KIVO_ALGORITHM_H_ */
