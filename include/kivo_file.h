/**
 * @file kivo_file.h
 * @brief Files over buffered streams, whole-file operations and the file monitor.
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

KIVO_API bool kivo_file_init(void);
KIVO_API void kivo_file_uninit(void);

/* `mode` is a stream mode string ("r", "wb", "a+", ...). */
KIVO_API kivo_handle_t kivo_file_open(const char *path, const char *mode);
/* An anonymous file for update, removed when closed. */
KIVO_API kivo_handle_t kivo_file_open_tmpfile(void);
/* Closes the stream (also reached through kivo_close_handle). */
KIVO_API void kivo_file_destroy(kivo_handle_t file);
/* The handle's stream. */
KIVO_API FILE *kivo_file_fd(kivo_handle_t file);
/* 0 or -1; `whence` is SEEK_SET, SEEK_CUR or SEEK_END. */
KIVO_API int kivo_file_seek(kivo_handle_t file, int64_t offset, int whence);
/* True when at least one byte moved; the count goes to `*read_count` /
 * `*written_count` (if given), left untouched on false. */
KIVO_API bool kivo_file_read(kivo_handle_t file, void *buffer, size_t size, size_t *read_count);
KIVO_API bool kivo_file_write(kivo_handle_t file, const void *buffer, size_t size,
                              size_t *written_count);
KIVO_API int kivo_file_scanf(kivo_handle_t file, const char *format, ...)
    __attribute__((format(scanf, 2, 3)));
KIVO_API int kivo_file_printf(kivo_handle_t file, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The whole file in a new zero-terminated buffer (free with kivo_mem_free);
 * its length goes to `*size` if given. Null on failure. get_content keeps the
 * stream position where it can be restored. */
KIVO_API void *kivo_file_get_content(kivo_handle_t file, size_t *size);
KIVO_API void *kivo_file_read_to_buffer(const char *path, size_t *size);
/* Replaces the file with `size` bytes of `buffer`, creating missing parent
 * directories. True only when the whole buffer reached the file; a failure
 * leaves the previous content in place. */
KIVO_API bool kivo_file_write_buffer(const char *path, const void *buffer, size_t size);

KIVO_API bool kivo_file_is_exist(const char *path);
KIVO_API bool kivo_file_is_readable(const char *path);
KIVO_API bool kivo_file_is_writable(const char *path);
/* The access check's result (0 or -1) for `mode` (F_OK, R_OK, W_OK, X_OK). */
KIVO_API int kivo_file_access(const char *path, int mode);
/* Removes a file or an empty directory. */
KIVO_API bool kivo_file_delete(const char *path);
/* Size in bytes, 0 when the file cannot be examined. */
KIVO_API uint64_t kivo_file_size(const char *path);
/* Asks the system to flush all file system buffers. */
KIVO_API void kivo_file_sync(void);

/* Calls `callback_function` at most about once a second while the existing
 * file `file_name` is being modified. Null on failure. */
KIVO_API kivo_file_monitor_t *kivo_file_monitor_start(
    const char *file_name, kivo_file_monitor_callback_t callback_function, void *user_data);
KIVO_API void kivo_file_monitor_stop(kivo_file_monitor_t *monitor);

KIVO_END_DECLS

#endif /* KIVO_FILE_H_ */
