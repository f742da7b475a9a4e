/**
 * @file kivo_data.h
 * @brief Typed data values and their buffer format.  A value is a handle (type
 * KIVO_HANDLE_TYPE_DATA) holding one scalar, time or string; values link into a chain that
 * travels as one argument list. The buffer format is big-endian with one tag byte (the type
 * code) per value.
 *
 * A value owns its time record or string block; a chain's head owns the whole chain. Values have
 * no lock: a value or chain is used by one thread at a time. Failures are a false or null result
 * (with a DEBUG line naming the failed check) and leave the destination unchanged.
 */
#ifndef KIVO_DATA_H_
#define KIVO_DATA_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Type codes: one byte each; 0 and codes above 15 are not types. */
#define KIVO_DATA_TYPE_NIL 1
#define KIVO_DATA_TYPE_BOOLEAN 2
#define KIVO_DATA_TYPE_UINT8 3
#define KIVO_DATA_TYPE_UINT16 4
#define KIVO_DATA_TYPE_UINT32 5
#define KIVO_DATA_TYPE_UINT64 6
#define KIVO_DATA_TYPE_INT8 7
#define KIVO_DATA_TYPE_INT16 8
#define KIVO_DATA_TYPE_INT32 9
#define KIVO_DATA_TYPE_INT64 10
#define KIVO_DATA_TYPE_FLOAT 11
#define KIVO_DATA_TYPE_DOUBLE 12
#define KIVO_DATA_TYPE_POINTER 13
#define KIVO_DATA_TYPE_TIME 14
#define KIVO_DATA_TYPE_STRING 15

/* Place of a value in its chain. */
#define KIVO_DATA_ROLE_NONE 0
#define KIVO_DATA_ROLE_HEAD 1
#define KIVO_DATA_ROLE_CHILD 2

/* The 16-byte time record of a TIME value: whole seconds and a sub-second
 * count in the caller's unit. The last four bytes are not interpreted and do
 * not travel in the buffer format. */
typedef struct kivo_data_time {
  uint64_t seconds;
  uint32_t fraction;
  uint32_t reserved;
} kivo_data_time_t;

/* One value. The string block holds exactly `len` counted bytes (the
 * terminator of text included) and, in memory, one more zero byte so text
 * reads never run past it. */
typedef struct kivo_data {
  kivo_handle_header_t header;
  uint8_t type;
  union {
    uint8_t b;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    float f;
    double d;
    void *p;
    kivo_data_time_t *t;
    struct {
      uint32_t len;
      char *buf;
    } str;
  } value;
  struct kivo_data *next; /* following value of the chain, null at its end */
  struct kivo_data *tail; /* in a head: the last value; alone: itself */
  uint32_t count;         /* in a head: values in the chain; otherwise 1 */
  uint32_t role;          /* KIVO_DATA_ROLE_* */
} kivo_data_t;

/**
 * @brief Starts the typed-data module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_data_init(void);
/** @brief Stops the typed-data module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_data_uninit(void);

/**
 * @brief A new value on its own (role NONE) of type @p type.
 * @param type   A KIVO_DATA_TYPE_* code; 0 and codes above 15 fail.
 * @param param1 The initial value in the layout of kivo_data_set_value(); may be null only for NIL.
 * @param param2 For a string: points to its byte count (not 0), terminator included for text.
 * @return The value, owned by the caller (kivo_data_free() or kivo_close_handle()); null for a bad
 * type, a missing @p param1, a zero string length, or when memory is exhausted.
 */
KIVO_API kivo_handle_t kivo_data_alloc(uint8_t type, const void *param1, const void *param2);
/**
 * @brief Frees @p data and every value after it in its chain, with their time records and string
 * blocks; null is ignored. Also reached through kivo_close_handle().
 * Free only heads and values on their own: freeing a child does not update its head.
 * @param data The value.
 */
KIVO_API void kivo_data_free(kivo_handle_t data);
/**
 * @brief A deep copy of @p data and of every value after it, in order, as a new chain.
 * @param data The first value to copy; null gives null.
 * @return The new head (role HEAD when more than one value was copied, else NONE), owned by the
 * caller; null for null or when memory is exhausted (nothing is left allocated, the source is
 * untouched).
 */
KIVO_API kivo_handle_t kivo_data_clone(kivo_handle_t data);
/**
 * @brief A deep copy of @p data alone, as a value on its own.
 * @param data The value; null gives null.
 * @return The copy, owned by the caller; null for null or when memory is exhausted.
 */
