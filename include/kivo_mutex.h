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
 *             that other processes open by the same name; it lives in the shared memory segment
 *             "MUTEX_<name>" (at most 107 characters in all: a longer name fails, it is never
 *             cut). A named mutex is robust: see kivo_mutex_lock().
 * @return The handle, owned by the caller (kivo_mutex_destroy() or kivo_close_handle()); null
 * when memory is exhausted or the named mutex cannot be made, for instance because a live
 * process already created that name (an ERROR line says why).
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
 * @param handle The mutex; no thread may hold it or wait for it. For a named mutex only the
 *        creator's handle destroys the shared lock (and removes its segment); an opener's
 *        handle just lets go of it.
 */
KIVO_API void kivo_mutex_destroy(kivo_handle_t handle);
/**
 * @brief Takes the mutex, waiting without limit. Not recursive: the owner must not lock again.
 * @param handle The mutex.
 * @return 0 when taken; the platform's error number (positive) when the lock fails; -1 for a
 * null handle. When the holder of a named mutex died holding it (killed, for instance), the
 * lock is made consistent, a WARN line says so, and 0 is returned. Thread-safe.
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
