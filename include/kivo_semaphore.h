/**
 * @file kivo_semaphore.h
 * @brief Semaphores: counting semaphores, private to the process or named so that other
 * processes can open them.
 */
#ifndef KIVO_SEMAPHORE_H_
#define KIVO_SEMAPHORE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the semaphore module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_semaphore_init(void);
/** @brief Stops the semaphore module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_semaphore_uninit(void);

/**
 * @brief A new counting semaphore, private or named.
 * @param name          Null makes a semaphore private to the process. A name shorter than
 *                      KIVO_NAME_MAX creates the system-wide semaphore "/NAME" (mode 0666),
 *                      replacing any earlier one of that name; the creating handle removes the name
 *                      when it is destroyed.
 * @param initial_count The count it starts with.
 * @return The handle, owned by the caller (kivo_semaphore_destroy() or kivo_close_handle()); null
 * when the name is too long or the system refuses (an ERROR line says which), or memory is
 * exhausted.
 */
KIVO_API kivo_handle_t kivo_semaphore_create(const char *name, uint32_t initial_count);
/**
 * @brief Opens a named semaphore that some process created.
 * @param name Its name without the leading "/"; null fails.
 * @return The handle, owned by the caller (destroying it does not remove the name); null for a
 * null or too long name or when no such semaphore exists (a TRACE line).
 */
KIVO_API kivo_handle_t kivo_semaphore_open(const char *name);
/**
 * @brief Destroys a semaphore handle; null is ignored. Also reached through kivo_close_handle().
 * A named semaphore is closed, and its name removed when this handle created it.
 * @param handle The semaphore; no thread of this process may still wait on it.
 */
KIVO_API void kivo_semaphore_destroy(kivo_handle_t handle);
/**
 * @brief Takes one count, waiting at most @p timeout_ms.
 * A limited wait polls with growing pauses (1 ms at first, at most 100 ms, never sleeping past
 * the deadline) on the monotonic tick.
 * @param handle     The semaphore.
 * @param timeout_ms Milliseconds; 0xFFFFFFFF waits without limit, 0 tries once.
 * @return true when a count was taken; false when the time-out passed, the wait failed, or for a
 * null handle. Thread-safe, also across processes for a named semaphore.
 */
KIVO_API bool kivo_semaphore_wait(kivo_handle_t handle, uint32_t timeout_ms);
/**
 * @brief Adds @p count to the semaphore, waking as many waiters.
 * @param handle   The semaphore; null does nothing.
 * @param count    How many counts to add; adding stops at the platform's maximum.
 * @param previous When not null, receives the count before the release.
 * Thread-safe.
 */
KIVO_API void kivo_semaphore_release(kivo_handle_t handle, uint32_t count, int32_t *previous);

KIVO_END_DECLS

#endif /* KIVO_SEMAPHORE_H_ */
