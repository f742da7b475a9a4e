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

/**
 * @brief A new pool of at most @p max_thread_count worker threads, none started yet.
 * Workers ("thread_pool_thread") are started when a job finds no idle one, up to the maximum;
 * after its job a worker returns to the pool and waits for the next.
 * @param max_thread_count The most workers the pool will have; 0 fails.
 * @return The handle, owned by the caller (kivo_thread_pool_destroy() or kivo_close_handle());
 * null for 0 or when memory or a lock is exhausted.
 */
KIVO_API kivo_handle_t kivo_thread_pool_create(uint32_t max_thread_count);
/**
 * @brief Hands proc(arg1, arg2) to an idle worker, waiting at most @p timeout_ms for one.
 * The job runs once; its result is ignored.
 * @param pool       The pool.
 * @param timeout_ms Milliseconds to wait for a free worker when all are busy and the maximum is
 *                   reached; 0xFFFFFFFF waits without limit.
 * @param proc       The job; null fails.
 * @param arg1       Its first argument (borrowed until the job ends).
 * @param arg2       Its second argument.
 * @return true when a worker took the job; false for a null pool or job, when no worker became
 * free in time, or when a new worker could not be started. Thread-safe.
 */
KIVO_API bool kivo_thread_pool_start_thread_ex(kivo_handle_t pool, uint32_t timeout_ms,
                                               kivo_thread_proc_t proc, void *arg1, void *arg2);
/**
 * @brief kivo_thread_pool_start_thread_ex() with KIVO_THREAD_POOL_DEFAULT_TIMEOUT (5 s).
 * @param pool The pool.
 * @param proc The job; null fails.
 * @param arg1 Its first argument.
 * @param arg2 Its second argument.
 * @return As kivo_thread_pool_start_thread_ex().
 */
KIVO_API bool kivo_thread_pool_start_thread(kivo_handle_t pool, kivo_thread_proc_t proc, void *arg1,
                                            void *arg2);
/**
 * @brief Ends every worker, waiting for running jobs to return, and frees the pool; null is
 * ignored. Also reached through kivo_close_handle().
 * @param pool The pool; no job may be handed to it any more, and it must not be called from one
 * of its own jobs.
 */
KIVO_API void kivo_thread_pool_destroy(kivo_handle_t pool);

/**
 * @brief Starts the thread-pool module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_thread_pool_init(void);
/** @brief Stops the thread-pool module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_thread_pool_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_THREAD_POOL_H_ */
