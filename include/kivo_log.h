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

/**
 * @brief The global threshold: messages of a level up to this one are written.
 * Starts at INFO (5); "KIVO_LOG_LEVEL" and kivo_log_level_set() change it. Any thread may read it
 * (KIVO_LOG_LEVEL_NOW() reads it race-free); set it with kivo_log_level_set().
 */
KIVO_API extern int kivo_log_level;
/**
 * @brief The logger every library message goes through: no name, level 0 (the global threshold
 * applies), enabled, file, line and function shown. Never destroyed.
 */
KIVO_API extern kivo_logger_t *_kivo_default_logger_;

/**
 * @brief Writes one message through @p logger: a line on standard output in the foreground, a
 * message to the system log in the background.
 * A foreground line reads "HH:MM:SS.mmm NAME.tag [file:line:func] message" followed by a
 * newline, the parts in brackets as the logger's show flags say. Usually reached through the
 * KIVO_INFO() family of macros, which pass the caller's position and evaluate no argument when
 * the level is above the threshold.
 * @param logger The logger; null uses the default logger (borrowed).
 * @param level  KIVO_LOG_LEVEL_FATAL (2) to KIVO_LOG_LEVEL_DEBUG (7).
 * @param file   Source file name to print (may be null).
 * @param line   Source line to print.
 * @param func   Function name to print (may be null).
 * @param format A printf format and its arguments.
 * @return 0 when written; -1 when the logger is disabled; -2 when the level is above the
 * logger's threshold (its own level, or kivo_log_level when that is 0); -3 when memory for a
 * long message is exhausted. Thread-safe: each line is written with one output call, so lines
 * of different threads never mix.
 */
