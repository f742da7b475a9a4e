/**
 * @file kivo_util.h
 * @brief Encodings, byte order and bit operations.
 *
 * Every function is thread-safe on distinct buffers and keeps no state, except that
 * kivo_uuid_str_gen() returns a buffer of the calling thread.
 */
#ifndef KIVO_UTIL_H_
#define KIVO_UTIL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the encoding module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_util_init(void);
/** @brief Stops the encoding module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_util_uninit(void);

/**
 * @brief The value of a hexadecimal digit, either case.
 * @param ch The character.
 * @return 0 to 15; 0 for any other character.
 */
KIVO_API uint8_t kivo_xdigit_char_to_decimal(char ch);

/**
 * @brief Base64 text of @p len bytes: standard alphabet, '=' padding, no line breaks.
 * @param data    The bytes; null only with @p len 0.
 * @param len     How many.
 * @param out_len Receives the text's length unless it is null.
 * @return A new terminated text owned by the caller (kivo_mem_free()); "" for no bytes; null for a
 * null @p data with a length, a length too large to encode, or when memory is exhausted.
 */
KIVO_API char *kivo_base64_encode(const void *data, uint64_t len, uint64_t *out_len);
/**
 * @brief Bytes of a Base64 text; padding is optional, and characters outside the alphabet count
 * as 0.
 * @param data    The text (need not be terminated); null fails.
 * @param len     Characters to read; fewer than 2 fail (a DEBUG line).
 * @param out_len Receives the number of bytes unless it is null.
 * @return A new block owned by the caller (kivo_mem_free()), with a zero byte after its @p out_len
 * bytes; null for a null or too short text, or when memory is exhausted.
 */
KIVO_API uint8_t *kivo_base64_decode(const char *data, uint64_t len, uint64_t *out_len);

/**
 * @brief Reverses the order of @p len bytes in place.
 * @param buf The bytes; null does nothing.
 * @param len How many bytes.
 */
KIVO_API void kivo_reverse_by_byte(void *buf, uint64_t len);
/**
 * @brief Reverses the order of @p count 16-bit units in place (each unit's bytes keep their
 * order).
 * @param buf The units; null does nothing.
 * @param count How many units.
 */
KIVO_API void kivo_reverse_by_word(void *buf, uint64_t count);
/**
 * @brief Swaps the two bytes of each of @p count 16-bit units in place.
 * @param buf   The units; null does nothing.
 * @param count How many units.
 * @return @p count; 0 for a null @p buf.
 */
KIVO_API uint64_t kivo_reverse_word(void *buf, uint64_t count);
/**
 * @brief Reverses the four bytes of each of @p count 32-bit units in place.
 * @param buf   The units; null does nothing.
 * @param count How many units.
 * @return @p count; 0 for a null @p buf.
 */
KIVO_API uint64_t kivo_reverse_dword(void *buf, uint64_t count);
/**
 * @brief Reverses the eight bytes of each of @p count 64-bit units in place.
 * @param buf   The units; null does nothing.
 * @param count How many units.
 * @return @p count; 0 for a null @p buf.
 */
KIVO_API uint64_t kivo_reverse_qword(void *buf, uint64_t count);
/**
 * @brief The same as kivo_reverse_word().
 * @param buf   The units; null does nothing.
 * @param count How many 16-bit units.
 * @return @p count; 0 for a null @p buf.
 */
KIVO_API uint64_t kivo_swap_byte(void *buf, uint64_t count);
/**
 * @brief Exchanges the two 16-bit halves of each of @p count 32-bit units in place.
 * @param buf   The units; null does nothing.
 * @param count How many 32-bit units.
 */
KIVO_API void kivo_swap_word(void *buf, uint64_t count);
/**
 * @brief Exchanges the two 32-bit halves of each of @p count 64-bit units in place.
 * @param buf   The units; null does nothing.
 * @param count How many 64-bit units.
 */
KIVO_API void kivo_swap_dword(void *buf, uint64_t count);

/**
 * @brief URL encoding: letters, digits and "-_.~" stay, a blank becomes "+", every other byte
 * "%xx" with lower-case digits.
 * @param str The text; null gives null.
 * @return A new string owned by the caller (kivo_mem_free()); null for null or when memory is
 * exhausted.
 */
KIVO_API char *kivo_url_encode(const char *str);
/**
 * @brief Undoes URL encoding: "+" becomes a blank, "%xx" the byte; a '%' without two characters
 * after it is dropped.
 * @param str The text; null gives null.
 * @return A new string owned by the caller (kivo_mem_free()); null for null or when memory is
 * exhausted.
 */
KIVO_API char *kivo_url_decode(const char *str);
/**
 * @brief Splits a URL at its first '?' into the part before and the query, and the query into
 * decoded name and value pairs.
 * @param url    The URL; null fails.
 * @param query  Unless null, receives a new copy of the text after the '?' (untouched when there
 *               is no '?').
 * @param params Unless null, receives a new null-ended array name0, value0, name1, value1, ...
 *               of new decoded strings (untouched when there is no '?' or no pair).
 * @return A new string with the part before the '?', owned by the caller like every string and
 * array it hands out (each freed with kivo_mem_free()); null for a null @p url or when memory is
 * exhausted, in which case nothing is handed out.
 */
