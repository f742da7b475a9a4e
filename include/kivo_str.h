/**
 * @file kivo_str.h
 * @brief Strings: C-library wrappers, comparisons with null handling, owned results (freed with
 * kivo_mem_free), in-place edits, number formatting, hexadecimal, XML and JSON escaping.
 * Strings are zero-terminated bytes; nothing here depends on an encoding beyond ASCII.
 */
#ifndef KIVO_STR_H_
#define KIVO_STR_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_str_init(void);
KIVO_API void kivo_str_uninit(void);

/* Thin wrappers with the exact C-library contracts. */
KIVO_API char *kivo_str_cpy(char *dst, const char *src, uint32_t len); /* strncpy */
KIVO_API int kivo_str_cmp(const char *a, const char *b);
KIVO_API int kivo_str_casecmp(const char *a, const char *b);
/* Appends at most size - 1 bytes of src, then a terminator; size 0 appends
 * nothing and leaves dst untouched. */
KIVO_API char *kivo_str_cat(char *dst, const char *src, uint32_t size);
KIVO_API char *kivo_str_str(const char *haystack, const char *needle);
KIVO_API uint64_t kivo_str_len(const char *s);
KIVO_API char *kivo_str_index(const char *s, int ch);
KIVO_API char *kivo_str_rindex(const char *s, int ch);
KIVO_API char *kivo_str_tok(char *s, const char *delim, char **save_ptr);
KIVO_API int kivo_str_printf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
KIVO_API int kivo_str_scanf(const char *str, const char *fmt, ...)
    __attribute__((format(scanf, 2, 3)));

/* Comparisons: the same pointer (both null included) is equal, one null is
 * not. The case fold is ASCII only. */
KIVO_API bool kivo_str_is_equals(const char *a, const char *b);
KIVO_API bool kivo_str_is_caseequals(const char *a, const char *b);
/* True for null, "" and white space only. */
KIVO_API bool kivo_str_is_empty(const char *s);

/* Owned results: new blocks from kivo_mem_alloc, or null. */
KIVO_API char *kivo_str_dup(const char *str);
/* Copies exactly n bytes of str (it must hold them) and a terminator. */
KIVO_API char *kivo_str_ndup(const char *str, size_t n);
KIVO_API char *kivo_str_trim(char *str);
KIVO_API char *kivo_str_trim_dup(const char *str);
/* One block: a null-ended pointer array followed by the token text. */
KIVO_API char **kivo_str_split(const char *str, char sep);
KIVO_API char *kivo_str_itoa(int32_t value);
KIVO_API char *kivo_str_escape_xml(const char *str);
KIVO_API char *kivo_str_unescape_xml(const char *xml_str);
KIVO_API char *kivo_str_escape_json(const char *str);
KIVO_API char *kivo_str_unescape_json(const char *str);

/* In-place edits: return their argument. */
KIVO_API char *kivo_str_remove_char(char *str, char ch);
KIVO_API char *kivo_str_to_upper(char *str);
KIVO_API char *kivo_str_to_lower(char *str);

/* Digits of value in base 2..36 into buf: returns the count written (the
 * terminator follows only when it fits), or with size 0 the count needed. */
KIVO_API int kivo_str_print_uint(char *buf, uint64_t size, uint64_t value, int base);
KIVO_API int kivo_str_print_int(char *buf, uint64_t size, int64_t value, int base);

/* Bytes to lower-case hex text. The terminator follows when hex_len leaves
 * room for it; with hex_len exactly 2 * str_len only the digits are written. */
KIVO_API int kivo_str_to_hex(const uint8_t *str, uint32_t str_len, char *hex, uint32_t hex_len);
/* Hex text (hex_len characters, need not be terminated) to bytes; writes
 * (hex_len + 1) / 2 bytes and no terminator. A pair that does not start with
 * a hex digit gives 0; a digit followed by a non-digit gives that digit. */
KIVO_API int kivo_str_from_hex(const char *hex, uint32_t hex_len, uint8_t *str, uint32_t str_len);
/* Whole hex text to a new block of strlen / 2 bytes plus a zero byte. */
KIVO_API uint8_t *kivo_str_from_hex2(const char *hex_str);

/* XML text into a caller buffer: the length written, -4 when the text and
 * its terminator do not fit, -5 for an unknown entity. */
KIVO_API int kivo_str_to_xml_str(const char *str, char *xml_str, int32_t size);
KIVO_API int kivo_str_from_xml_str(const char *xml_str, char *str, int32_t size);

KIVO_END_DECLS

#endif /* KIVO_STR_H_ */
