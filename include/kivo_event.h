/**
 * @file kivo_event.h
 * @brief Events: a boolean state with manual-reset or auto-reset semantics that threads of one
 * process wait on with a time-out.
 */
#ifndef KIVO_EVENT_H_
#define KIVO_EVENT_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_event_init(void);
KIVO_API void kivo_event_uninit(void);

/* A new event, set already when `initial_state` is true; null when memory is
 * exhausted. A manual-reset event stays set until reset; an auto-reset one is
 * reset by the wait it satisfies. */
KIVO_API kivo_handle_t kivo_event_create(bool manual_reset, bool initial_state);
/* Null is ignored; no thread may still wait on it. Also reached through
 * kivo_close_handle. */
KIVO_API void kivo_event_destroy(kivo_handle_t handle);
/* True, or false for a null handle. */
KIVO_API bool kivo_event_set(kivo_handle_t handle);
KIVO_API bool kivo_event_reset(kivo_handle_t handle);
/* True when the event was or became set within `timeout_ms` milliseconds
 * (0xFFFFFFFF without limit, 0 does not wait); false for a null handle. */
KIVO_API bool kivo_event_wait(kivo_handle_t handle, uint32_t timeout_ms);

KIVO_END_DECLS

#endif /* KIVO_EVENT_H_ */
