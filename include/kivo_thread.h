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

/**
 * @brief Starts a managed thread that calls @p proc in a loop until it is asked to stop.
 * Each pass calls proc(arg1, arg2); the next pass starts @p loop_cycle milliseconds after the
 * previous one began (at once when the pass took longer, without pause for 0). The thread's name
 * is set for the platform (its first 15 characters) and kivo_thread_get_name() returns it.
 * Threads are spread over the processors in turn.
 * @param proc       The procedure; null fails. Its result is ignored.
 * @param arg1       First argument of every pass (borrowed: it must outlive the thread).
 * @param arg2       Second argument of every pass.
 * @param loop_cycle Milliseconds per pass; KIVO_THREAD_LOOP_ONCE runs @p proc once, after which
 *                   the thread ends and releases itself (detached).
 * @param stack_size Bytes of stack; 0 means 2 MiB; small values are raised to the platform's
 *                   minimum.
 * @param name       The thread's name, cut to KIVO_THREAD_NAME_MAX characters; null fails.
 * @return The handle, owned by the caller until kivo_thread_stop() (or kivo_close_handle());
 * null for a null @p proc or @p name, when memory is exhausted or the platform refuses the thread
 * (an ERROR line). Thread-safe. Threads started while the module is not initialised run but are
 * not counted by kivo_thread_count().
 */
KIVO_API kivo_handle_t kivo_thread_start_ex(kivo_thread_proc_t proc, void *arg1, void *arg2,
                                            uint32_t loop_cycle, uint32_t stack_size,
                                            const char *name);
/**
 * @brief kivo_thread_start_ex() with the default stack of 2 MiB.
 * @param proc       The procedure; null fails.
 * @param arg1       First argument of every pass.
 * @param arg2       Second argument of every pass.
 * @param loop_cycle Milliseconds per pass, or KIVO_THREAD_LOOP_ONCE.
 * @param name       The thread's name; null fails.
 * @return As kivo_thread_start_ex().
 */
KIVO_API kivo_handle_t kivo_thread_start(kivo_thread_proc_t proc, void *arg1, void *arg2,
                                         uint32_t loop_cycle, const char *name);
/**
 * @brief Asks a managed thread to end; from another thread, also waits for it and releases the
 * handle. Also reached through kivo_close_handle().
 * From inside its own procedure the thread ends after the current pass and releases itself. The
 * procedure sees the request through kivo_thread_wait_for_stop(). When the join fails the thread
 * is cancelled and releases its object itself. For a thread started with KIVO_THREAD_LOOP_ONCE it
 * only forgets the thread, which releases itself when its procedure returns.
 * @param handle The thread; null is ignored (a DEBUG line). It must not be used afterwards.
 */
KIVO_API void kivo_thread_stop(kivo_handle_t handle);

/**
 * @brief Starts a detached thread "oneshot_proc" that calls proc(arg) once and ends.
 * @param proc The procedure; null fails.
 * @param arg  Its argument (borrowed until the procedure returns).
 * @return The platform id of the thread, for kivo_thread_stop_oneshot_thread(); 0 for a null
 * @p proc or when the thread cannot be started. Thread-safe.
 */
KIVO_API uint64_t kivo_thread_start_oneshot_thread(kivo_thread_oneshot_proc_t proc, void *arg);
/**
 * @brief Cancels a one-shot thread that is still running.
 * @param thread_id An id from kivo_thread_start_oneshot_thread().
 * @return true when the thread was found running and cancelled; false for 0, or when it has
 * ended (its id is no longer tracked). Thread-safe.
 */
KIVO_API bool kivo_thread_stop_oneshot_thread(uint64_t thread_id);

/**
 * @brief Waits until the thread has entered its loop.
 * @param handle     The thread.
 * @param timeout_ms Milliseconds; 0xFFFFFFFF waits without limit, 0 only looks.
 * @return true once the thread has started; false when the time-out passed or for a null handle.
 */
KIVO_API bool kivo_thread_wait_for_start(kivo_handle_t handle, uint32_t timeout_ms);
/**
 * @brief The loop cycle of a thread, in milliseconds.
 * @param handle The thread.
 * @return The cycle; 0 for a null handle. Thread-safe.
 */
KIVO_API uint32_t kivo_thread_get_thread_loop_cycle(kivo_handle_t handle);
/**
 * @brief Changes a thread's loop cycle from its next pass on.
 * @param handle     The thread; null is ignored.
 * @param loop_cycle Milliseconds per pass (0: no pause; KIVO_THREAD_LOOP_ONCE: end after the
 *                   current pass). Thread-safe.
 */
