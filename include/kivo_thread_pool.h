/**
 * @file kivo_thread_pool.h
 * @brief Thread pools: each job borrows an idle worker thread, which returns to the pool when
 * the job ends. Workers are created lazily up to a maximum.
 */
#ifndef KIVO_THREAD_POOL_H_
#define KIVO_THREAD_POOL_H_

#include "kivo.h"
#include "kivo_thread.h"

KIVO_BEGIN_DECLS

/* Wait of kivo_thread_pool_start_thread for a free worker. */
#define KIVO_THREAD_POOL_DEFAULT_TIMEOUT 5000u

/* Null when max_thread_count is 0 or memory runs out. */
KIVO_API kivo_handle_t kivo_thread_pool_create(uint32_t max_thread_count);
/* Hands proc(arg1, arg2) to a worker, waiting up to timeout_ms (0xFFFFFFFF:
 * no limit) for one to be free. */
KIVO_API bool kivo_thread_pool_start_thread_ex(kivo_handle_t pool, uint32_t timeout_ms,
                                               kivo_thread_proc_t proc, void *arg1, void *arg2);
KIVO_API bool kivo_thread_pool_start_thread(kivo_handle_t pool, kivo_thread_proc_t proc, void *arg1,
                                            void *arg2);
/* Waits for running jobs to end, then ends every worker. */
KIVO_API void kivo_thread_pool_destroy(kivo_handle_t pool);

KIVO_API bool kivo_thread_pool_init(void);
KIVO_API void kivo_thread_pool_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_THREAD_POOL_H_ */
