/**
 * @file kivo_file.h
 * @brief Files over buffered streams, whole-file operations and the file monitor.
 *
 * A file handle's stream is used by one thread at a time. The whole-file functions and the
 * monitors are thread-safe. Paths are used as given: they are never built from other input.
 */
#ifndef KIVO_FILE_H_
#define KIVO_FILE_H_

#include <stdio.h>

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Watches one file and calls back when it is modified. */
typedef struct kivo_file_monitor kivo_file_monitor_t;

/* Runs on the monitor's thread; `event` is always 0 (modified) and the result
 * is ignored. The callback may stop its own monitor; `file_name` stays valid
 * until the callback returns. */
typedef int (*kivo_file_monitor_callback_t)(kivo_file_monitor_t *monitor, const char *file_name,
                                            int event, void *user_data);

#define KIVO_FILE_MONITOR_EVENT_MODIFIED 0

/**
 * @brief Starts the file module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_file_init(void);
/** @brief Stops the file module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_file_uninit(void);

/**
 * @brief Opens a file as a buffered stream, as fopen() does.
 * @param path The path; null fails.
 * @param mode A stream mode ("r", "wb", "a+", ...); null fails.
 * @return The handle, owned by the caller (kivo_file_destroy() or kivo_close_handle()); null for a
 * null argument, when memory is exhausted, or when the file cannot be opened (an ERROR line).
 */
KIVO_API kivo_handle_t kivo_file_open(const char *path, const char *mode);
/**
 * @brief An anonymous file opened for update, removed when it is closed.
 * @return The handle, owned by the caller; null when memory is exhausted or no such file can be
 * made (an ERROR line).
 */
KIVO_API kivo_handle_t kivo_file_open_tmpfile(void);
/**
 * @brief Closes the stream (flushing it) and frees the handle; null is ignored. Also reached
 * through kivo_close_handle().
 * @param file The file.
 */
KIVO_API void kivo_file_destroy(kivo_handle_t file);
/**
 * @brief The handle's stream.
 * @param file The file.
 * @return The stream, still owned by the handle (do not fclose it); null for a null handle.
 */
KIVO_API FILE *kivo_file_fd(kivo_handle_t file);
/**
 * @brief Moves the stream position, as fseeko() does.
 * @param file   The file.
 * @param offset Bytes from @p whence.
 * @param whence SEEK_SET, SEEK_CUR or SEEK_END.
 * @return 0; -1 for a null handle or when the position cannot be set.
 */
KIVO_API int kivo_file_seek(kivo_handle_t file, int64_t offset, int whence);
/**
 * @brief Reads up to @p size bytes from the stream.
 * @param file       The file.
 * @param buffer     Room for @p size bytes; null fails.
 * @param size       The most bytes to read.
 * @param read_count Unless null, receives the bytes read; untouched on false.
 * @return true when at least one byte was read; false at the end of the file, on an error, or for
 * a null argument.
 */
KIVO_API bool kivo_file_read(kivo_handle_t file, void *buffer, size_t size, size_t *read_count);
/**
 * @brief Writes up to @p size bytes to the stream (buffered: errors may show only at close).
 * @param file          The file.
 * @param buffer        The bytes; null fails.
 * @param size          How many.
 * @param written_count Unless null, receives the bytes written; untouched on false.
 * @return true when at least one byte was written; false when none was, or for a null argument.
 */
KIVO_API bool kivo_file_write(kivo_handle_t file, const void *buffer, size_t size,
                              size_t *written_count);
/**
 * @brief Reads values from the stream as fscanf() does.
 * @param file   The file.
 * @param format A scanf format and the places for the values.
 * @return The number of values stored; EOF (-1) at the end of the file before the first one, or for
 * a null argument.
 */
KIVO_API int kivo_file_scanf(kivo_handle_t file, const char *format, ...)
    __attribute__((format(scanf, 2, 3)));
/**
 * @brief Writes formatted text to the stream as fprintf() does.
 * @param file   The file.
 * @param format A printf format and its arguments.
 * @return The bytes written; negative on an error or for a null argument.
 */
