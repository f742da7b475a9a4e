/**
 * @file kivo_dir.h
 * @brief Directories: create with parents, test, split paths, iterate, free space.
 */
#ifndef KIVO_DIR_H_
#define KIVO_DIR_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Position of an iteration over a directory's entries ("." and ".." are
 * skipped). Created by kivo_dir_read_begin, freed when kivo_dir_read_next
 * reaches the end or by kivo_dir_read_end. */
typedef struct kivo_dir_itor kivo_dir_itor_t;

KIVO_API bool kivo_dir_init(void);
KIVO_API void kivo_dir_uninit(void);

/* Creates `dir_path` and every missing parent with `mode` (0 means 0775),
 * applied exactly to the directories it creates. 0 on success (also when the
 * whole tree exists already), -1 on failure. */
KIVO_API int kivo_dir_create(const char *dir_path, uint32_t mode);
/* Creates the directory that holds `file_path`. */
KIVO_API int kivo_dir_create_for_file(const char *file_path);
/* True when `dir_path` exists and is a directory. */
KIVO_API bool kivo_dir_is_exist(const char *dir_path);

/* The directory part and the last name of a path ('/' and '\' separate).
 * Each result lives in a per-thread slot until the same thread calls the
 * same function again. */
KIVO_API const char *kivo_dir_get_dirname(const char *path);
KIVO_API const char *kivo_dir_get_basename(const char *path);

KIVO_API kivo_handle_t kivo_dir_open(const char *dir_path);
/* Closes the directory (also reached through kivo_close_handle). */
KIVO_API void kivo_dir_destroy(kivo_handle_t dir);

/* First entry, or null when the directory holds none. */
KIVO_API kivo_dir_itor_t *kivo_dir_read_begin(kivo_handle_t dir);
/* Next entry, or null at the end (the iterator is then freed). */
KIVO_API kivo_dir_itor_t *kivo_dir_read_next(kivo_handle_t dir, kivo_dir_itor_t *itor);
/* Frees an iterator that was not run to its end. */
KIVO_API void kivo_dir_read_end(kivo_handle_t dir, kivo_dir_itor_t *itor);

KIVO_API bool kivo_dir_itor_is_directory(const kivo_dir_itor_t *itor);
KIVO_API bool kivo_dir_itor_is_file(const kivo_dir_itor_t *itor);
/* The entry's name; valid until the next read of the directory. */
KIVO_API const char *kivo_dir_itor_name(const kivo_dir_itor_t *itor);
/* "<directory path>/<name>" in a per-thread buffer the next call overwrites. */
KIVO_API const char *kivo_dir_itor_path_name(const kivo_dir_itor_t *itor);

KIVO_API char kivo_dir_symbol_char(void);
/* Free bytes on the file system holding `path` (blocks reserved for the
 * superuser included); 0 on failure. */
KIVO_API uint64_t kivo_dir_free_space_size(const char *path);

KIVO_END_DECLS

#endif /* KIVO_DIR_H_ */
