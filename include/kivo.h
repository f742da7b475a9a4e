/**
 * @file kivo.h
 * @brief Core of libKIVO: lifecycle, the handle header, last error, check
 * and logging macros. Plain C; every other public header includes this one.
 *
 * @section kivo_conventions Conventions of every public function
 *
 * These rules hold for every function of the library unless its own
 * contract says otherwise; each contract states only what differs or what
 * needs saying for that function.
 *
 * @par Results
 * - Create and open functions return a handle, or null
 *   (#KIVO_INVALID_HANDLE) on failure.
 * - Predicates and simple actions return a boolean: true on success.
 * - Functions with an integer result return 0 (or a count, or a length) on
 *   success and a negative value on failure. Most failures return
 *   #KIVO_ERRLN, minus the source line of the failure site, so each site has
 *   its own code: test only the sign, never compare with a fixed number.
 *   Families with a small fixed list of negative codes (IPC calls, pipes,
 *   serial setters, socket connects) name them in their headers.
 * - Argument and state checks that fail log a line at DEBUG naming the
 *   check, then return the failure result; nothing is changed.
 * - No C++ exception ever leaves a library function.
 * - The library never reads or writes the caller's last-error slot
 *   (kivo_get_last_error(), kivo_set_last_error()).
 *
 * @par Ownership
 * - Strings, arrays and buffers that a function hands out as new
 *   allocations belong to the caller, who frees them with kivo_mem_free().
 * - A handle belongs to whoever created or opened it; it is destroyed by its
 *   module's destroy function or by kivo_close_handle(), and must not be used
 *   afterwards. Closing a handle twice is the caller's error.
 * - Containers never free the caller's items: they own only their own nodes
 *   and key copies.
 * - Pointer arguments are borrowed for the duration of the call unless the
 *   contract says the library keeps them.
 * - A few functions return text in a per-thread slot that stays valid until
 *   the same thread calls the same function again; their contracts say so.
 *
 * @par Null handles
 * Passing #KIVO_INVALID_HANDLE where a handle is expected is not a crash:
 * the function returns its failure result (false, null, a negative value);
 * destroy and close functions ignore it. The exceptions are the container
 * operations whose headers say that they do not check their handle (lists,
 * for one): there a null handle is the caller's error. A handle of another
 * kind, or one already closed, is always the caller's error.
 *
 * @par Time-outs
 * Time-outs are 32-bit unsigned counts of milliseconds measured on the
 * monotonic clock: 0xFFFFFFFF (#KIVO_WAIT_FOREVER) waits without limit, 0 does
 * not wait (a single
 * try), except where a contract raises 0 to 1 ms. Timer intervals and
 * kivo_timer_wait() count nanoseconds instead. The millisecond tick wraps
 * after about 49.7 days: compare and subtract ticks only with the functions
 * of kivo_systick.h.
 *
 * @par Thread-safety
 * Unless its contract says otherwise a function may be called from several
 * threads at once on different handles, and on the same handle where the
 * handle's purpose is sharing (locks, events, semaphores, queues, pools,
 * endpoints). Containers (lists, hash tables, trees, typed data values) are
 * not locked: the caller serialises access to one container. A handle must
 * not be closed while another thread still uses it. Callbacks run on the
 * library's threads as each contract says; the library holds none of its
 * own locks while a callback of the connection or RPC layer runs.
 *
 * @par Init once
 * Call kivo_init() once before anything else, from one thread, and
 * kivo_uninit() once at the end after the library's threads have ended.
 * Nested pairs are counted; only the outermost pair starts and stops the
 * modules. Each module's own init and uninit functions (kivo_mem_init(),
 * kivo_socket_uninit(), ...) are exported so that a module can be driven
 * alone; callers normally use only kivo_init() and kivo_uninit(). They
 * return true (init) and do nothing but trace unless their header says more.
 */
#ifndef KIVO_H_
#define KIVO_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(KIVO_BUILDING_LIBRARY)
#define KIVO_API __attribute__((visibility("default")))
#else
#define KIVO_API
#endif

#ifdef __cplusplus
#define KIVO_BEGIN_DECLS extern "C" {
#define KIVO_END_DECLS }
#else
#define KIVO_BEGIN_DECLS
#define KIVO_END_DECLS
#endif

KIVO_BEGIN_DECLS

/** @brief Every handle object starts with this header. */
typedef struct kivo_handle_header {
  uint16_t cb;          /* size of the object in bytes */
  uint16_t handle_type; /* KIVO_HANDLE_TYPE_* */
} kivo_handle_header_t;

/** @brief A handle: a pointer to an object that starts with kivo_handle_header_t. */
typedef void *kivo_handle_t;

/** @brief The null handle: what create and open functions return on failure. */
#define KIVO_INVALID_HANDLE ((void *)0)

/** @brief A time-out that never ends, for every millisecond time-out argument. */
#define KIVO_WAIT_FOREVER 0xFFFFFFFFu