KIVO_API int kivo_file_printf(kivo_handle_t file, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/**
 * @brief The whole content of an open file: of a regular file from its start (the stream position
 * is restored afterwards); of a pipe, device or other stream what is left of it.
 * @param file The file.
 * @param size Unless null, receives the content's length.
 * @return A new block owned by the caller (kivo_mem_free()), with a zero byte after the content;
 * null for a null handle, a read error, or when memory is exhausted.
 */
KIVO_API void *kivo_file_get_content(kivo_handle_t file, size_t *size);
/**
 * @brief The whole content of the file at @p path.
 * @param path The path; null fails.
 * @param size Unless null, receives the content's length.
 * @return A new block owned by the caller (kivo_mem_free()), with a zero byte after the content;
 * null for null, a file that cannot be opened or read, or when memory is exhausted.
 */
KIVO_API void *kivo_file_read_to_buffer(const char *path, size_t *size);
/**
 * @brief Replaces the file's content with @p size bytes, creating missing parent directories.
 * Where it can, the new content goes to a temporary file in the same directory that then takes the
 * old file's place (keeping its group and permissions), so a failure or a crash leaves the old
 * content whole; a link is followed to its target. Where a replacement would show (another owner,
 * hard links, a directory we cannot write) the file is written in place, after the new length
 * has been reserved on the disk: when the space cannot be had the call fails before any old byte
 * is overwritten (only a failing device or a file system that cannot reserve can still leave a
 * partly written file).
 * @param path   The file; null fails.
 * @param buffer The bytes; may be null only with @p size 0.
 * @param size   How many.
 * @return true only when the whole buffer reached the file; false for null arguments, a file we
 * may not write, a failed write (an ERROR line with the error; the previous content stays), or
 * @p size 0 (the file is then empty).
 */
KIVO_API bool kivo_file_write_buffer(const char *path, const void *buffer, size_t size);

/**
 * @brief Whether the path names something (access() with F_OK; links are followed).
 * @param path The path.
 * @return true when it exists; false otherwise or for null.
 */
KIVO_API bool kivo_file_is_exist(const char *path);
/**
 * @brief Whether the caller may read the path (access() with R_OK).
 * @param path The path.
 * @return true when readable; false otherwise or for null.
 */
KIVO_API bool kivo_file_is_readable(const char *path);
/**
 * @brief Whether the caller may write the path (access() with W_OK).
 * @param path The path.
 * @return true when writable; false otherwise or for null.
 */
KIVO_API bool kivo_file_is_writable(const char *path);
/**
 * @brief access() of @p path for @p mode, with the real user's rights.
 * @param path The path.
 * @param mode F_OK, or a combination of R_OK, W_OK and X_OK.
 * @return 0 when allowed; -1 otherwise (errno set) or for null.
 */
KIVO_API int kivo_file_access(const char *path, int mode);
/**
 * @brief Removes a file or an empty directory.
 * @param path The path; null fails.
 * @return true; false for null or when it cannot be removed (an ERROR line with the error).
 */
KIVO_API bool kivo_file_delete(const char *path);
/**
 * @brief The size of a file in bytes (links followed).
 * @param path The path.
 * @return The size; 0 for null or when the file cannot be examined (so an empty file looks alike).
 */
KIVO_API uint64_t kivo_file_size(const char *path);
/** @brief Asks the system to write all file system buffers to their devices. Never fails. */
KIVO_API void kivo_file_sync(void);

/**
 * @brief Watches an existing file: a thread "file_monitor_proc" calls
 * callback_function(monitor, file_name, KIVO_FILE_MONITOR_EVENT_MODIFIED, user_data) at most about
 * once a second while the file is being modified.
 * @param file_name         The file; null, empty or a file that does not exist fails.
 * @param callback_function The callback; null fails. It may stop its own monitor.
 * @param user_data         Passed to the callback (borrowed while the monitor runs).
 * @return The monitor, owned by the caller until kivo_file_monitor_stop(); null for a bad argument,
 * when memory is exhausted, or when the file cannot be watched (an ERROR line).
 */
KIVO_API kivo_file_monitor_t *kivo_file_monitor_start(
    const char *file_name, kivo_file_monitor_callback_t callback_function, void *user_data);
/**
 * @brief Stops a monitor and frees it; null is ignored. Called from another thread it waits for a
 * running callback; called from the callback, the monitor ends when the callback returns.
 * @param monitor The monitor; it must not be used afterwards.
 */
KIVO_API void kivo_file_monitor_stop(kivo_file_monitor_t *monitor);

KIVO_END_DECLS

#endif /* KIVO_FILE_H_ */
