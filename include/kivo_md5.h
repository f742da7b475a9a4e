/**
 * @file kivo_md5.h
 * @brief MD5 digests.
 */
#ifndef KIVO_MD5_H_
#define KIVO_MD5_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

#define KIVO_MD5_DIGEST_LENGTH 16

/* A digest in progress (handle type 22). One object yields one digest:
 * finishing does not reset it. */
typedef struct kivo_md5 kivo_md5_t;

KIVO_API bool kivo_md5_init(void);
KIVO_API void kivo_md5_uninit(void);

KIVO_API kivo_md5_t *kivo_md5_create(void);
KIVO_API void kivo_md5_destroy(kivo_md5_t *md5);
/* 0, or negative for a null object or an object already finished. */
KIVO_API int kivo_md5_update(kivo_md5_t *md5, const void *data, uint32_t len);
KIVO_API int kivo_md5_final(kivo_md5_t *md5, uint8_t *digest);
/* Digest text: 32 lower-case hex digits and a terminator, so `str_len` must be
 * at least 33; a smaller buffer is left untouched and the result is -2. */
KIVO_API int kivo_md5_final_str(kivo_md5_t *md5, char *str, uint32_t str_len);
KIVO_API int kivo_md5_str(const void *data, uint32_t len, char *str, uint32_t str_len);
/* Digest text of a file's content: 0, -2 for a too small `md5_str`, another
 * negative value when the file cannot be opened or read. */
KIVO_API int kivo_md5_file(const char *path, char *md5_str, uint32_t md5_str_size);

KIVO_END_DECLS

#endif /* KIVO_MD5_H_ */
