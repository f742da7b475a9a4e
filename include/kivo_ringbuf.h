/**
 * @file kivo_ringbuf.h
 * @brief Fixed-capacity byte FIFO with wrap-around. No lock: one thread at a time.
 *
 * Apart from create and destroy the operations do not check the buffer handle: a null or closed
 * buffer is the caller's error.
 */
#ifndef KIVO_RINGBUF_H_
#define KIVO_RINGBUF_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the ring-buffer module; kivo_init() calls it. Does nothing.
 * @return true.
 */
KIVO_API bool kivo_ringbuf_init(void);
/** @brief Stops the ring-buffer module; kivo_uninit() calls it. Does nothing. */
KIVO_API void kivo_ringbuf_uninit(void);

/**
 * @brief An empty buffer that holds up to @p capacity bytes.
 * @param capacity Bytes; must be below 2^32 - 1.
 * @return The handle, owned by the caller (kivo_ringbuf_destroy() or kivo_close_handle()); null for
 * a capacity of 2^32 - 1 or when memory is exhausted.
 */
KIVO_API kivo_handle_t kivo_ringbuf_create(uint32_t capacity);
/**
 * @brief Frees the buffer; null is ignored. Also reached through kivo_close_handle().
 * @param rb The buffer.
 */
KIVO_API void kivo_ringbuf_destroy(kivo_handle_t rb);
/**
 * @brief Discards the content; the buffer is empty afterwards.
 * @param rb The buffer (not checked).
 */
KIVO_API void kivo_ringbuf_reset(kivo_handle_t rb);

/**
 * @brief The capacity given at creation.
 * @param rb The buffer (not checked).
 * @return Bytes.
 */
KIVO_API uint32_t kivo_ringbuf_capacity(kivo_handle_t rb);
/**
 * @brief Free room.
 * @param rb The buffer (not checked).
 * @return Bytes that a write can take now.
 */
KIVO_API uint32_t kivo_ringbuf_bytes_unused(kivo_handle_t rb);
/**
 * @brief Content.
 * @param rb The buffer (not checked).
 * @return Bytes that a read can give now.
 */
KIVO_API uint32_t kivo_ringbuf_bytes_used(kivo_handle_t rb);
/**
 * @brief Whether no byte can be written.
 * @param rb The buffer (not checked).
 * @return true when full.
 */
KIVO_API bool kivo_ringbuf_is_full(kivo_handle_t rb);
/**
 * @brief Whether no byte can be read.
 * @param rb The buffer (not checked).
 * @return true when empty.
 */
KIVO_API bool kivo_ringbuf_is_empty(kivo_handle_t rb);

/**
 * @brief The current write position inside the buffer's storage.
 * @param rb The buffer (not checked).
 * @return A pointer into the buffer's own storage, valid until it is destroyed; for inspection.
 */
KIVO_API uint8_t *kivo_ringbuf_head(kivo_handle_t rb);
/**
 * @brief The current read position inside the buffer's storage.
 * @param rb The buffer (not checked).
 * @return A pointer into the buffer's own storage, valid until it is destroyed.
 */
KIVO_API uint8_t *kivo_ringbuf_tail(kivo_handle_t rb);

/**
 * @brief Copies as many of @p n bytes from @p src as there is room for.
 * @param rb  The buffer (not checked).
 * @param src The bytes.
 * @param n   How many.
 * @return The bytes copied: min(@p n, free room); a partial write is normal; 0 when full (a DEBUG
 * line) or for @p n 0.
 */
KIVO_API uint32_t kivo_ringbuf_write(kivo_handle_t rb, const void *src, uint32_t n);
/**
 * @brief Moves as many of @p n bytes as are there to @p dst, oldest first.
 * @param rb  The buffer (not checked).
 * @param dst Room for @p n bytes.
 * @param n   How many.
 * @return The bytes moved: min(@p n, content); 0 when empty (a DEBUG line) or for @p n 0.
 */
KIVO_API uint32_t kivo_ringbuf_read(kivo_handle_t rb, void *dst, uint32_t n);

KIVO_END_DECLS

#endif /* KIVO_RINGBUF_H_ */
