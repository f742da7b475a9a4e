/**
 * @file kivo_semaphore.h
 * @brief Semaphores: counting semaphores, private to the process or named so that other
 * processes can open them.
 */
#ifndef KIVO_SEMAPHORE_H_
#define KIVO_SEMAPHORE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_semaphore_init(void);
KIVO_API void kivo_semaphore_uninit(void);

/* A null `name` makes a private semaphore. A name (shorter than
 * KIVO_NAME_MAX) creates the named semaphore "/<name>", replacing any earlier
 * one; the creating handle removes the name when destroyed. */
KIVO_API kivo_handle_t kivo_semaphore_create(const char *name, uint32_t initial_count);
/* Opens an existing named semaphore. */
KIVO_API kivo_handle_t kivo_semaphore_open(const char *name);
/* Null is ignored. Also reached through kivo_close_handle. */
KIVO_API void kivo_semaphore_destroy(kivo_handle_t handle);
/* True when one count was taken within `timeout_ms` milliseconds
 * (0xFFFFFFFF without limit, 0 tries once); false for a null handle. */
KIVO_API bool kivo_semaphore_wait(kivo_handle_t handle, uint32_t timeout_ms);
/* Adds `count`; `previous`, when not null, receives the value before. A null
 * handle does nothing. */
KIVO_API void kivo_semaphore_release(kivo_handle_t handle, uint32_t count, int32_t *previous);

KIVO_END_DECLS

#endif /* KIVO_SEMAPHORE_H_ */
