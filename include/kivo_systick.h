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

/**
 * @brief The millisecond tick of the monotonic clock (32 bits, wraps about every 49.7 days).
 * @return The tick; never 0, so 0 may mean "not taken". Thread-safe.
 */
KIVO_API uint32_t kivo_systick_get(void);
/**
 * @brief The nanosecond tick of the monotonic clock (64 bits).
 * @return The tick; never 0. Thread-safe.
 */
KIVO_API uint64_t kivo_systick_nsec_get(void);
/**
 * @brief @p to minus @p from, modulo 2^32: the milliseconds from one tick to a later one.
 * @param from The earlier tick.
 * @param to   The later tick.
 * @return The difference; right across a wrap of the tick. Never fails.
 */
KIVO_API uint32_t kivo_systick_diff(uint32_t from, uint32_t to);
/**
 * @brief @p to minus @p from, modulo 2^64, for nanosecond ticks.
 * @param from The earlier tick.
 * @param to   The later tick.
 * @return The difference. Never fails.
 */
KIVO_API uint64_t kivo_systick_nsec_diff(uint64_t from, uint64_t to);
/**
 * @brief Compares two millisecond ticks, aware of the wrap (ticks less than half the range
 * apart).
 * @param a A tick.
 * @param b A tick.
 * @return 1 when @p a is the later tick, -1 when @p b is, 0 when they are equal. Never fails.
 */
KIVO_API int kivo_systick_compare(uint32_t a, uint32_t b);
/**
 * @brief Compares two nanosecond ticks, aware of the wrap.
 * @param a A tick.
 * @param b A tick.
 * @return 1 when @p a is the later tick, -1 when @p b is, 0 when they are equal. Never fails.
 */
KIVO_API int kivo_systick_nsec_compare(uint64_t a, uint64_t b);
/**
 * @brief Milliseconds since @p start, right across a wrap of the tick.
 * @param start A tick from kivo_systick_get().
 * @return kivo_systick_get() minus @p start. Thread-safe.
 */
KIVO_API uint32_t kivo_systick_elapsed(uint32_t start);
/**
 * @brief Nanoseconds since @p start.
 * @param start A tick from kivo_systick_nsec_get().
 * @return kivo_systick_nsec_get() minus @p start. Thread-safe.
 */
KIVO_API uint64_t kivo_systick_nsec_elapsed(uint64_t start);
/**
 * @brief Sleeps at least @p msec milliseconds on the monotonic clock, also when signals arrive.
 * @param msec Milliseconds; 0 counts as 1. Thread-safe.
 */
KIVO_API void kivo_systick_sleep(uint32_t msec);
/**
 * @brief Sleeps at least @p usec microseconds, also when signals arrive.
 * @param usec Microseconds; 0 counts as 1. Thread-safe.
 */
KIVO_API void kivo_systick_usleep(uint32_t usec);
/**
 * @brief Sleeps at least @p nsec nanoseconds, also when signals arrive.
 * @param nsec Nanoseconds; 0 counts as 1. Thread-safe.
 */
KIVO_API void kivo_systick_nsleep(uint32_t nsec);
/**
 * @brief The calendar (real-time clock) time @p msec milliseconds from now, for waits that take
 * an absolute real-time deadline. Prefer the monotonic waits of the library: a change of the
 * system time moves this deadline.
 * @param msec    Milliseconds from now.
 * @param abstime Receives the time; null is ignored (a DEBUG line). Thread-safe.
 */
KIVO_API void kivo_abstime_after_msec(uint32_t msec, struct timespec *abstime);

KIVO_END_DECLS

#endif /* KIVO_SYSTICK_H_ */
