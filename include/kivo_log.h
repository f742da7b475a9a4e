/* Logging: levels, loggers, hex dumps, foreground lines and the system log. */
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

/**
 * @brief Keeps the log level in the file "/tmp/kivo_log_level/APP_ID"
 * (APP_ID from kivo_process_get_app_id()) and follows every change of it.
 *
 * A level already in the file is adopted at once; otherwise the file is
 * created (mode 0666) holding the current level's name and a line feed.
 * From then on a modification of the file that names a level (blanks and
 * case do not matter) sets it within about a second, with a WARN line. The
 * directory (made 01777 when missing) and the file are used only when they
 * are real (no links) and belong to root or to us. kivo_init() calls this
 * when the process already runs in the background. Runs until the process ends.
 *
 * @return 0 when the monitor runs; a negative KIVO_ERRLN value when it runs
 * already ("already started"), the directory or file is refused or cannot
 * be made, the application id holds '/' or is too long, or the file monitor
 * cannot start.
 */
KIVO_API int32_t kivo_log_level_monitor_start(void);

KIVO_API bool kivo_debug_init(void);
KIVO_API void kivo_debug_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_LOG_H_ */