KIVO_API kivo_handle_t kivo_data_clone_head(kivo_handle_t data);
/**
 * @brief Copies the type and value of @p src into @p dst (one value: @p dst keeps its chain
 * links). A NIL @p dst takes the type of @p src.
 * @param dst The destination.
 * @param src The source.
 * @return true; false for a null argument, a @p dst of another type (not NIL), a TIME @p src
 * without its record, or when memory is exhausted.
 */
KIVO_API bool kivo_data_copy(kivo_handle_t dst, kivo_handle_t src);

/**
 * @brief Appends a value, or a whole chain, after the last value of @p data_handle's chain, in
 * constant time. The chain takes ownership of what is appended.
 * @param data_handle      A value on its own or a chain head (it becomes the head).
 * @param tail_data_handle A value on its own or a chain head (it becomes a child).
 * @return true; false for a null argument or when either is a child of another chain.
 */
KIVO_API bool kivo_data_add_tail(kivo_handle_t data_handle, kivo_handle_t tail_data_handle);
/**
 * @brief Detaches the head of a chain; the value that followed it becomes the new head.
 * @param old_head The head; afterwards a value on its own that the caller owns again.
 * @return The new head (owning the rest of the chain); null when @p old_head was alone, or for
 * null.
 */
KIVO_API kivo_handle_t kivo_data_remove_head(kivo_handle_t old_head);
/**
 * @brief The number of values from @p data to the end of its chain (constant time for a head).
 * @param data A value.
 * @return The count (1 for a value on its own); 0 for null.
 */
KIVO_API uint32_t kivo_data_count(kivo_handle_t data);
/**
 * @brief The value after @p data in its chain.
 * @param data A value.
 * @return The next value (owned by the chain); null at the end or for null.
 */
KIVO_API kivo_handle_t kivo_data_get_next(kivo_handle_t data);
/**
 * @brief The value @p index steps after @p data along its chain.
 * @param data  A value.
 * @param index 0 (or any negative index) gives @p data itself.
 * @return The value (owned by the chain); null past the end or for null.
 */
KIVO_API kivo_handle_t kivo_data_get_at(kivo_handle_t data, int32_t index);
/**
 * @brief The value's type code.
 * @param data A value.
 * @return A KIVO_DATA_TYPE_* code; 0 for a null value.
 */
KIVO_API uint8_t kivo_data_get_type(kivo_handle_t data);

/**
 * @brief Copies the stored value out without conversion: 1, 2, 4 or 8 bytes of a scalar, 16 bytes
 * of a time record, nothing for NIL.
 * @param data   The value.
 * @param param1 Where the bytes go. For a string: null only asks for the length.
 * @param param2 For a string: points to a u32 holding the capacity of @p param1, which receives
 *               the length (terminator included).
 * @return true; false for a null value, a missing argument, a string longer than the capacity, or
 * an invalid type.
 */
KIVO_API bool kivo_data_get_value(kivo_handle_t data, void *param1, void *param2);
/**
 * @brief Stores a value of the value's own type without conversion (the reverse of
 * kivo_data_get_value()).
 * @param data   The value.
 * @param param1 The bytes; may be null only for NIL.
 * @param param2 For a string: points to the new length (not 0); the old block is replaced by a
 *               copy of that many bytes.
 * @return true; false for a null value, a missing argument, a zero string length, an invalid type
 * or when memory is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_value(kivo_handle_t data, const void *param1, const void *param2);
/**
 * @brief The length of a string value, terminator included.
 * @param data A string value.
 * @return The length; 0 for another type (a DEBUG line) or a null value.
 */
KIVO_API uint32_t kivo_data_get_str_len(kivo_handle_t data);
/**
 * @brief The block of a string value.
 * @param data A string value.
 * @return The block, owned by the value (valid until it changes or is freed); null for another type
 * (a DEBUG line), a null value, or a string without a block.
 */
KIVO_API char *kivo_data_get_str_buffer(kivo_handle_t data);

/**
 * @brief Reads the value as a boolean, whatever its own type: a number or pointer is true when it
 * is not 0 (NaN is true), a time when it has its record, NIL is false, a string must be "true" or
 * "false" (any case).
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or other than "true"/"false",
 * or an invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_boolean(kivo_handle_t data, bool *value);
/**
 * @brief Reads the value converted to uint8_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_uint8(kivo_handle_t data, uint8_t *value);
/**
 * @brief Reads the value converted to uint16_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_uint16(kivo_handle_t data, uint16_t *value);
/**
 * @brief Reads the value converted to uint32_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_uint32(kivo_handle_t data, uint32_t *value);
/**
 * @brief Reads the value converted to uint64_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_uint64(kivo_handle_t data, uint64_t *value);
/**
 * @brief Reads the value converted to int8_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_int8(kivo_handle_t data, int8_t *value);
/**
 * @brief Reads the value converted to int16_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_int16(kivo_handle_t data, int16_t *value);
/**
 * @brief Reads the value converted to int32_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_int32(kivo_handle_t data, int32_t *value);
/**
 * @brief Reads the value converted to int64_t, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_int64(kivo_handle_t data, int64_t *value);
/**
 * @brief Reads the value converted to float, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_float(kivo_handle_t data, float *value);
/**
 * @brief Reads the value converted to double, whatever its own type.
 * Integers convert by the two's-complement rules, floating point to integers truncates toward
 * zero, a pointer gives its low 32 bits as a signed number, a time its seconds, NIL 0 (false), a
 * string is parsed as kivo_data_set_as_string() does.
 * @param data  The value.
 * @param value Receives the result.
 * @return true; false for a null argument, a string without a block or without a number, or an
 * invalid type (@p value is unchanged).
 */
