/**
 * @file kivo_log.h
 * @brief Logging: levels, loggers, hex dumps, foreground lines and the system log.
 */
#ifndef KIVO_LOG_H_
#define KIVO_LOG_H_

#include <stdarg.h>
#include "kivo.h"

KIVO_BEGIN_DECLS

typedef struct kivo_logger {
  struct kivo_logger *next;
  char *name;    /* null: the process short name is printed */
  int32_t level; /* 0: kivo_log_level applies */
  bool enabled;
  bool show_file;
  bool show_func;
  bool show_line;
} kivo_logger_t;

/* Global threshold: messages of a level up to this one are written. */
KIVO_API extern int kivo_log_level;
/* The logger every library message goes through. */
KIVO_API extern kivo_logger_t *_kivo_default_logger_;

KIVO_API int32_t kivo_log(kivo_logger_t *logger, int level, const char *file, int line,
                          const char *func, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
KIVO_API int32_t kivo_vlog(kivo_logger_t *logger, int level, const char *file, int line,
                           const char *func, const char *format, va_list args)
    __attribute__((format(printf, 6, 0)));
KIVO_API int32_t kivo_log_buf(kivo_logger_t *logger, int level, const char *file, int line,
                              const char *func, const char *text, const void *data,
                              uint32_t length);
KIVO_API kivo_logger_t *kivo_logger_create(const char *name, bool enabled, int32_t level,
                                           bool show_file, bool show_func, bool show_line);
KIVO_API void kivo_log_level_set(int level);
KIVO_API void kivo_log_level_set_as_str(const char *text);
KIVO_API bool kivo_log_init(void);
KIVO_API void kivo_log_uninit(void);

KIVO_API int32_t kivo_log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
KIVO_API int32_t kivo_log_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
KIVO_API int32_t kivo_log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
KIVO_API int32_t kivo_log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
KIVO_API int32_t kivo_log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
KIVO_API int32_t kivo_log_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

KIVO_API int32_t kivo_log_buf_debug(const char *text, const void *data, uint32_t length);
KIVO_API int32_t kivo_log_buf_trace(const char *text, const void *data, uint32_t length);
KIVO_API int32_t kivo_log_buf_info(const char *text, const void *data, uint32_t length);
KIVO_API int32_t kivo_log_buf_warn(const char *text, const void *data, uint32_t length);
KIVO_API int32_t kivo_log_buf_error(const char *text, const void *data, uint32_t length);
KIVO_API int32_t kivo_log_buf_fatal(const char *text, const void *data, uint32_t length);
KIVO_API int32_t kivo_log_print_buf(const void *data, uint32_t length);

KIVO_API int32_t kivo_log_add_logger(kivo_logger_t *logger);

KIVO_API bool kivo_debug_init(void);
KIVO_API void kivo_debug_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_LOG_H_ */
