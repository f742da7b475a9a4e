/* Core of libKIVO: lifecycle, the handle header, last error, check and
 * logging macros. Plain C; every other public header includes this one. */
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

/* Every handle object starts with this header. */
typedef struct kivo_handle_header {
  uint16_t cb;          /* size of the object in bytes */
  uint16_t handle_type; /* KIVO_HANDLE_TYPE_* */
} kivo_handle_header_t;

typedef void *kivo_handle_t;

#define KIVO_INVALID_HANDLE ((void *)0)

/* A time-out that never ends, for every millisecond time-out argument. */
#define KIVO_WAIT_FOREVER 0xFFFFFFFFu

/* The fixed size of name buffers of named objects. */
#define KIVO_NAME_MAX 108

/* Handle types dispatched by kivo_close_handle. */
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

KIVO_API bool kivo_init(void);
KIVO_API void kivo_uninit(void);
KIVO_API void kivo_close_handle(kivo_handle_t handle);
KIVO_API void kivo_close_handle_dbg(kivo_handle_t handle, const char *file, const char *func,
                                    int32_t line);
KIVO_API uint32_t kivo_get_last_error(void);
KIVO_API void kivo_set_last_error(uint32_t code);

KIVO_END_DECLS

/* Each failure site has its own negative code: minus its line number. */
#define KIVO_ERRLN (-__LINE__)

#if defined(__FILE_NAME__)
#define KIVO_FILE_NAME __FILE_NAME__
#else
#define KIVO_FILE_NAME __FILE__
#endif

#define KIVO_LOG_LEVEL_FATAL 2
#define KIVO_LOG_LEVEL_ERROR 3
#define KIVO_LOG_LEVEL_WARN 4
#define KIVO_LOG_LEVEL_INFO 5
#define KIVO_LOG_LEVEL_TRACE 6
#define KIVO_LOG_LEVEL_DEBUG 7

/* The threshold may be changed by another thread at any time: a relaxed
 * load keeps it a plain int for callers while the read is race-free. */
#define KIVO_LOG_LEVEL_NOW() __atomic_load_n(&kivo_log_level, __ATOMIC_RELAXED)

/* A message above the threshold costs one comparison: the arguments are not
 * evaluated. */
#define KIVO_LOG(level, ...)                                                                     \
  do {                                                                                           \
    if (KIVO_LOG_LEVEL_NOW() >= (level))                                                         \
      kivo_log(_kivo_default_logger_, (level), KIVO_FILE_NAME, __LINE__, __func__, __VA_ARGS__); \
  } while (0)

#define KIVO_FATAL(...) KIVO_LOG(KIVO_LOG_LEVEL_FATAL, __VA_ARGS__)
#define KIVO_ERROR(...) KIVO_LOG(KIVO_LOG_LEVEL_ERROR, __VA_ARGS__)
#define KIVO_WARN(...) KIVO_LOG(KIVO_LOG_LEVEL_WARN, __VA_ARGS__)
#define KIVO_INFO(...) KIVO_LOG(KIVO_LOG_LEVEL_INFO, __VA_ARGS__)
#define KIVO_TRACE(...) KIVO_LOG(KIVO_LOG_LEVEL_TRACE, __VA_ARGS__)
#define KIVO_DEBUG(...) KIVO_LOG(KIVO_LOG_LEVEL_DEBUG, __VA_ARGS__)

/* Check macros: on failure log "NAME(expr,value) failed" at DEBUG, then leave.
 * BOF/BON leave the enclosing loop or switch (usually a do { } while (0)
 * block ending in the clean-up). */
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

/* Debug twin of kivo_close_handle: passes the caller's position. */
#define KIVO_CLOSE_HANDLE_DBG(h) kivo_close_handle_dbg((h), KIVO_FILE_NAME, __func__, __LINE__)

#include "kivo_log.h"

#endif /* KIVO_H_ */