KIVO_API bool kivo_data_get_as_double(kivo_handle_t data, double *value);
/**
 * @brief The value's text form: "nil", "true"/"false", decimal integers, "%f" for float and
 * double, "%p" for a pointer, "SECONDS,FRACTION" for a time, or the string itself.
 * @param data The value.
 * @param buf  Receives the text, the rest of the capacity zero-filled.
 * @param len  The capacity of @p buf on entry; the text length + 1 on success.
 * @return true; false for a null argument, a capacity below the text length + 1, a time without
 * its record, a string without a block, or an invalid type (@p buf and @p len are unchanged).
 */
KIVO_API bool kivo_data_get_as_string(kivo_handle_t data, char *buf, int *len);

/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_boolean(kivo_handle_t data, bool value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_uint8(kivo_handle_t data, uint8_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_uint16(kivo_handle_t data, uint16_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_uint32(kivo_handle_t data, uint32_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_uint64(kivo_handle_t data, uint64_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_int8(kivo_handle_t data, int8_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_int16(kivo_handle_t data, int16_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_int32(kivo_handle_t data, int32_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules; a boolean stores 1 for non-zero; a string value
 * takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_int64(kivo_handle_t data, int64_t value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules, a float is truncated toward zero into integer
 * types; a boolean stores 1 for non-zero; a string value takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_float(kivo_handle_t data, float value);
/**
 * @brief Stores @p value converted into the value's own type (the type never changes).
 * Integers convert by the two's-complement rules, a double is rounded half away from zero into
 * integer types; a boolean stores 1 for non-zero; a string value takes the text form.
 * @param data  The value.
 * @param value The new value.
 * @return true; false for a null value, a NIL or TIME value, an invalid type, or when memory for a
 * string is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_double(kivo_handle_t data, double value);
/**
 * @brief Parses text into the value's own type: "true"/"false" (any case) for a boolean, scanf
 * "%i" for integers up to 32 bits (decimal, 0x hexadecimal, 0 octal; the low bits kept), "%li" for
 * 64-bit ones, "%f" / "%lf" for float / double, "%p" for a pointer; a string takes a copy.
 * Text after the number is ignored.
 * @param data The value.
 * @param buf  The text; null fails.
 * @return true; false for a null argument, a NIL or TIME value, text without a number at its
 * start, or when memory is exhausted (the value is unchanged).
 */
KIVO_API bool kivo_data_set_as_string(kivo_handle_t data, const char *buf);

/**
 * @brief Writes @p data and every value after it in the buffer format: per value a tag byte (the
 * type code) and its payload in big-endian order, no terminator, no padding.
 * @param data    The first value (normally a chain head).
 * @param buf     The caller's buffer.
 * @param buf_len Its size in bytes; 0 fails.
 * @return The bytes written; 0 for a null argument, a value that does not fit or an invalid type
 * (the buffer then holds a partial list and must not be sent).
 */
KIVO_API int kivo_data_write_to_buf(kivo_handle_t data, void *buf, uint32_t buf_len);
/**
 * @brief Reads values in the buffer format until a zero tag byte or the end of the buffer, into a
 * new chain. Safe on untrusted bytes: a cut value or unknown tag fails.
 * @param buf     The bytes.
 * @param buf_len How many; 0 fails.
 * @param used    Unless null, receives the bytes consumed on success (a terminating zero byte not
 *                counted).
 * @return The head of the new chain, owned by the caller (kivo_data_free() or
 * kivo_close_handle()); null for a null or empty buffer, a buffer starting with a zero byte (an
 * empty list, @p used set to 0), a truncated value or unknown tag (an ERROR line), or when memory
 * is exhausted; the partial chain is freed.
 */
KIVO_API kivo_handle_t kivo_data_alloc_from_buf(const void *buf, uint32_t buf_len, uint32_t *used);

KIVO_END_DECLS

#endif /* KIVO_DATA_H_ */
