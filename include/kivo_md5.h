/**
 * @file kivo_md5.h
 * @brief MD5 digests.
 *
 * A digest object is used by one thread at a time; the one-call forms are thread-safe.
 */
#ifndef KIVO_MD5_H_
#define KIVO_MD5_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

#define KIVO_MD5_DIGEST_LENGTH 16

/* A digest in progress (handle type 22). One object yields one digest:
 * finishing does not reset it. */
typedef struct kivo_md5 kivo_md5_t;

/**
 * @brief Starts the MD5 module; kivo_init() calls it. Only traces.
 * @return true.
 */
KIVO_API bool kivo_md5_init(void);
/** @brief Stops the MD5 module; kivo_uninit() calls it. Does nothing. */
KIVO_API void kivo_md5_uninit(void);

/**
 * @brief A new digest in progress, over no bytes yet.
 * @return The object, owned by the caller (kivo_md5_destroy() or kivo_close_handle()); null when
 * memory is exhausted.
 */
KIVO_API kivo_md5_t *kivo_md5_create(void);
/**
 * @brief Frees a digest object; null is ignored. Also reached through kivo_close_handle().
 * @param md5 The object.
 */
KIVO_API void kivo_md5_destroy(kivo_md5_t *md5);
/**
 * @brief Adds @p len bytes to the digest.
 * @param md5  The object.
 * @param data The bytes; may be null only with @p len 0.
 * @param len  How many.
 * @return 0; KIVO_ERRLN for a null object, null data with a length, or an object already finished
 * (one object yields one digest).
 */
KIVO_API int kivo_md5_update(kivo_md5_t *md5, const void *data, uint32_t len);
/**
 * @brief Finishes the digest and writes its 16 bytes. Finishing again gives the same digest.
 * @param md5    The object.
 * @param digest Room for KIVO_MD5_DIGEST_LENGTH bytes; null fails.
 * @return 0; KIVO_ERRLN for a null argument.
 */
KIVO_API int kivo_md5_final(kivo_md5_t *md5, uint8_t *digest);
/**
 * @brief Finishes the digest and writes it as 32 lower-case hexadecimal digits and a terminator.
 * @param md5     The object.
 * @param str     Room for @p str_len bytes.
 * @param str_len At least 33; a smaller buffer is left untouched.
 * @return 0; -1 for a null @p str; -2 for a buffer smaller than 33; KIVO_ERRLN for a null object.
 */
KIVO_API int kivo_md5_final_str(kivo_md5_t *md5, char *str, uint32_t str_len);
/**
 * @brief The MD5 digest text of @p len bytes, in one call.
 * @param data    The bytes; may be null only with @p len 0.
 * @param len     How many.
 * @param str     Room for @p str_len bytes.
 * @param str_len At least 33; a smaller buffer is left untouched.
 * @return 0; -1 for a null @p str; -2 for a buffer smaller than 33; KIVO_ERRLN for null data with
 * a length.
 */
KIVO_API int kivo_md5_str(const void *data, uint32_t len, char *str, uint32_t str_len);
/**
 * @brief The MD5 digest text of a file's content.
 * @param path         The file; null fails.
 * @param md5_str      Room for @p md5_str_size bytes; null gives -2.
 * @param md5_str_size At least 33.
 * @return 0; -2 for a null or too small buffer; KIVO_ERRLN for a null path or when the file
 * cannot be opened or read.
 */
KIVO_API int kivo_md5_file(const char *path, char *md5_str, uint32_t md5_str_size);

KIVO_END_DECLS

#endif /* KIVO_MD5_H_ */
