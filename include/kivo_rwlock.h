/**
 * @file kivo_rwlock.h
 * @brief Read-write locks, private to the process or named.
 */
#ifndef KIVO_RWLOCK_H_
#define KIVO_RWLOCK_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_rwlock_init(void);
KIVO_API void kivo_rwlock_uninit(void);

/* A null `name` makes a private lock; any other name a named one. */
KIVO_API kivo_handle_t kivo_rwlock_create(const char *name);
KIVO_API kivo_handle_t kivo_rwlock_open(const char *name);
/* Null is ignored. Also reached through kivo_close_handle. */
KIVO_API void kivo_rwlock_destroy(kivo_handle_t handle);
/* True when the write (exclusive) or read (shared) lock is held.
 * 0xFFFFFFFF waits without limit, 0 tries once. */
KIVO_API bool kivo_rwlock_wrlock(kivo_handle_t handle, uint32_t timeout_ms);
KIVO_API bool kivo_rwlock_rdlock(kivo_handle_t handle, uint32_t timeout_ms);
/* Releases whichever lock the caller holds. */
KIVO_API void kivo_rwlock_unlock(kivo_handle_t handle);

/* Debug twins: log the caller's position around the operation. */
KIVO_API bool kivo_rwlock_wrlock_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle, uint32_t timeout_ms);
KIVO_API bool kivo_rwlock_rdlock_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle, uint32_t timeout_ms);
KIVO_API void kivo_rwlock_unlock_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle);

#define KIVO_RWLOCK_WRLOCK_DBG(h, timeout_ms) \
  kivo_rwlock_wrlock_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h), (timeout_ms))
#define KIVO_RWLOCK_RDLOCK_DBG(h, timeout_ms) \
  kivo_rwlock_rdlock_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h), (timeout_ms))
#define KIVO_RWLOCK_UNLOCK_DBG(h) kivo_rwlock_unlock_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h))

KIVO_END_DECLS

#endif /* KIVO_RWLOCK_H_ */