/** @brief The fixed size of the name buffers of named objects (pipes, named locks). */
#define KIVO_NAME_MAX 108

/** @brief Handle types: the @c handle_type of the header, by which kivo_close_handle()
 * finds the destroy function. 0 and KIVO_HANDLE_TYPE_COUNT or above are not types. */
enum {
  KIVO_HANDLE_TYPE_CRITICAL_SECTION = 1,
  KIVO_HANDLE_TYPE_EVENT = 2,
  KIVO_HANDLE_TYPE_FILE = 3,
  KIVO_HANDLE_TYPE_LIST = 4,
  KIVO_HANDLE_TYPE_MUTEX = 5,
  KIVO_HANDLE_TYPE_RWLOCK = 6,
  KIVO_HANDLE_TYPE_SEMAPHORE = 7,
  KIVO_HANDLE_TYPE_SERIAL = 8,
  KIVO_HANDLE_TYPE_SHM = 9,
  KIVO_HANDLE_TYPE_SOCKET = 10,
  KIVO_HANDLE_TYPE_TIMER = 11,
  KIVO_HANDLE_TYPE_THREAD = 12,
  KIVO_HANDLE_TYPE_THREAD_POOL = 13,
  KIVO_HANDLE_TYPE_DATA = 14,
  KIVO_HANDLE_TYPE_IPC = 15,
  KIVO_HANDLE_TYPE_REGEX = 16,
  KIVO_HANDLE_TYPE_HASH = 17,
  KIVO_HANDLE_TYPE_DLL = 18,
  KIVO_HANDLE_TYPE_BTREE = 19,
  KIVO_HANDLE_TYPE_PIPE = 20,
  KIVO_HANDLE_TYPE_RPC = 21,
  KIVO_HANDLE_TYPE_MD5 = 22,
  KIVO_HANDLE_TYPE_DIR = 23,
  KIVO_HANDLE_TYPE_SHMX = 24,
  KIVO_HANDLE_TYPE_RINGBUF = 25,
  KIVO_HANDLE_TYPE_MHASH = 26,
  KIVO_HANDLE_TYPE_COUNT = 27
};

/**
 * @brief Starts the library, or only counts a nested call.
 *
 * The first call runs the init function of every module in the fixed
 * start-up order (memory, critical sections, logging first; connections,
 * RPC, MD5 and safe zone last). When the process already runs in the
 * background it also starts the log-level file monitor.
 *
 * @return true when the library runs (the count was raised). false when a
 * module failed to start: a FATAL line "failed at K" names its index, the
 * modules already started are stopped again in reverse order, and the
 * library stays stopped with the count unchanged.
 *
 * Not thread-safe: call from one thread before any other library thread
 * exists.
 */
KIVO_API bool kivo_init(void);
/**
 * @brief Counts one kivo_init() down; the call that matches the first one
 * stops every module.
 *
 * Modules stop in the shut-down order (safe zone first, memory last). A call
 * without an outstanding kivo_init() does nothing. Never fails.
 *
 * Not thread-safe: call from one thread after the library's threads ended.
 */
KIVO_API void kivo_uninit(void);
/**
 * @brief Destroys a handle of any kind through its module's destroy function.
 *
 * @param handle A handle from any create or open function. Null is ignored;
 * a binary tree (which only kivo_btree_destroy() releases) and an unknown
 * type are left alone.
 *
 * The handle must not be used afterwards, and no other thread may still use
 * it; the module's own contract says what happens to threads, callbacks and
 * waiters.
 */
KIVO_API void kivo_close_handle(kivo_handle_t handle);
/**
 * @brief kivo_close_handle() that first logs the caller's position at INFO.
 *
 * Reached through KIVO_CLOSE_HANDLE_DBG(), which passes the caller's own
 * position. Logs "from [FILE:LINE:FUNC] obj_h = [PTR]" and closes.
 *
 * @param handle The handle to close; null is logged and ignored.
 * @param file   The caller's source file name (borrowed).
 * @param func   The caller's function name (borrowed).
 * @param line   The caller's source line.
 */
KIVO_API void kivo_close_handle_dbg(kivo_handle_t handle, const char *file, const char *func,
                                    int32_t line);
/**
 * @brief The calling thread's last-error value.
 *
 * The slot belongs to the caller: the library itself never sets it.
 *
 * @return The value last stored by kivo_set_last_error() in this thread, 0 in
 * a thread that stored none. Thread-safe: each thread has its own slot.
 */
KIVO_API uint32_t kivo_get_last_error(void);
/**
 * @brief Stores @p code as the calling thread's last-error value.
 *
 * @param code Any value; other threads do not see it.
 */
KIVO_API void kivo_set_last_error(uint32_t code);

KIVO_END_DECLS

/** @brief Failure result of a function: minus the source line it is returned
 * at, so each failure site has its own negative code. Callers test the sign. */
