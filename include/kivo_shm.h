/**
 * @file kivo_shm.h
 * @brief Named shared memory segments: a System V segment any process on the
 * machine opens by name. The data area follows an 8-byte record (tag and
 * size) at the start of the segment.
 */
#ifndef KIVO_SHM_H_
#define KIVO_SHM_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Makes the table of this process's segments; called by kivo_init.
 * @return false when memory is exhausted.
 */
KIVO_API bool kivo_shm_init(void);
/** @brief Releases the table; called by kivo_uninit. */
KIVO_API void kivo_shm_uninit(void);

/**
 * @brief Creates the segment `name` with `size` data bytes; the caller is its
 *        creator and keeps it until it destroys the handle.
 * @param name 1 to 107 characters, no "/".
 * @param size data bytes; the data are not cleared (a leftover segment of the
 *        same key that nobody has attached keeps its contents).
 * @return the handle (type 9), or null: a bad or too long name, a segment of
 *         that name this process or another live process already created, a
 *         planted link or foreign file at the name, any system failure
 *         (logged). Nothing half-made stays behind. Thread-safe.
 */
KIVO_API kivo_handle_t kivo_shm_create(const char *name, uint32_t size);
/**
 * @brief Older name of kivo_shm_create.
 * @return as kivo_shm_create.
 */
KIVO_API kivo_handle_t kivo_share_memory_create(const char *name, uint32_t size);

/**
 * @brief Opens the segment `name` that a creator made.
 * @return the handle, or null when no such segment exists (TRACE only), its
 *         record does not match the segment, or a system call fails. The
 *         opener never removes the segment. Thread-safe.
 */
KIVO_API kivo_handle_t kivo_shm_open(const char *name);
/**
 * @brief Older name of kivo_shm_open.
 * @return as kivo_shm_open.
 */
KIVO_API kivo_handle_t kivo_share_memory_open(const char *name);

/**
 * @brief Detaches and releases a handle; the creator's handle also removes
 *        the segment (it lives on while others stay attached) and its name
 *        file. Also reached through kivo_close_handle.
 * @return false for null or a handle of another kind.
 */
KIVO_API bool kivo_shm_destroy(kivo_handle_t handle);

/**
 * @brief Deletes the name file of segment `name`; the segment is not touched.
 * @return true when the file was removed.
 */
KIVO_API bool kivo_shm_delete(const char *name);

/**
 * @brief The data area of a segment.
 * @return null for null or a handle of another kind.
 */
KIVO_API void *kivo_shm_ptr(kivo_handle_t handle);
/**
 * @brief Older name of kivo_shm_ptr.
 * @return as kivo_shm_ptr.
 */
KIVO_API void *kivo_share_memory_get_buffer(kivo_handle_t handle);

/**
 * @brief The data size recorded by the segment's creator.
 * @return 0 for null or a handle of another kind.
 */
KIVO_API uint32_t kivo_shm_size(kivo_handle_t handle);
/**
 * @brief Older name of kivo_shm_size.
 * @return as kivo_shm_size.
 */
KIVO_API uint32_t kivo_share_memory_size(kivo_handle_t handle);

KIVO_END_DECLS

#endif /* KIVO_SHM_H_ */
