/**
 * @file kivo_data.h
 * @brief Typed data values and their buffer format.  A value is a handle (type
 * KIVO_HANDLE_TYPE_DATA) holding one scalar, time or string; values link into a chain that
 * travels as one argument list. The buffer format is big-endian with one tag byte (the type
 * code) per value.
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

KIVO_API bool kivo_data_init(void);
KIVO_API void kivo_data_uninit(void);

/* Creation and destruction. `param1` points to the initial value in the
 * layout of kivo_data_set_value; for a string `param2` points to its byte
 * count. */
KIVO_API kivo_handle_t kivo_data_alloc(uint8_t type, const void *param1, const void *param2);
/* Frees `data` and every value after it in its chain. */
KIVO_API void kivo_data_free(kivo_handle_t data);
/* Deep copy of `data` and of every value after it. */
KIVO_API kivo_handle_t kivo_data_clone(kivo_handle_t data);
/* Deep copy of `data` alone, as a value on its own. */
KIVO_API kivo_handle_t kivo_data_clone_head(kivo_handle_t data);
/* Copies type and value of `src` into `dst` (a NIL `dst` takes the type). */
KIVO_API bool kivo_data_copy(kivo_handle_t dst, kivo_handle_t src);

/* Chains. */
KIVO_API bool kivo_data_add_tail(kivo_handle_t data_handle, kivo_handle_t tail_data_handle);
KIVO_API kivo_handle_t kivo_data_remove_head(kivo_handle_t old_head);
KIVO_API uint32_t kivo_data_count(kivo_handle_t data);
KIVO_API kivo_handle_t kivo_data_get_next(kivo_handle_t data);
KIVO_API kivo_handle_t kivo_data_get_at(kivo_handle_t data, int32_t index);
KIVO_API uint8_t kivo_data_get_type(kivo_handle_t data);

/* Raw access without conversion. For a string `param2` points to a u32:
 * the capacity of `param1` on reads, the new length on writes. */
KIVO_API bool kivo_data_get_value(kivo_handle_t data, void *param1, void *param2);
KIVO_API bool kivo_data_set_value(kivo_handle_t data, const void *param1, const void *param2);
KIVO_API uint32_t kivo_data_get_str_len(kivo_handle_t data);
KIVO_API char *kivo_data_get_str_buffer(kivo_handle_t data);

/* Converting reads: the value converted into the target type. */
KIVO_API bool kivo_data_get_as_boolean(kivo_handle_t data, bool *value);
KIVO_API bool kivo_data_get_as_uint8(kivo_handle_t data, uint8_t *value);
KIVO_API bool kivo_data_get_as_uint16(kivo_handle_t data, uint16_t *value);
KIVO_API bool kivo_data_get_as_uint32(kivo_handle_t data, uint32_t *value);
KIVO_API bool kivo_data_get_as_uint64(kivo_handle_t data, uint64_t *value);
KIVO_API bool kivo_data_get_as_int8(kivo_handle_t data, int8_t *value);
KIVO_API bool kivo_data_get_as_int16(kivo_handle_t data, int16_t *value);
KIVO_API bool kivo_data_get_as_int32(kivo_handle_t data, int32_t *value);
KIVO_API bool kivo_data_get_as_int64(kivo_handle_t data, int64_t *value);
KIVO_API bool kivo_data_get_as_float(kivo_handle_t data, float *value);
KIVO_API bool kivo_data_get_as_double(kivo_handle_t data, double *value);
/* Text form into `buf`; `*len` is its capacity on entry and the text length
 * plus one on success. */
KIVO_API bool kivo_data_get_as_string(kivo_handle_t data, char *buf, int *len);

/* Converting writes: `value` converted into the value's own type. */
KIVO_API bool kivo_data_set_as_boolean(kivo_handle_t data, bool value);
KIVO_API bool kivo_data_set_as_uint8(kivo_handle_t data, uint8_t value);
KIVO_API bool kivo_data_set_as_uint16(kivo_handle_t data, uint16_t value);
KIVO_API bool kivo_data_set_as_uint32(kivo_handle_t data, uint32_t value);
KIVO_API bool kivo_data_set_as_uint64(kivo_handle_t data, uint64_t value);
KIVO_API bool kivo_data_set_as_int8(kivo_handle_t data, int8_t value);
KIVO_API bool kivo_data_set_as_int16(kivo_handle_t data, int16_t value);
KIVO_API bool kivo_data_set_as_int32(kivo_handle_t data, int32_t value);
KIVO_API bool kivo_data_set_as_int64(kivo_handle_t data, int64_t value);
KIVO_API bool kivo_data_set_as_float(kivo_handle_t data, float value);
KIVO_API bool kivo_data_set_as_double(kivo_handle_t data, double value);
KIVO_API bool kivo_data_set_as_string(kivo_handle_t data, const char *buf);

/* Buffer format. The writer returns the bytes written (0 on failure) and adds
 * no terminator; the reader stops at a zero tag byte or the end and stores
 * the bytes consumed in `*used`. */
KIVO_API int kivo_data_write_to_buf(kivo_handle_t data, void *buf, uint32_t buf_len);
KIVO_API kivo_handle_t kivo_data_alloc_from_buf(const void *buf, uint32_t buf_len, uint32_t *used);

KIVO_END_DECLS

#endif /* KIVO_DATA_H_ */