KIVO_API void kivo_thread_set_thread_loop_cycle(kivo_handle_t handle, uint32_t loop_cycle);
/**
 * @brief The calling managed thread's loop cycle.
 * @return The cycle in milliseconds; 0 when the caller is not a managed thread.
 */
KIVO_API uint32_t kivo_thread_get_loop_cycle(void);
/**
 * @brief Changes the calling managed thread's loop cycle from its next pass on; ignored in other
 * threads.
 * @param loop_cycle Milliseconds per pass.
 */
KIVO_API void kivo_thread_set_loop_cycle(uint32_t loop_cycle);
/**
 * @brief Sets a thread's scheduling class.
 * FIFO and RR need the privilege to use real-time scheduling; a refusal is logged at ERROR.
 * @param handle   The thread; null means the calling thread.
 * @param priority KIVO_THREAD_PRIORITY_FIFO (real-time, highest), KIVO_THREAD_PRIORITY_RR
 *                 (real-time round robin, 20 below the highest), KIVO_THREAD_PRIORITY_NORMAL or
 *                 KIVO_THREAD_PRIORITY_NORMAL2 (the normal class), KIVO_THREAD_PRIORITY_IDLE; any
 *                 other value is ignored.
 */
KIVO_API void kivo_thread_set_priority(kivo_handle_t handle, int32_t priority);
/**
 * @brief The calling managed thread's name.
 * @return The name, owned by the thread and valid while it runs; null when the caller is not a
 * managed thread.
 */
KIVO_API const char *kivo_thread_get_name(void);
/**
 * @brief The low 32 bits of a thread's platform id.
 * @param handle The thread.
 * @return The id; -1 for a null handle.
 */
KIVO_API int32_t kivo_thread_get_id(kivo_handle_t handle);
/**
 * @brief The low 32 bits of the calling thread's platform id.
 * @return The id. Never fails.
 */
KIVO_API int32_t kivo_thread_get_self_id(void);
/**
 * @brief The millisecond tick at which the thread's current or last pass began.
 * @param handle The thread.
 * @return The tick (compare it with kivo_systick_elapsed()); 0 for a null handle. Thread-safe.
 */
KIVO_API uint32_t kivo_thread_get_last_active_tick(kivo_handle_t handle);
/**
 * @brief Waits at most @p timeout_ms for the calling code to be asked to end.
 * In a managed thread this is its stop request (kivo_thread_stop()); in the main thread it is the
 * process exit event set by the termination signals. The wait is not cancelled half-way.
 * @param timeout_ms Milliseconds; 0xFFFFFFFF waits without limit, 0 only looks.
 * @return true when the caller is asked to end; false when the time-out passed, or at once in a
 * thread that has neither (not managed, not the main thread). The main thread without the exit
 * event (the library is not started) sleeps the time-out first, so a polling loop does not spin.
 */
KIVO_API bool kivo_thread_wait_for_stop(uint32_t timeout_ms);

/**
 * @brief Creates a thread-local storage key; every thread's value starts as null.
 * @param key Receives the key; null fails.
 * @return 0; EINVAL for a null @p key; the platform's error number when no key is left.
 */
KIVO_API int32_t kivo_thread_local_storage_create(uint32_t *key);
/**
 * @brief The calling thread's value for @p key.
 * @param key A key from kivo_thread_local_storage_create().
 * @return The value, null when none was set or the key is unknown.
 */
KIVO_API void *kivo_thread_local_storage_get_value(uint32_t key);
/**
 * @brief Sets the calling thread's value for @p key.
 * @param key   A key from kivo_thread_local_storage_create().
 * @param value The value (the library does not own or free it).
 * @return 0; the platform's error number (EINVAL for an unknown key, ENOMEM).
 */
KIVO_API int32_t kivo_thread_local_storage_set_value(uint32_t key, const void *value);

/**
 * @brief How many managed threads run, each logged by name at DEBUG.
 * @return The number of threads in the registry; 0 while the module is not initialised.
 * Thread-safe.
 */
KIVO_API uint32_t kivo_thread_count(void);

/**
 * @brief Starts the thread module; kivo_init() calls it. Creates the registry of managed threads
 * and records the calling thread as the main thread.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_thread_init(void);
/**
 * @brief Stops the thread module; kivo_uninit() calls it. Empties the registry; threads still
 * running stay valid handles.
 */
KIVO_API void kivo_thread_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_THREAD_H_ */
