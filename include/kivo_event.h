/**
 * @file kivo_event.h
 * @brief Events: a boolean state with manual-reset or auto-reset semantics that threads of one
 * process wait on with a time-out.
 */
#ifndef KIVO_EVENT_H_
#define KIVO_EVENT_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the event module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_event_init(void);
/** @brief Stops the event module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_event_uninit(void);

/**
 * @brief A new event: a boolean state that threads of one process wait on.
 * @param manual_reset  true: once set it stays set, and wakes every waiter, until
 *                      kivo_event_reset(); false (auto-reset): the one wait it satisfies resets it.
 * @param initial_state true creates it set.
 * @return The handle, owned by the caller (kivo_event_destroy() or kivo_close_handle()); null when
 * memory or the platform's lock or condition is exhausted.
 */
KIVO_API kivo_handle_t kivo_event_create(bool manual_reset, bool initial_state);
/**
 * @brief Destroys an event; null is ignored. Also reached through kivo_close_handle().
 * @param handle The event; no thread may still wait on it.
 */
KIVO_API void kivo_event_destroy(kivo_handle_t handle);
/**
 * @brief Sets the event: a manual-reset event wakes every waiter, an auto-reset one wakes one.
 * @param handle The event.
 * @return true; false for a null handle. Thread-safe.
 */
KIVO_API bool kivo_event_set(kivo_handle_t handle);
/**
 * @brief Clears the event.
 * @param handle The event.
 * @return true; false for a null handle. Thread-safe.
 */
KIVO_API bool kivo_event_reset(kivo_handle_t handle);
/**
 * @brief Waits until the event is set, at most @p timeout_ms, on the monotonic clock.
 * @param handle     The event.
 * @param timeout_ms Milliseconds; 0xFFFFFFFF waits without limit, 0 only looks.
 * @return true when the event was or became set in time (an auto-reset event is reset by this
 * wait); false when the time-out passed or for a null handle. Thread-safe.
 */
KIVO_API bool kivo_event_wait(kivo_handle_t handle, uint32_t timeout_ms);

KIVO_END_DECLS

#endif /* KIVO_EVENT_H_ */
