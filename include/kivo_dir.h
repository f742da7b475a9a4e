/**
 * @file kivo_dir.h
 * @brief Directories: create with parents, test, split paths, iterate, free space.
 *
 * A directory handle and its iterators are used by one thread at a time; the path functions are
 * thread-safe (their results live in per-thread slots).
 */
#ifndef KIVO_DIR_H_
#define KIVO_DIR_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Position of an iteration over a directory's entries ("." and ".." are
 * skipped). Created by kivo_dir_read_begin, freed when kivo_dir_read_next
 * reaches the end or by kivo_dir_read_end. */
typedef struct kivo_dir_itor kivo_dir_itor_t;

/**
 * @brief Starts the directory module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_dir_init(void);
/** @brief Stops the directory module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_dir_uninit(void);

/**
 * @brief Creates a directory and every missing parent.
 * @param dir_path The path; null or "" fails.
 * @param mode     Permissions for the directories it creates (0 means 0775), applied exactly
 *                 (not cut by the umask); existing directories are left as they are.
 * @return 0, also when the whole tree exists already; -1 for null, a path too long, or when a part
 * cannot be made or exists as something other than a directory (an ERROR line).
 */
KIVO_API int kivo_dir_create(const char *dir_path, uint32_t mode);
/**
 * @brief Creates the directory that holds @p file_path (mode 0775), with its parents.
 * @param file_path A file's path.
 * @return As kivo_dir_create(); -1 for null.
 */
KIVO_API int kivo_dir_create_for_file(const char *file_path);
/**
 * @brief Whether the path is an existing directory (links followed).
 * @param dir_path The path.
 * @return true for a directory; false otherwise or for null (a DEBUG line when it does not exist).
 */
KIVO_API bool kivo_dir_is_exist(const char *dir_path);

/**
 * @brief The directory part of a path: everything before the last '/' or '\\', or "." when there
 * is none.
 * @param path The path.
 * @return The calling thread's slot, valid until it calls this function again (do not free it);
 * null for null or when memory is exhausted.
 */
KIVO_API const char *kivo_dir_get_dirname(const char *path);
/**
 * @brief The last name of a path: everything after the last '/' or '\\' ("" after a trailing
 * separator).
 * @param path The path.
 * @return The calling thread's slot, valid until it calls this function again; null for null or
 * when memory is exhausted.
 */
KIVO_API const char *kivo_dir_get_basename(const char *path);

/**
 * @brief Opens a directory for reading its entries.
 * @param dir_path The directory; null fails.
 * @return The handle, owned by the caller (kivo_dir_destroy() or kivo_close_handle()); null for
 * null, when memory is exhausted, or when it cannot be opened (an ERROR line).
 */
KIVO_API kivo_handle_t kivo_dir_open(const char *dir_path);
/**
 * @brief Closes the directory and frees the handle; null is ignored. Also reached through
 * kivo_close_handle(). Iterators of it must be ended first.
 * @param dir The directory.
 */
KIVO_API void kivo_dir_destroy(kivo_handle_t dir);

/**
 * @brief Starts an iteration over the entries ("." and ".." are skipped, the order is the file
 * system's).
 * @param dir The directory.
 * @return The first entry, an iterator owned by the caller until it reaches the end or
 * kivo_dir_read_end(); null for an empty directory, a null handle, or exhausted memory.
 */
KIVO_API kivo_dir_itor_t *kivo_dir_read_begin(kivo_handle_t dir);
/**
 * @brief Steps an iterator to the next entry.
 * @param dir  The directory.
 * @param itor The iterator.
 * @return @p itor at the next entry; null at the end, where the iterator is freed, or for null.
 */
KIVO_API kivo_dir_itor_t *kivo_dir_read_next(kivo_handle_t dir, kivo_dir_itor_t *itor);
/**
 * @brief Frees an iterator that was not run to its end; null is ignored.
 * @param dir  The directory.
 * @param itor The iterator.
 */
KIVO_API void kivo_dir_read_end(kivo_handle_t dir, kivo_dir_itor_t *itor);

/**
 * @brief Whether the entry is a directory (a link is not followed).
 * @param itor The iterator.
 * @return true for a directory; false otherwise or for null.
 */
KIVO_API bool kivo_dir_itor_is_directory(const kivo_dir_itor_t *itor);
/**
 * @brief Whether the entry is a regular file (a link is not followed).
 * @param itor The iterator.
 * @return true for a regular file; false otherwise or for null.
 */
KIVO_API bool kivo_dir_itor_is_file(const kivo_dir_itor_t *itor);
/**
 * @brief The entry's name.
 * @param itor The iterator.
 * @return The name, valid until the next read of the directory; null for null.
 */
KIVO_API const char *kivo_dir_itor_name(const kivo_dir_itor_t *itor);
/**
 * @brief "DIRECTORY/NAME" of the entry.
 * @param itor The iterator.
 * @return The calling thread's buffer, overwritten by its next call; null for null.
 */
KIVO_API const char *kivo_dir_itor_path_name(const kivo_dir_itor_t *itor);

/**
 * @brief The path separator of the platform.
 * @return '/'.
 */
KIVO_API char kivo_dir_symbol_char(void);
/**
 * @brief Free bytes on the file system that holds @p path (blocks reserved for the superuser
 * included).
 * @param path Any path on the file system.
 * @return The bytes; 0 for null or when the file system cannot be examined.
 */
KIVO_API uint64_t kivo_dir_free_space_size(const char *path);

KIVO_END_DECLS

#endif /* KIVO_DIR_H_ */
