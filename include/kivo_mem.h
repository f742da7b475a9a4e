/**
 * @file kivo_mem.h
 * @brief Memory functions: every allocation of the library goes through these.
 */
#ifndef KIVO_MEM_H_
#define KIVO_MEM_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Zero-filled block of `size` bytes, or null. */
KIVO_API void *kivo_mem_alloc(size_t size);
/* Like realloc: on failure the old block stays valid. */
KIVO_API void *kivo_mem_realloc(void *ptr, size_t size);
KIVO_API void kivo_mem_free(void *ptr);
KIVO_API void kivo_mem_set(void *dst, int value, size_t length);
KIVO_API void kivo_mem_clear(void *dst, size_t length);
KIVO_API void kivo_mem_copy(void *dst, const void *src, size_t length);
KIVO_API void kivo_mem_move(void *dst, const void *src, size_t length);
KIVO_API int kivo_mem_cmp(const void *first, const void *second, size_t length);
KIVO_API void kivo_mem_usage_print(void);
KIVO_API bool kivo_mem_init(void);
KIVO_API void kivo_mem_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_MEM_H_ */
