/**
 * @file kivo_systick.h
 * @brief Ticks of the monotonic clock and sleeping. The 32-bit millisecond tick wraps about
 * every 49.7 days: compare and subtract it only with these functions. No tick is ever 0, so
 * callers may use 0 for "not taken".
 */
#ifndef KIVO_SYSTICK_H_
#define KIVO_SYSTICK_H_

#include "kivo.h"

struct timespec;

KIVO_BEGIN_DECLS

KIVO_API uint32_t kivo_systick_get(void);
KIVO_API uint64_t kivo_systick_nsec_get(void);
/* to - from, modulo the tick width. */
KIVO_API uint32_t kivo_systick_diff(uint32_t from, uint32_t to);
KIVO_API uint64_t kivo_systick_nsec_diff(uint64_t from, uint64_t to);
/* 1 when a is the later tick, -1 when b is, 0 when equal (wrap-aware). */
KIVO_API int kivo_systick_compare(uint32_t a, uint32_t b);
KIVO_API int kivo_systick_nsec_compare(uint64_t a, uint64_t b);
KIVO_API uint32_t kivo_systick_elapsed(uint32_t start);
KIVO_API uint64_t kivo_systick_nsec_elapsed(uint64_t start);
/* Sleep at least the given time (0 counts as 1), also when signals arrive. */
KIVO_API void kivo_systick_sleep(uint32_t msec);
KIVO_API void kivo_systick_usleep(uint32_t usec);
KIVO_API void kivo_systick_nsleep(uint32_t nsec);
/* The calendar time msec from now, for waits that take a real-time deadline. */
KIVO_API void kivo_abstime_after_msec(uint32_t msec, struct timespec *abstime);

KIVO_END_DECLS

#endif /* KIVO_SYSTICK_H_ */