KIVO_API int32_t kivo_log(kivo_logger_t *logger, int level, const char *file, int line,
                          const char *func, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
/**
 * @brief kivo_log() with a variable-argument list.
 * @param logger The logger; null uses the default logger.
 * @param level  The message's level.
 * @param file   Source file name to print (may be null).
 * @param line   Source line to print.
 * @param func   Function name to print (may be null).
 * @param format A printf format.
 * @param args   Its arguments; consumed as by vprintf().
 * @return As kivo_log(): 0, -1 (disabled), -2 (filtered), -3 (no memory). Thread-safe.
 */
KIVO_API int32_t kivo_vlog(kivo_logger_t *logger, int level, const char *file, int line,
                           const char *func, const char *format, va_list args)
    __attribute__((format(printf, 6, 0)));
/**
 * @brief Logs a hex dump "[LENGTH] TEXT 01 ab ..." of @p length bytes through kivo_log().
 * @param logger The logger; null uses the default logger.
 * @param level  The message's level.
 * @param file   Source file name to print (may be null).
 * @param line   Source line to print.
 * @param func   Function name to print (may be null).
 * @param text   Text before the bytes; null or empty leaves it out.
 * @param data   The bytes (null dumps none).
 * @param length How many bytes to dump.
 * @return kivo_log()'s result; -3 when memory for the dump is exhausted (an ERROR line says
 * so). Thread-safe.
 */
KIVO_API int32_t kivo_log_buf(kivo_logger_t *logger, int level, const char *file, int line,
                              const char *func, const char *text, const void *data,
                              uint32_t length);
/**
 * @brief A new logger with its own name, threshold and decoration.
 * @param name      Printed before the level tag; copied. Null prints the process short name.
 * @param enabled   A disabled logger writes nothing.
 * @param level     Its own threshold; 0 follows kivo_log_level.
 * @param show_file Print the source file in brackets.
 * @param show_func Print the function name in brackets.
 * @param show_line Print the line number in brackets.
 * @return The logger, which lives until the process ends (loggers are never destroyed or
 * freed); null when memory is exhausted, after the DEBUG line "RVON(logger,NULL) failed".
 * Thread-safe.
 */
KIVO_API kivo_logger_t *kivo_logger_create(const char *name, bool enabled, int32_t level,
                                           bool show_file, bool show_func, bool show_line);
/**
 * @brief Sets kivo_log_level and the system log's priority mask (priorities 0 to @p level).
 * @param level The new threshold, normally 2 (FATAL) to 7 (DEBUG). Thread-safe (a relaxed store).
 */
KIVO_API void kivo_log_level_set(int level);
/**
 * @brief Sets the threshold from a level name: FATAL, ERROR, WARN, INFO, TRACE or DEBUG.
 * Case and surrounding white space are ignored; any other text, or null (a DEBUG line), leaves
 * the level as it was.
 * @param text The name. Thread-safe.
 */
KIVO_API void kivo_log_level_set_as_str(const char *text);
/**
 * @brief Starts logging (kivo_init() calls it third): opens the system log under the process
 * short name and takes the level from the environment variable "KIVO_LOG_LEVEL" when it is set.
 * @return true.
 */
KIVO_API bool kivo_log_init(void);
/** @brief Stops logging: traces, then closes the system log. */
KIVO_API void kivo_log_uninit(void);

/**
 * @brief Prints a caller's text at DEBUG level, looking at no threshold and no logger.
 * In the foreground (and while no logger was added with kivo_log_add_logger()) the text goes to
 * standard output after the local time "HH:MM:SS.mmm ", without a newline of its own; otherwise
 * it goes to the system log with this level.
 * @param format A printf format and its arguments.
 * @return 0, also when the text could not be formatted. Thread-safe.
 */
KIVO_API int32_t kivo_log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
/**
 * @brief Prints a caller's text at TRACE level, looking at no threshold and no logger.
 * In the foreground (and while no logger was added with kivo_log_add_logger()) the text goes to
 * standard output after the local time "HH:MM:SS.mmm ", without a newline of its own; otherwise
 * it goes to the system log with this level.
 * @param format A printf format and its arguments.
 * @return 0, also when the text could not be formatted. Thread-safe.
 */
KIVO_API int32_t kivo_log_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
/**
 * @brief Prints a caller's text at INFO level, looking at no threshold and no logger.
 * In the foreground (and while no logger was added with kivo_log_add_logger()) the text goes to
 * standard output after the local time "HH:MM:SS.mmm ", without a newline of its own; otherwise
 * it goes to the system log with this level.
 * @param format A printf format and its arguments.
 * @return 0, also when the text could not be formatted. Thread-safe.
 */
KIVO_API int32_t kivo_log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
/**
 * @brief Prints a caller's text at WARN level, looking at no threshold and no logger.
 * In the foreground (and while no logger was added with kivo_log_add_logger()) the text goes to
 * standard output after the local time "HH:MM:SS.mmm ", without a newline of its own; otherwise
 * it goes to the system log with this level.
 * @param format A printf format and its arguments.
 * @return 0, also when the text could not be formatted. Thread-safe.
 */
KIVO_API int32_t kivo_log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
/**
 * @brief Prints a caller's text at ERROR level, looking at no threshold and no logger.
 * In the foreground (and while no logger was added with kivo_log_add_logger()) the text goes to
 * standard output after the local time "HH:MM:SS.mmm ", without a newline of its own; otherwise
 * it goes to the system log with this level.
 * @param format A printf format and its arguments.
 * @return 0, also when the text could not be formatted. Thread-safe.
 */
KIVO_API int32_t kivo_log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/**
 * @brief Prints a caller's text at FATAL level, looking at no threshold and no logger.
 * In the foreground (and while no logger was added with kivo_log_add_logger()) the text goes to
 * standard output after the local time "HH:MM:SS.mmm ", without a newline of its own; otherwise
 * it goes to the system log with this level.
 * @param format A printf format and its arguments.
 * @return 0, also when the text could not be formatted. Thread-safe.
 */
KIVO_API int32_t kivo_log_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

/**
 * @brief Prints "TEXT 01 ab ..." at DEBUG level, looking at no threshold: a line on standard
 * output after the local time in the foreground, the system log in the background.
 * @param text   Text before the bytes; null or empty leaves it out.
 * @param data   The bytes (null dumps none).
 * @param length How many bytes; a dump longer than the 1024-byte line is cut.
 * @return 0. Thread-safe.
 */
KIVO_API int32_t kivo_log_buf_debug(const char *text, const void *data, uint32_t length);
/**
 * @brief Prints "TEXT 01 ab ..." at TRACE level, looking at no threshold: a line on standard
 * output after the local time in the foreground, the system log in the background.
 * @param text   Text before the bytes; null or empty leaves it out.
 * @param data   The bytes (null dumps none).
 * @param length How many bytes; a dump longer than the 1024-byte line is cut.
 * @return 0. Thread-safe.
 */
KIVO_API int32_t kivo_log_buf_trace(const char *text, const void *data, uint32_t length);
/**
 * @brief Prints "TEXT 01 ab ..." at INFO level, looking at no threshold: a line on standard
 * output after the local time in the foreground, the system log in the background.
 * @param text   Text before the bytes; null or empty leaves it out.
 * @param data   The bytes (null dumps none).
 * @param length How many bytes; a dump longer than the 1024-byte line is cut.
 * @return 0. Thread-safe.
 */
KIVO_API int32_t kivo_log_buf_info(const char *text, const void *data, uint32_t length);
/**
 * @brief Prints "TEXT 01 ab ..." at WARN level, looking at no threshold: a line on standard
 * output after the local time in the foreground, the system log in the background.
 * @param text   Text before the bytes; null or empty leaves it out.
 * @param data   The bytes (null dumps none).
 * @param length How many bytes; a dump longer than the 1024-byte line is cut.
 * @return 0. Thread-safe.
 */
KIVO_API int32_t kivo_log_buf_warn(const char *text, const void *data, uint32_t length);
/**
 * @brief Prints "TEXT 01 ab ..." at ERROR level, looking at no threshold: a line on standard
 * output after the local time in the foreground, the system log in the background.
 * @param text   Text before the bytes; null or empty leaves it out.
 * @param data   The bytes (null dumps none).
 * @param length How many bytes; a dump longer than the 1024-byte line is cut.
 * @return 0. Thread-safe.
 */
KIVO_API int32_t kivo_log_buf_error(const char *text, const void *data, uint32_t length);
/**
 * @brief Prints "TEXT 01 ab ..." at FATAL level, looking at no threshold: a line on standard
 * output after the local time in the foreground, the system log in the background.
 * @param text   Text before the bytes; null or empty leaves it out.
 * @param data   The bytes (null dumps none).
 * @param length How many bytes; a dump longer than the 1024-byte line is cut.
 * @return 0. Thread-safe.
 */
KIVO_API int32_t kivo_log_buf_fatal(const char *text, const void *data, uint32_t length);
/**
 * @brief kivo_log_buf_trace() without a text.
 * @param data   The bytes.
 * @param length How many bytes; a dump longer than the 1024-byte line is cut.
 * @return 0. Thread-safe.
 */
KIVO_API int32_t kivo_log_print_buf(const void *data, uint32_t length);

/**
 * @brief Marks that a logger was added: from then on the six kivo_log_debug() ... kivo_log_fatal()
 * functions send their text to the system log even in the foreground.
 * @param logger Only whether it is null matters; it is not used otherwise.
 * @return 0. Thread-safe.
 */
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

/**
 * @brief A second start-up of logging that kivo_init() does not call: opens the system log and
 * takes the level from "KIVO_LOG_LEVEL" when it is exactly one of the level names (any case, not
 * trimmed).
 * @return true.
 */
KIVO_API bool kivo_debug_init(void);
/** @brief Counterpart of kivo_debug_init(): traces, then closes the system log. */
KIVO_API void kivo_debug_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_LOG_H_ */