#define KIVO_ERRLN (-__LINE__)

#if defined(__FILE_NAME__)
#define KIVO_FILE_NAME __FILE_NAME__
#else
#define KIVO_FILE_NAME __FILE__
#endif

/** @name Log levels: the syslog priorities; a message is written when its level is at most the
 * threshold (kivo_log_level, INFO by default).
 * @{ */
#define KIVO_LOG_LEVEL_FATAL 2
#define KIVO_LOG_LEVEL_ERROR 3
#define KIVO_LOG_LEVEL_WARN 4
#define KIVO_LOG_LEVEL_INFO 5
#define KIVO_LOG_LEVEL_TRACE 6
#define KIVO_LOG_LEVEL_DEBUG 7
/** @} */

/** @brief The current threshold. Another thread may change it at any time: a relaxed load
 * keeps it a plain int for callers while the read is race-free. */
#define KIVO_LOG_LEVEL_NOW() __atomic_load_n(&kivo_log_level, __ATOMIC_RELAXED)

/** @brief Logs a printf-style message at @p level through the default logger with the
 * caller's file, line and function. A message above the threshold costs one comparison: the
 * arguments are not evaluated. Thread-safe. */
#define KIVO_LOG(level, ...)                                                                     \
  do {                                                                                           \
    if (KIVO_LOG_LEVEL_NOW() >= (level))                                                         \
      kivo_log(_kivo_default_logger_, (level), KIVO_FILE_NAME, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

/** @name Logging at one level: KIVO_INFO("started, level %d", level), ...
 * @{ */
#define KIVO_FATAL(...) KIVO_LOG(KIVO_LOG_LEVEL_FATAL, __VA_ARGS__)
#define KIVO_ERROR(...) KIVO_LOG(KIVO_LOG_LEVEL_ERROR, __VA_ARGS__)
#define KIVO_WARN(...) KIVO_LOG(KIVO_LOG_LEVEL_WARN, __VA_ARGS__)
#define KIVO_INFO(...) KIVO_LOG(KIVO_LOG_LEVEL_INFO, __VA_ARGS__)
#define KIVO_TRACE(...) KIVO_LOG(KIVO_LOG_LEVEL_TRACE, __VA_ARGS__)
#define KIVO_DEBUG(...) KIVO_LOG(KIVO_LOG_LEVEL_DEBUG, __VA_ARGS__)
/** @} */

/** @name Check macros
 * On failure they log "NAME(expr,value) failed" at DEBUG, then leave: RVOF returns the value
 * when the expression is false, RVOT when true, RVON when null, RVOZ when zero; RON and ROT
 * return (nothing) when null or true; BOF and BON leave the enclosing loop or switch (usually
 * a do { } while (0) block ending in the clean-up) when false or null.
 * @{ */
#define KIVO_CHECK_FAILED_(text) KIVO_DEBUG("%s", text)

#define RVOF(e, v)                                    \
  if (!(e)) {                                         \
    KIVO_CHECK_FAILED_("RVOF(" #e "," #v ") failed"); \
    return (v);                                       \
  } else                                              \
    (void)0
#define RVOT(e, v)                                    \
  if (e) {                                            \
    KIVO_CHECK_FAILED_("RVOT(" #e "," #v ") failed"); \
    return (v);                                       \
  } else                                              \
    (void)0
#define RVON(e, v)                                    \
  if ((e) == 0) {                                     \
    KIVO_CHECK_FAILED_("RVON(" #e "," #v ") failed"); \
    return (v);                                       \
  } else                                              \
    (void)0
#define RVOZ(e, v)                                    \
  if ((e) == 0) {                                     \
    KIVO_CHECK_FAILED_("RVOZ(" #e "," #v ") failed"); \
    return (v);                                       \
  } else                                              \
    (void)0
#define RON(e)                                \
  if ((e) == 0) {                             \
    KIVO_CHECK_FAILED_("RON(" #e ") failed"); \
    return;                                   \
  } else                                      \
    (void)0
#define ROT(e)                                \
  if (e) {                                    \
    KIVO_CHECK_FAILED_("ROT(" #e ") failed"); \
    return;                                   \
  } else                                      \
    (void)0
#define BOF(e)                                \
  if (!(e)) {                                 \
    KIVO_CHECK_FAILED_("BOF(" #e ") failed"); \
    break;                                    \
  } else                                      \
    (void)0
#define BON(e)                                \
  if ((e) == 0) {                             \
    KIVO_CHECK_FAILED_("BON(" #e ") failed"); \
    break;                                    \
  } else                                      \
    (void)0
/** @} */

/** @brief kivo_close_handle_dbg() with the caller's own file, function and line. */
#define KIVO_CLOSE_HANDLE_DBG(h) kivo_close_handle_dbg((h), KIVO_FILE_NAME, __func__, __LINE__)

#include "kivo_log.h"

#endif /* KIVO_H_ */
