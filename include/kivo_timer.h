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

/* Null for a bad kind or when no timer can be made. `callback` may be null. */
KIVO_API kivo_handle_t kivo_timer_create(uint32_t kind, kivo_timer_callback_t callback, void *arg1,
                                         void *arg2);
/* 0, or a negative value. Restarts a started timer. */
KIVO_API int32_t kivo_timer_start(kivo_handle_t timer, uint64_t interval_ns, uint64_t offset_ns);
/* Ends the callback thread and disarms the timer. Not from its own callback. */
KIVO_API void kivo_timer_stop(kivo_handle_t timer);
KIVO_API void kivo_timer_destroy(kivo_handle_t timer);
KIVO_API bool kivo_timer_is_started(kivo_handle_t timer);
KIVO_API int32_t kivo_timer_get_remain_time(kivo_handle_t timer, uint64_t *remain_ns);
KIVO_API int32_t kivo_timer_get_interval(kivo_handle_t timer, uint64_t *interval_ns);
/* Expiries since the last read (at least 1), 0 on time-out, negative on
 * failure. Only for timers without a callback. */
KIVO_API int32_t kivo_timer_wait(kivo_handle_t timer, uint32_t timeout_ns);

KIVO_API bool kivo_timer_init(void);
KIVO_API void kivo_timer_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_TIMER_H_ */
