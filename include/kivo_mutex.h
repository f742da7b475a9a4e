/**
 * @file kivo_mutex.h
 * @brief Mutexes: non-recursive locks, private to the process or named.
 */
#ifndef KIVO_MUTEX_H_
#define KIVO_MUTEX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the mutex module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_mutex_init(void);
/** @brief Stops the mutex module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_mutex_uninit(void);

/**
 * @brief A new non-recursive mutex, free.
 * @param flag Has no effect.
 * @param name Null makes a mutex private to the process. Any other name asks for a named mutex
 *             that other processes open by the same name; it lives in a shared memory segment.
 * @return The handle, owned by the caller (kivo_mutex_destroy() or kivo_close_handle()); null
 * when memory is exhausted or the named mutex cannot be made (an ERROR line says why).
 */
KIVO_API kivo_handle_t kivo_mutex_create(bool flag, const char *name);
/**
 * @brief Opens a named mutex that some process created with kivo_mutex_create().
 * @param name Its name; null fails.
 * @return The handle, owned by the caller; null for a null name or when the named mutex cannot be
 * opened (an ERROR line says why).
 */
KIVO_API kivo_handle_t kivo_mutex_open(const char *name);
/**
 * @brief Destroys a mutex; null is ignored. Also reached through kivo_close_handle().
 * @param handle The mutex; no thread may hold it or wait for it.
 */
KIVO_API void kivo_mutex_destroy(kivo_handle_t handle);
/**
 * @brief Takes the mutex, waiting without limit. Not recursive: the owner must not lock again.
 * @param handle The mutex.
 * @return 0 when taken; the platform's error number (positive) when the lock fails; -1 for a
 * null handle. Thread-safe.
 */
KIVO_API int32_t kivo_mutex_lock(kivo_handle_t handle);
/**
 * @brief Releases the mutex, held by the calling thread.
 * @param handle The mutex.
 * @return 0 when released; the platform's error number when it fails; -1 for a null handle.
 */
KIVO_API int32_t kivo_mutex_unlock(kivo_handle_t handle);

KIVO_END_DECLS

#endif /* KIVO_MUTEX_H_ */
