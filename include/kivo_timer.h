/**
 * @file kivo_timer.h
 * @brief Periodic timers on timer file descriptors: a calendar timer fires at whole multiples
 * of its interval on the real-time clock (plus an offset); a monotonic one an interval after
 * its start and every interval after that. With a callback the timer runs a thread of its own;
 * without one the caller waits on it. Intervals and waits count nanoseconds.
 */
#ifndef KIVO_TIMER_H_
#define KIVO_TIMER_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Kinds of kivo_timer_create. */
#define KIVO_TIMER_CALENDAR 1
#define KIVO_TIMER_MONOTONIC 2

/* Waits of kivo_timer_wait without limit. */
#define KIVO_TIMER_WAIT_INFINITE 0xFFFFFFFFu

/* Called at each expiry with the expiries since the last call and the next
 * expiry (calendar timers); the result is ignored. */
typedef int32_t (*kivo_timer_callback_t)(kivo_handle_t timer, uint64_t expirations, int64_t seconds,
                                         uint32_t nanoseconds, void *arg1, void *arg2);

/**
 * @brief A new timer, not started.
 * @param kind     KIVO_TIMER_CALENDAR (real-time clock: fires at whole multiples of the interval
 *                 plus the offset, and is set again when the system time is changed) or
 *                 KIVO_TIMER_MONOTONIC (fires an interval after its start and every interval after
 *                 that); any other value fails.
 * @param callback Null: the caller waits with kivo_timer_wait(). Otherwise a thread
 *                 "kivo_timer_proc" of the timer calls it at each expiry.
 * @param arg1     Passed to the callback (borrowed while the timer runs).
 * @param arg2     Passed to the callback.
 * @return The handle, owned by the caller (kivo_timer_destroy() or kivo_close_handle()); null for
 * a bad kind, when memory is exhausted or no timer descriptor can be made (an ERROR line).
 */
KIVO_API kivo_handle_t kivo_timer_create(uint32_t kind, kivo_timer_callback_t callback, void *arg1,
                                         void *arg2);
/**
 * @brief Starts the timer, or restarts a started one with the new setting.
 * @param timer       The timer.
 * @param interval_ns The period in nanoseconds; 0 fails.
 * @param offset_ns   Calendar timers: nanoseconds after each whole multiple of the interval; the
 *                    first expiry is at least one interval (and one second) ahead. Ignored by
 *                    monotonic timers.
 * @return 0; KIVO_ERRLN for a null timer or a zero interval, when the clock cannot be read or set,
 * or when the callback thread cannot start (the timer is left stopped). Not from the timer's own
 * callback.
 */
KIVO_API int32_t kivo_timer_start(kivo_handle_t timer, uint64_t interval_ns, uint64_t offset_ns);
/**
 * @brief Ends the callback thread (waiting for a running callback) and disarms the timer.
 * @param timer The timer; null is ignored. Not from the timer's own callback.
 */
KIVO_API void kivo_timer_stop(kivo_handle_t timer);
/**
 * @brief Stops and frees the timer; null is ignored. Also reached through kivo_close_handle().
 * @param timer The timer; not from its own callback, and no thread may still wait on it.
 */
KIVO_API void kivo_timer_destroy(kivo_handle_t timer);
/**
 * @brief Whether the timer is armed.
 * @param timer The timer.
 * @return true when an expiry is pending; false when stopped or for a null timer.
 */
KIVO_API bool kivo_timer_is_started(kivo_handle_t timer);
/**
 * @brief Nanoseconds until the next expiry.
 * @param timer     The timer.
 * @param remain_ns Receives the time left, 0 when the timer is stopped; null fails.
 * @return 0; KIVO_ERRLN for a null argument or when the platform cannot read the timer.
 */
KIVO_API int32_t kivo_timer_get_remain_time(kivo_handle_t timer, uint64_t *remain_ns);
/**
 * @brief The timer's period in nanoseconds.
 * @param timer       The timer.
 * @param interval_ns Receives the period, 0 when the timer is stopped; null fails.
 * @return 0; KIVO_ERRLN for a null argument or when the platform cannot read the timer.
 */
KIVO_API int32_t kivo_timer_get_interval(kivo_handle_t timer, uint64_t *interval_ns);
/**
 * @brief Waits for the next expiry of a timer created without a callback.
 * @param timer      The timer, started.
 * @param timeout_ns Nanoseconds (not milliseconds); KIVO_TIMER_WAIT_INFINITE waits without
 *                   limit, 0 only looks.
 * @return The number of expiries since the last read (at least 1, at most INT32_MAX); 0 when the
 * time-out passed; KIVO_ERRLN for a null timer, a timer that is not started or has a callback (a
 * WARN line), or when waiting or reading fails (an ERROR line). One waiting thread per timer.
 */
KIVO_API int32_t kivo_timer_wait(kivo_handle_t timer, uint32_t timeout_ns);

/**
 * @brief Starts the timer module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_timer_init(void);
/** @brief Stops the timer module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_timer_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_TIMER_H_ */
