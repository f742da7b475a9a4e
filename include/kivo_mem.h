/**
 * @file kivo_mem.h
 * @brief Memory functions: every allocation of the library goes through these.
 */
#ifndef KIVO_MEM_H_
#define KIVO_MEM_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief A zero-filled block of @p size bytes from the C heap.
 * @param size Bytes wanted; 0 gives null or a unique pointer that kivo_mem_free() accepts.
 * @return The block, owned by the caller (free it with kivo_mem_free() or free()); null when
 * memory is exhausted, with nothing logged. Thread-safe.
 */
KIVO_API void *kivo_mem_alloc(size_t size);
/**
 * @brief Resizes a block like the C library's realloc().
 * @param ptr  A block from kivo_mem_alloc() or the C heap; null allocates.
 * @param size The new size; contents are kept up to the smaller size, added bytes are not
 *             cleared.
 * @return The resized block (it may have moved), owned by the caller; null when memory is
 * exhausted, in which case @p ptr stays valid and still belongs to the caller. Thread-safe.
 */
KIVO_API void *kivo_mem_realloc(void *ptr, size_t size);
/**
 * @brief Releases a block of the library or of the C heap; null is ignored. Thread-safe.
 * @param ptr The block; it must not be used afterwards.
 */
KIVO_API void kivo_mem_free(void *ptr);
/**
 * @brief Fills @p length bytes at @p dst with the low 8 bits of @p value. Never fails.
 * @param dst    The memory to fill (not null unless @p length is 0).
 * @param value  Only its low 8 bits are used (0x1FF fills with 0xFF).
 * @param length Bytes to fill.
 */
KIVO_API void kivo_mem_set(void *dst, int value, size_t length);
/**
 * @brief Fills @p length bytes at @p dst with 0. Never fails.
 * @param dst    The memory to clear (not null unless @p length is 0).
 * @param length Bytes to clear.
 */
KIVO_API void kivo_mem_clear(void *dst, size_t length);
/**
 * @brief Copies @p length bytes; the ranges must not overlap (use kivo_mem_move()).
 * @param dst    Destination of @p length bytes.
 * @param src    Source of @p length bytes.
 * @param length Bytes to copy.
 */
KIVO_API void kivo_mem_copy(void *dst, const void *src, size_t length);
/**
 * @brief Copies @p length bytes; the ranges may overlap.
 * @param dst    Destination of @p length bytes.
 * @param src    Source of @p length bytes.
 * @param length Bytes to copy.
 */
KIVO_API void kivo_mem_move(void *dst, const void *src, size_t length);
/**
 * @brief Compares @p length bytes as unsigned values, like memcmp().
 * @param first  The first range.
 * @param second The second range.
 * @param length Bytes to compare.
 * @return Negative, 0 or positive as @p first sorts before, equal to or after @p second
 * (0x80 sorts after 0x01). Never fails.
 */
KIVO_API int kivo_mem_cmp(const void *first, const void *second, size_t length);
/**
 * @brief Logs the process's memory usage from /proc/PID/statm at DEBUG.
 * When the file cannot be read it logs "[PID] read statm failed!" at ERROR instead. Thread-safe.
 */
KIVO_API void kivo_mem_usage_print(void);
/**
 * @brief Starts the memory module (kivo_init() calls it first); does nothing.
 * @return true.
 */
KIVO_API bool kivo_mem_init(void);
/** @brief Stops the memory module (kivo_uninit() calls it last); only traces. */
KIVO_API void kivo_mem_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_MEM_H_ */
