/**
 * @file kivo_ringbuf.h
 * @brief Fixed-capacity byte FIFO with wrap-around. No lock: one thread at a time.
 */
#ifndef KIVO_RINGBUF_H_
#define KIVO_RINGBUF_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_ringbuf_init(void);
KIVO_API void kivo_ringbuf_uninit(void);

/* A buffer holding up to `capacity` bytes (below 2^32 - 1), or null. */
KIVO_API kivo_handle_t kivo_ringbuf_create(uint32_t capacity);
KIVO_API void kivo_ringbuf_destroy(kivo_handle_t rb);
/* Discards the content. */
KIVO_API void kivo_ringbuf_reset(kivo_handle_t rb);

KIVO_API uint32_t kivo_ringbuf_capacity(kivo_handle_t rb);
KIVO_API uint32_t kivo_ringbuf_bytes_unused(kivo_handle_t rb);
KIVO_API uint32_t kivo_ringbuf_bytes_used(kivo_handle_t rb);
KIVO_API bool kivo_ringbuf_is_full(kivo_handle_t rb);
KIVO_API bool kivo_ringbuf_is_empty(kivo_handle_t rb);

/* Current write and read positions inside the storage. */
KIVO_API uint8_t *kivo_ringbuf_head(kivo_handle_t rb);
KIVO_API uint8_t *kivo_ringbuf_tail(kivo_handle_t rb);

/* Copies min(n, free bytes) from src; returns the count (partial writes are
 * normal, 0 when full). */
KIVO_API uint32_t kivo_ringbuf_write(kivo_handle_t rb, const void *src, uint32_t n);
/* Copies min(n, used bytes) to dst; returns the count (0 when empty). */
KIVO_API uint32_t kivo_ringbuf_read(kivo_handle_t rb, void *dst, uint32_t n);

KIVO_END_DECLS

#endif /* KIVO_RINGBUF_H_ */
