/**
 * @file kivo_rwlock.h
 * @brief Read-write locks, private to the process or named.
 */
#ifndef KIVO_RWLOCK_H_
#define KIVO_RWLOCK_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the read-write lock module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_rwlock_init(void);
/** @brief Stops the read-write lock module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_rwlock_uninit(void);

/**
 * @brief A new read-write lock, free: many readers or one writer.
 * @param name Null makes a lock private to the process; any other name asks for a named lock in a
 *             shared memory segment "RWLOCK_<name>" that other processes open by the same name
 *             (at most 107 characters in all: a longer name fails, it is never cut). Holders of
 *             a named lock mark their holding with record locks on a side file next to the
 *             segment's name file (its name and ".holders"), which the kernel drops when a
 *             holder dies: a later locker that finds the lock busy and no live holder restores
 *             it, with a WARN.
 * @return The handle, owned by the caller (kivo_rwlock_destroy() or kivo_close_handle()); null
 * when memory is exhausted or the named lock cannot be made (an ERROR line says why).
 */
KIVO_API kivo_handle_t kivo_rwlock_create(const char *name);
/**
 * @brief Opens a named read-write lock that some process created with kivo_rwlock_create().
 * @param name Its name; null fails.
 * @return The handle, owned by the caller; null for a null name or when it cannot be opened.
 */
KIVO_API kivo_handle_t kivo_rwlock_open(const char *name);
/**
 * @brief Destroys a read-write lock; null is ignored. Also reached through kivo_close_handle().
 * @param handle The lock; no thread may hold it or wait for it. For a named lock only the
 *        creator's handle destroys the shared lock; an opener's handle just lets go of it.
 */
KIVO_API void kivo_rwlock_destroy(kivo_handle_t handle);
/**
 * @brief Takes the lock exclusively (write), waiting at most @p timeout_ms.
 * @param handle     The lock.
 * @param timeout_ms Milliseconds; 0xFFFFFFFF waits without limit, 0 tries once.
 * @return true when held; false for a null handle (an ERROR line "invalid rwlock handle!"), when
 * the time-out passed, or when the platform refuses (a WARN line with the error). Thread-safe.
 */
KIVO_API bool kivo_rwlock_wrlock(kivo_handle_t handle, uint32_t timeout_ms);
/**
 * @brief Takes the lock shared (read), waiting at most @p timeout_ms.
 * @param handle     The lock.
 * @param timeout_ms Milliseconds; 0xFFFFFFFF waits without limit, 0 tries once.
 * @return true when held; false for a null handle (an ERROR line), when the time-out passed, or
 * when the platform refuses. Thread-safe.
 */
KIVO_API bool kivo_rwlock_rdlock(kivo_handle_t handle, uint32_t timeout_ms);
/**
 * @brief Releases whichever lock (read or write) the calling thread holds.
 * @param handle The lock; null logs "invalid rwlock handle!" at ERROR and does nothing.
 */
KIVO_API void kivo_rwlock_unlock(kivo_handle_t handle);

/**
 * @brief kivo_rwlock_wrlock() with INFO lines before and after that name the caller.
 * Reached through KIVO_RWLOCK_WRLOCK_DBG().
 * @param file       The caller's source file (may be null).
 * @param line       The caller's line.
 * @param func       The caller's function (may be null).
 * @param handle     The lock.
 * @param timeout_ms As for kivo_rwlock_wrlock().
 * @return As kivo_rwlock_wrlock().
 */
KIVO_API bool kivo_rwlock_wrlock_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle, uint32_t timeout_ms);
/**
 * @brief kivo_rwlock_rdlock() with INFO lines before and after that name the caller.
 * Reached through KIVO_RWLOCK_RDLOCK_DBG().
 * @param file       The caller's source file (may be null).
 * @param line       The caller's line.
 * @param func       The caller's function (may be null).
 * @param handle     The lock.
 * @param timeout_ms As for kivo_rwlock_rdlock().
 * @return As kivo_rwlock_rdlock().
 */
KIVO_API bool kivo_rwlock_rdlock_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle, uint32_t timeout_ms);
/**
 * @brief kivo_rwlock_unlock() with INFO lines before and after that name the caller.
 * Reached through KIVO_RWLOCK_UNLOCK_DBG().
 * @param file   The caller's source file (may be null).
 * @param line   The caller's line.
 * @param func   The caller's function (may be null).
 * @param handle The lock.
 */
KIVO_API void kivo_rwlock_unlock_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle);

#define KIVO_RWLOCK_WRLOCK_DBG(h, timeout_ms) \
  kivo_rwlock_wrlock_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h), (timeout_ms))
#define KIVO_RWLOCK_RDLOCK_DBG(h, timeout_ms) \
  kivo_rwlock_rdlock_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h), (timeout_ms))
#define KIVO_RWLOCK_UNLOCK_DBG(h) kivo_rwlock_unlock_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h))

KIVO_END_DECLS

#endif /* KIVO_RWLOCK_H_ */
