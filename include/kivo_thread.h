/**
 * @file kivo_thread.h
 * @brief Managed threads: a caller's procedure run over and over at a loop cycle until the
 * thread is stopped; one-shot threads; thread-local storage.
 */
#ifndef KIVO_THREAD_H_
#define KIVO_THREAD_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Called once per pass with the two arguments given at start; the result is
 * ignored. */
typedef void *(*kivo_thread_proc_t)(void *arg1, void *arg2);
/* Called once by a one-shot thread. */
typedef void *(*kivo_thread_oneshot_proc_t)(void *arg);

/* Loop cycle of a thread that runs its procedure once. */
#define KIVO_THREAD_LOOP_ONCE 0xFFFFFFFFu
/* Length of a thread name, without the terminator. */
#define KIVO_THREAD_NAME_MAX 40

/* Priorities of kivo_thread_set_priority. */
#define KIVO_THREAD_PRIORITY_FIFO 0
#define KIVO_THREAD_PRIORITY_RR 1
#define KIVO_THREAD_PRIORITY_NORMAL 2
#define KIVO_THREAD_PRIORITY_NORMAL2 3
#define KIVO_THREAD_PRIORITY_IDLE 4

/* Starts a managed thread; `name` (required) is cut to 40 characters,
 * `stack_size` 0 means 2 MiB. Null on failure. Threads started while the
 * module is not initialised run but are not counted by kivo_thread_count. */
KIVO_API kivo_handle_t kivo_thread_start_ex(kivo_thread_proc_t proc, void *arg1, void *arg2,
                                            uint32_t loop_cycle, uint32_t stack_size,
                                            const char *name);
KIVO_API kivo_handle_t kivo_thread_start(kivo_thread_proc_t proc, void *arg1, void *arg2,
                                         uint32_t loop_cycle, const char *name);
/* Asks the thread to end and, from another thread, joins it and releases the
 * handle. From inside its own procedure the thread ends after this pass. */
KIVO_API void kivo_thread_stop(kivo_handle_t handle);

/* Detached thread running proc(arg) once; its platform id, or 0. */
KIVO_API uint64_t kivo_thread_start_oneshot_thread(kivo_thread_oneshot_proc_t proc, void *arg);
/* Cancels a one-shot thread that is still running; false when it has ended. */
KIVO_API bool kivo_thread_stop_oneshot_thread(uint64_t thread_id);

KIVO_API bool kivo_thread_wait_for_start(kivo_handle_t handle, uint32_t timeout_ms);
KIVO_API uint32_t kivo_thread_get_thread_loop_cycle(kivo_handle_t handle);
KIVO_API void kivo_thread_set_thread_loop_cycle(kivo_handle_t handle, uint32_t loop_cycle);
/* The calling managed thread's cycle (0 in other threads). */
KIVO_API uint32_t kivo_thread_get_loop_cycle(void);
KIVO_API void kivo_thread_set_loop_cycle(uint32_t loop_cycle);
/* Null handle: the calling thread. */
KIVO_API void kivo_thread_set_priority(kivo_handle_t handle, int32_t priority);
/* The calling managed thread's name, or null. */
KIVO_API const char *kivo_thread_get_name(void);
KIVO_API int32_t kivo_thread_get_id(kivo_handle_t handle);
KIVO_API int32_t kivo_thread_get_self_id(void);
KIVO_API uint32_t kivo_thread_get_last_active_tick(kivo_handle_t handle);
/* True when the calling code is asked to end. */
KIVO_API bool kivo_thread_wait_for_stop(uint32_t timeout_ms);

/* Thread-local storage: 0 or the platform's error number. */
KIVO_API int32_t kivo_thread_local_storage_create(uint32_t *key);
KIVO_API void *kivo_thread_local_storage_get_value(uint32_t key);
KIVO_API int32_t kivo_thread_local_storage_set_value(uint32_t key, const void *value);

KIVO_API uint32_t kivo_thread_count(void);

KIVO_API bool kivo_thread_init(void);
KIVO_API void kivo_thread_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_THREAD_H_ */