KIVO_API char *kivo_url_parse(const char *url, char **query, char ***params);

/**
 * @brief A random UUID text "8-4-4-4-12" in lower case, from the kernel.
 * @return The calling thread's buffer, overwritten by its next call (do not free it); the nil UUID
 * (all zeros) when the kernel's source cannot be read (an ERROR line). Thread-safe.
 */
KIVO_API char *kivo_uuid_str_gen(void);
/**
 * @brief A random UUID text, as kivo_uuid_str_gen(), in a new string.
 * @return The string, owned by the caller (kivo_mem_free()); null when memory is exhausted.
 * Thread-safe.
 */
KIVO_API char *kivo_uuid_str_new(void);

/**
 * @brief Sets or clears @p bit_count bits from @p bit_offset, numbering LSB-0: bit k is bit
 * (k % 8), from the least significant, of byte k / 8. Bits beyond @p buf_len bytes are left alone.
 * @param buf        The bytes; null does nothing.
 * @param buf_len    Bytes in @p buf.
 * @param bit_offset The first bit; negative does nothing.
 * @param bit_count  How many bits; negative does nothing.
 * @param value      true sets, false clears.
 */
KIVO_API void kivo_bit_set_le_lsb0(void *buf, int buf_len, int bit_offset, int bit_count,
                                   bool value);
/**
 * @brief Sets or clears @p bit_count bits from @p bit_offset, numbering MSB-0: bit 0 is the most
 * significant bit of byte 0. Bits beyond @p buf_len bytes are left alone.
 * @param buf        The bytes.
 * @param buf_len    Bytes in @p buf.
 * @param bit_offset The first bit.
 * @param bit_count  How many bits.
 * @param value      true sets, false clears.
 * @return 0; KIVO_ERRLN for a null buffer or a negative length, offset or count (nothing changes).
 */
KIVO_API int kivo_bit_set_be_msb0(void *buf, int buf_len, int bit_offset, int bit_count,
                                  bool value);
/**
 * @brief Copies @p bit_count bits, MSB-0 numbered; overlapping ranges are handled.
 * @param dst       The destination bytes.
 * @param dst_bit   The first destination bit.
 * @param src       The source bytes.
 * @param src_bit   The first source bit.
 * @param bit_count How many bits; 0 copies nothing and succeeds.
 * @return 0; KIVO_ERRLN for a negative offset or count, a null buffer, or a range too large.
 */
KIVO_API int kivo_bit_copy(void *dst, int dst_bit, const void *src, int src_bit, int bit_count);
/**
 * @brief Shifts the whole buffer by @p shift bits toward bit 0 (MSB-0).
 * @param buf     The bytes; null only with @p buf_len 0.
 * @param buf_len Bytes in @p buf.
 * @param shift   Bits; a shift of the whole length or more leaves only fill bits.
 * @param fill    0 shifts in zeros, 1 ones, any other value rotates.
 * @return 0; KIVO_ERRLN for a negative length or shift, or a null buffer with a length.
 */
KIVO_API int kivo_bit_shift_left(void *buf, int buf_len, int shift, int fill);
/**
 * @brief Shifts the whole buffer by @p shift bits away from bit 0 (MSB-0).
 * @param buf     The bytes; null only with @p buf_len 0.
 * @param buf_len Bytes in @p buf.
 * @param shift   Bits.
 * @param fill    0 shifts in zeros, 1 ones, any other value rotates.
 * @return 0; KIVO_ERRLN for a negative length or shift, or a null buffer with a length.
 */
KIVO_API int kivo_bit_shift_right(void *buf, int buf_len, int shift, int fill);
/**
 * @brief Writes @p bit_count bits (MSB-0 from @p bit_offset) as '0' and '1' to descriptor @p fd.
 * @param fd         An open descriptor; it stays open. A bad one writes nothing.
 * @param buf        The bytes; null writes no bits.
 * @param bit_offset The first bit; negative writes no bits.
 * @param bit_count  How many bits.
 * @param group      A blank after every @p group bits when positive.
 * @param newline    A final '\\n' when true.
 */
KIVO_API void kivo_bit_print(int fd, const void *buf, int bit_offset, int bit_count, int group,
                             bool newline);
/**
 * @brief Writes "[NAME] len = N" and a line "[i]: XX - bbbbbbbb" per byte to descriptor @p fd.
 * @param fd   An open descriptor; it stays open. A bad one writes nothing.
 * @param name The title; null prints "".
 * @param buf  The bytes; null writes no byte lines.
 * @param len  How many bytes.
 */
KIVO_API void kivo_bit_print_detail(int fd, const char *name, const void *buf, int len);

KIVO_END_DECLS

#endif /* KIVO_UTIL_H_ */
