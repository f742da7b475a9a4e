/**
 * @file kivo_algorithm.h
 * @brief Checksums.
 */
#ifndef KIVO_ALGORITHM_H_
#define KIVO_ALGORITHM_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the checksum module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_algorithm_init(void);
/** @brief Stops the checksum module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_algorithm_uninit(void);

/**
 * @brief CRC-16/MODBUS of @p len bytes: reflected polynomial 0x8005, initial value 0xFFFF, no
 * final XOR. The low byte of the result is transmitted first.
 * @param data The bytes; null sums nothing.
 * @param len  How many bytes.
 * @return The CRC; 0xFFFF for no bytes. Thread-safe.
 */
KIVO_API uint16_t kivo_algorithm_crc_16(const void *data, uint16_t len);
/**
 * @brief The Internet checksum (one's complement of the one's-complement sum of 16-bit words) of
 * @p len bytes.
 * @param data The bytes; null sums nothing.
 * @param len  How many bytes; a negative length sums nothing.
 * @return The host-order word which, stored in memory as it is, is the checksum field in network
 * order. Thread-safe.
 */
KIVO_API uint16_t kivo_algorithm_inet_chksum(const void *data, int len);
/**
 * @brief Greatest common divisor.
 * @param a A number.
 * @param b A number.
 * @return gcd(a, b); gcd(0, x) is x. Never fails.
 */
KIVO_API uint64_t kivo_gcd_u64(uint64_t a, uint64_t b);

KIVO_END_DECLS

#endif /* KIVO_ALGORITHM_H_ */
