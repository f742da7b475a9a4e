/**
 * @file kivo_str.h
 * @brief Strings: C-library wrappers, comparisons with null handling, owned results (freed with
 * kivo_mem_free), in-place edits, number formatting, hexadecimal, XML and JSON escaping.
 * Strings are zero-terminated bytes; nothing here depends on an encoding beyond ASCII.
 *
 * Every function is thread-safe on distinct strings; none keeps state.
 */
#ifndef KIVO_STR_H_
#define KIVO_STR_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the string module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_str_init(void);
/** @brief Stops the string module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_str_uninit(void);

/**
 * @brief strncpy(): copies at most @p len bytes of @p src, padding with zeros; no terminator is
 * added when @p src is @p len bytes or longer.
 * @param dst Room for @p len bytes.
 * @param src The text (not null).
 * @param len Bytes to write.
 * @return @p dst.
 */
KIVO_API char *kivo_str_cpy(char *dst, const char *src, uint32_t len); /* strncpy */
/**
 * @brief strcmp() of two strings (neither may be null; see kivo_str_is_equals()).
 * @param a A string.
 * @param b A string.
 * @return Negative, 0 or positive as @p a sorts before, equal to or after @p b.
 */
KIVO_API int kivo_str_cmp(const char *a, const char *b);
/**
 * @brief strcasecmp() of two strings (neither may be null).
 * @param a A string.
 * @param b A string.
 * @return Negative, 0 or positive, ignoring case.
 */
KIVO_API int kivo_str_casecmp(const char *a, const char *b);
/**
 * @brief Appends at most @p size - 1 bytes of @p src to @p dst, then a terminator (strncat()).
 * @param dst  A terminated string with room for the result.
 * @param src  The text to append (not null).
 * @param size 0 appends nothing and leaves @p dst untouched.
 * @return @p dst.
 */
KIVO_API char *kivo_str_cat(char *dst, const char *src, uint32_t size);
/**
 * @brief strstr(): the first occurrence of @p needle in @p haystack (neither may be null).
 * @param haystack The text searched.
 * @param needle   The text looked for; "" matches at the start.
 * @return A pointer into @p haystack; null when absent.
 */
KIVO_API char *kivo_str_str(const char *haystack, const char *needle);
/**
 * @brief strlen() of @p s (not null).
 * @param s A string.
 * @return Its length in bytes.
 */
KIVO_API uint64_t kivo_str_len(const char *s);
/**
 * @brief strchr(): the first @p ch in @p s (not null).
 * @param s  A string.
 * @param ch The byte; '\0' finds the terminator.
 * @return A pointer into @p s; null when absent.
 */
KIVO_API char *kivo_str_index(const char *s, int ch);
/**
 * @brief strrchr(): the last @p ch in @p s (not null).
 * @param s  A string.
 * @param ch The byte.
 * @return A pointer into @p s; null when absent.
 */
KIVO_API char *kivo_str_rindex(const char *s, int ch);
/**
 * @brief strtok_r(): the next token of @p s, cut in place at bytes of @p delim.
 * @param s        The string on the first call, null on the following ones.
 * @param delim    The separator bytes.
 * @param save_ptr The caller's position between calls.
 * @return The token; null when none is left. Thread-safe (the state is the caller's).
 */
KIVO_API char *kivo_str_tok(char *s, const char *delim, char **save_ptr);
/**
 * @brief snprintf(): formats into @p buf, never writing more than @p size bytes.
 * @param buf  Room for @p size bytes (null only with @p size 0).
 * @param size The buffer's size; the result is terminated when it is at least 1.
 * @param fmt  A printf format and its arguments.
 * @return The length the whole text needs (the text was cut when it is @p size or more);
 * negative when the format fails.
 */
KIVO_API int kivo_str_printf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/**
 * @brief sscanf(): reads values from @p str as @p fmt says.
 * @param str The text.
 * @param fmt A scanf format and the places for the values.
 * @return The number of values stored; EOF (-1) when the text ends before the first one.
 */
KIVO_API int kivo_str_scanf(const char *str, const char *fmt, ...)
    __attribute__((format(scanf, 2, 3)));

