/**
 * @file kivo_mutex.h
 * @brief Mutexes: non-recursive locks, private to the process or named.
 */
#ifndef KIVO_MUTEX_H_
#define KIVO_MUTEX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_mutex_init(void);
KIVO_API void kivo_mutex_uninit(void);

/* `flag` has no effect. A null `name` makes a private mutex; any other name
 * a named one that other processes open by the same name. */
KIVO_API kivo_handle_t kivo_mutex_create(bool flag, const char *name);
/* Opens a named mutex that some process created. */
KIVO_API kivo_handle_t kivo_mutex_open(const char *name);
/* Null is ignored. Also reached through kivo_close_handle. */
KIVO_API void kivo_mutex_destroy(kivo_handle_t handle);
/* 0 on success, the platform's error number on failure, -1 for null. Lock
 * waits without limit. */
KIVO_API int32_t kivo_mutex_lock(kivo_handle_t handle);
KIVO_API int32_t kivo_mutex_unlock(kivo_handle_t handle);

KIVO_END_DECLS

#endif /* KIVO_MUTEX_H_ */
