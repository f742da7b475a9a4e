/**
 * @file kivo_util.h
 * @brief Encodings, byte order and bit operations.
 */
#ifndef KIVO_UTIL_H_
#define KIVO_UTIL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_util_init(void);
KIVO_API void kivo_util_uninit(void);

/* Value of a hexadecimal digit (either case); 0 for any other character. */
KIVO_API uint8_t kivo_xdigit_char_to_decimal(char ch);

/* Base64 with the standard alphabet and '=' padding, no line breaks. The
 * results are new blocks, freed with kivo_mem_free; the decoded block has a
 * zero byte after its `*out_len` bytes. */
KIVO_API char *kivo_base64_encode(const void *data, uint64_t len, uint64_t *out_len);
KIVO_API uint8_t *kivo_base64_decode(const char *data, uint64_t len, uint64_t *out_len);

/* Byte order, in place. `len` counts bytes, `count` counts units. */
KIVO_API void kivo_reverse_by_byte(void *buf, uint64_t len);
KIVO_API void kivo_reverse_by_word(void *buf, uint64_t count);
KIVO_API uint64_t kivo_reverse_word(void *buf, uint64_t count);
KIVO_API uint64_t kivo_reverse_dword(void *buf, uint64_t count);
KIVO_API uint64_t kivo_reverse_qword(void *buf, uint64_t count);
KIVO_API uint64_t kivo_swap_byte(void *buf, uint64_t count);
KIVO_API void kivo_swap_word(void *buf, uint64_t count);
KIVO_API void kivo_swap_dword(void *buf, uint64_t count);

/* URL encoding ("+" for a blank, "%xx" lower case), decoding and query
 * parsing. Results are new strings. kivo_url_parse returns the part before
 * the first '?'; `*query` gets the text after it and `*params` an array
 * name0, value0, name1, value1, ..., NULL of decoded strings (each string and
 * the array freed by the caller). */
KIVO_API char *kivo_url_encode(const char *str);
KIVO_API char *kivo_url_decode(const char *str);
KIVO_API char *kivo_url_parse(const char *url, char **query, char ***params);

/* A random UUID text ("8-4-4-4-12", lower case). _gen returns the calling
 * thread's buffer, overwritten by its next call; _new returns a new string. */
KIVO_API char *kivo_uuid_str_gen(void);
KIVO_API char *kivo_uuid_str_new(void);

/* Bit fields. LSB-0: bit k is bit (k % 8) of byte k / 8 counting from the
 * least significant bit. MSB-0 (set_be_msb0, copy, shifts, dumps): bit 0 is
 * the most significant bit of byte 0. Negative offsets, counts or sizes
 * change nothing (the int results are then negative). */
KIVO_API void kivo_bit_set_le_lsb0(void *buf, int buf_len, int bit_offset, int bit_count,
                                   bool value);
KIVO_API int kivo_bit_set_be_msb0(void *buf, int buf_len, int bit_offset, int bit_count,
                                  bool value);
/* Copies `bit_count` bits; overlapping ranges are handled. */
KIVO_API int kivo_bit_copy(void *dst, int dst_bit, const void *src, int src_bit, int bit_count);
/* Shift the whole buffer by `shift` bits toward bit 0 (left) or away from it
 * (right). `fill` 0 shifts in zeros, 1 ones, any other value rotates. */
KIVO_API int kivo_bit_shift_left(void *buf, int buf_len, int shift, int fill);
KIVO_API int kivo_bit_shift_right(void *buf, int buf_len, int shift, int fill);
/* Writes bits as '0'/'1' to `fd`, a blank after every `group`-th bit when
 * `group` > 0, and a final '\n' when `newline`. */
KIVO_API void kivo_bit_print(int fd, const void *buf, int bit_offset, int bit_count, int group,
                             bool newline);
/* Writes "[name] len = N" and one line per byte with its index, hex value
 * and bits. */
KIVO_API void kivo_bit_print_detail(int fd, const char *name, const void *buf, int len);

KIVO_END_DECLS

#endif /* KIVO_UTIL_H_ */