/**
 * @brief Whether two strings are equal; the same pointer (both null included) is equal, one null
 * is not.
 * @param a A string or null.
 * @param b A string or null.
 * @return true when equal.
 */
KIVO_API bool kivo_str_is_equals(const char *a, const char *b);
/**
 * @brief Whether two strings are equal ignoring ASCII case; null as for kivo_str_is_equals().
 * @param a A string or null.
 * @param b A string or null.
 * @return true when equal.
 */
KIVO_API bool kivo_str_is_caseequals(const char *a, const char *b);
/**
 * @brief Whether a string holds nothing but white space.
 * @param s A string or null.
 * @return true for null, "" and white space only.
 */
KIVO_API bool kivo_str_is_empty(const char *s);

/**
 * @brief A new copy of @p str.
 * @param str The string; null fails (a DEBUG line).
 * @return The copy, owned by the caller (kivo_mem_free()); null for null or when memory is
 * exhausted.
 */
KIVO_API char *kivo_str_dup(const char *str);
/**
 * @brief A new string of exactly @p n bytes of @p str and a terminator.
 * @param str The bytes; it must hold @p n bytes (zero bytes among them are copied); null fails.
 * @param n   How many bytes.
 * @return The copy, owned by the caller (kivo_mem_free()); null for null, for SIZE_MAX, or when
 * memory is exhausted.
 */
KIVO_API char *kivo_str_ndup(const char *str, size_t n);
/**
 * @brief Removes leading and trailing white space in place.
 * @param str The string, changed; null gives null.
 * @return @p str.
 */
KIVO_API char *kivo_str_trim(char *str);
/**
 * @brief A new trimmed copy of @p str.
 * @param str The string; null fails.
 * @return The copy, owned by the caller (kivo_mem_free()); null for null or when memory is
 * exhausted.
 */
KIVO_API char *kivo_str_trim_dup(const char *str);
/**
 * @brief Splits @p str at every @p sep; empty tokens are dropped.
 * @param str The text; null, "" or white space only fails.
 * @param sep The separator byte.
 * @return One new block owned by the caller, freed with a single kivo_mem_free(): a null-ended
 * array of token pointers followed by the token text. Null for an empty text or when memory is
 * exhausted.
 */
KIVO_API char **kivo_str_split(const char *str, char sep);
/**
 * @brief The decimal text of @p value.
 * @param value The number.
 * @return A new string owned by the caller (kivo_mem_free()); null when memory is exhausted.
 */
KIVO_API char *kivo_str_itoa(int32_t value);
/**
 * @brief A new copy of @p str with the five XML entities (&lt; &gt; &amp; &apos; &quot;) for
 * their characters.
 * @param str The text; null fails.
 * @return The escaped text, owned by the caller (kivo_mem_free()); null for null or when memory is
 * exhausted.
 */
KIVO_API char *kivo_str_escape_xml(const char *str);
/**
 * @brief A new copy of @p xml_str with the five XML entities turned back into their characters.
 * @param xml_str The escaped text; null fails.
 * @return The text, owned by the caller (kivo_mem_free()); null for null, for a '&' that starts no
 * known entity, or when memory is exhausted.
 */
KIVO_API char *kivo_str_unescape_xml(const char *xml_str);
/**
 * @brief A new copy of @p str escaped for a JSON string: quote, backslash and control characters
 * (the short forms where JSON has them, else \\u00XX).
 * @param str The text; null escapes as "".
 * @return The escaped text, owned by the caller (kivo_mem_free()); null when memory is exhausted.
 */
KIVO_API char *kivo_str_escape_json(const char *str);
/**
 * @brief A new copy of @p str with JSON escapes decoded; \\uXXXX (surrogate pairs included)
 * becomes UTF-8.
 * @param str The escaped text; null gives null.
 * @return The text, owned by the caller (kivo_mem_free()); null for null, for a bad or cut escape
 * or a code point beyond U+10FFFF, or when memory is exhausted.
 */
KIVO_API char *kivo_str_unescape_json(const char *str);

/**
 * @brief Removes every @p ch from @p str in place.
 * @param str The string, changed; null fails.
 * @param ch  The byte to remove; '\0' changes nothing.
 * @return @p str; null for null.
 */
KIVO_API char *kivo_str_remove_char(char *str, char ch);
/**
 * @brief Turns ASCII letters upper case in place.
 * @param str The string, changed; null fails.
 * @return @p str; null for null.
 */
KIVO_API char *kivo_str_to_upper(char *str);
/**
 * @brief Turns ASCII letters lower case in place.
 * @param str The string, changed; null fails.
 * @return @p str; null for null.
 */
KIVO_API char *kivo_str_to_lower(char *str);

/**
 * @brief Writes the digits of @p value in base @p base (lower-case letters above 9).
 * @param buf   Room for @p size bytes; may be null only with @p size 0.
 * @param size  The buffer's size; the terminator follows only when it fits. 0 only measures.
 * @param value The number.
 * @param base  2 to 36.
 * @return The digits written, at most @p size (the text is cut when the buffer is short); with
 * @p size 0 the count needed; KIVO_ERRLN for a bad base, or a null @p buf with a non-zero size.
 */
KIVO_API int kivo_str_print_uint(char *buf, uint64_t size, uint64_t value, int base);
/**
 * @brief kivo_str_print_uint() for a signed value: a '-' precedes the digits of a negative one.
 * @param buf   Room for @p size bytes; may be null only with @p size 0.
 * @param size  The buffer's size; 0 only measures.
 * @param value The number (INT64_MIN included).
 * @param base  2 to 36.
 * @return The characters written (sign included); with @p size 0 the count needed; 0 for a
 * negative value and @p size 1; KIVO_ERRLN for a bad base or a null @p buf with a size.
 */
KIVO_API int kivo_str_print_int(char *buf, uint64_t size, int64_t value, int base);

/**
 * @brief Writes @p str_len bytes as lower-case hexadecimal text, two digits a byte.
 * @param str     The bytes; null fails.
 * @param str_len How many.
 * @param hex     Room for @p hex_len characters; null fails.
 * @param hex_len At least 2 * @p str_len; the terminator follows when there is room for it.
 * @return 0; -1 for a null @p str; -2 for a null @p hex or a buffer shorter than 2 * @p str_len.
 */
KIVO_API int kivo_str_to_hex(const uint8_t *str, uint32_t str_len, char *hex, uint32_t hex_len);
/**
 * @brief Turns @p hex_len hexadecimal characters into (hex_len + 1) / 2 bytes, no terminator.
 * A pair that does not start with a digit gives 0; a digit followed by a non-digit gives that
 * digit.
 * @param hex     The text (need not be terminated); null fails.
 * @param hex_len Characters to read.
 * @param str     Room for @p str_len bytes; null fails.
 * @param str_len At least half of @p hex_len, rounded up.
 * @return 0; -1 for a null @p str; -2 for a null @p hex or a buffer that is too short.
 */
KIVO_API int kivo_str_from_hex(const char *hex, uint32_t hex_len, uint8_t *str, uint32_t str_len);
/**
 * @brief Turns a whole hexadecimal text into a new block of strlen / 2 bytes plus a zero byte.
 * @param hex_str The text: an even number of hexadecimal digits, at least two.
 * @return The bytes, owned by the caller (kivo_mem_free()); null for null, "", an odd length, a
 * character that is not a hexadecimal digit, or when memory is exhausted.
 */
KIVO_API uint8_t *kivo_str_from_hex2(const char *hex_str);

/**
 * @brief Writes @p str escaped for XML (as kivo_str_escape_xml()) into a caller buffer.
 * @param str     The text; null gives -1.
 * @param xml_str The buffer; null gives -2.
 * @param size    Its size; not positive gives -3.
 * @return The length written, without the terminator; -4 when the text and its terminator do not
 * fit.
 */
KIVO_API int kivo_str_to_xml_str(const char *str, char *xml_str, int32_t size);
/**
 * @brief Writes @p xml_str with its XML entities decoded into a caller buffer.
 * @param xml_str The escaped text; null gives -2.
 * @param str     The buffer; null gives -1.
 * @param size    Its size; not positive gives -3.
 * @return The length written, without the terminator; -4 when the text and its terminator do not
 * fit; -5 for a '&' that starts no known entity.
 */
KIVO_API int kivo_str_from_xml_str(const char *xml_str, char *str, int32_t size);

KIVO_END_DECLS

#endif /* KIVO_STR_H_ */
