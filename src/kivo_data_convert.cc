// Typed data conversions: converting reads and writes and the text forms.
//
// Every conversion goes from the exact source (a 64-bit unsigned or signed
// integer, or a floating value) straight to the target type, so 64-bit
// integers never pass through a double. Floating values outside an integer
// target's range are clamped and NaN gives 0, so no conversion is undefined.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "kivo_data.h"
#include "kivo_data_internal.h"
#include "kivo_mem.h"
#include "kivo_str.h"

using kivo::data::as_data;

namespace {

// Large enough for "%f" of any double (309 digits, sign, point, 6 decimals).
constexpr size_t kTextArea = 512;

// A number as it came from its source, without loss.
struct Num {
  enum Kind { kUnsigned, kSigned, kFloating } kind;
  uint64_t u;
  int64_t s;
  double f;
};

Num unsigned_num(uint64_t v) { return Num{Num::kUnsigned, v, 0, 0.0}; }
Num signed_num(int64_t v) { return Num{Num::kSigned, 0, v, 0.0}; }
Num floating_num(double v) { return Num{Num::kFloating, 0, 0, v}; }

// Truncation toward zero into an integer type, clamped to its range.
template <typename T>
T from_floating(double x) {
  using L = std::numeric_limits<T>;
  if (std::isnan(x)) return 0;
  // 2^digits: the first value above the range, exact in a double.
  const double above = static_cast<double>(L::max() / 2 + 1) * 2.0;
  if (x <= static_cast<double>(L::min())) return L::min();
  if (x >= above) return L::max();
  return static_cast<T>(x);
}

// Nearest float; beyond its range the result is the infinity of that sign.
float narrow_to_float(double x) {
  if (std::isfinite(x) && std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max()))
    return x > 0 ? HUGE_VALF : -HUGE_VALF;
  return static_cast<float>(x);
}

template <typename T>
T num_to(const Num &n) {
  if constexpr (std::is_same_v<T, bool>) {
    return n.kind == Num::kFloating ? n.f != 0.0 : (n.u != 0 || n.s != 0);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind == Num::kUnsigned) return static_cast<T>(n.u);
    if (n.kind == Num::kSigned) return static_cast<T>(n.s);
    if constexpr (std::is_same_v<T, float>) return narrow_to_float(n.f);
    return n.f;
  } else {
    if (n.kind == Num::kUnsigned) return static_cast<T>(n.u);
    if (n.kind == Num::kSigned) return static_cast<T>(n.s);
    return from_floating<T>(n.f);
  }
}

// The scan conversions, with the C library's number syntax: leading white
// space, optional sign, "0x" hexadecimal and leading-0 octal. A text without
// a number at its start fails.
bool scan_i32(const char *text, int32_t *out) {  // "%i"
  char *end = nullptr;
  long v = strtol(text, &end, 0);
  if (end == text) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
  return true;
}

bool scan_i64(const char *text, int64_t *out) {  // "%li"
  char *end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (end == text) return false;
  *out = v;
  return true;
}

// "%li" syntax read as unsigned, so values from 2^63 up survive.
bool scan_u64(const char *text, uint64_t *out) {
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (end == text) return false;
  *out = v;
  return true;
}

bool scan_float(const char *text, float *out) {  // "%f"
  char *end = nullptr;
  float v = strtof(text, &end);
  if (end == text) return false;
  *out = v;
  return true;
}

bool scan_double(const char *text, double *out) {  // "%lf"
  char *end = nullptr;
  double v = strtod(text, &end);
  if (end == text) return false;
  *out = v;
  return true;
}

// "true" or "false" in any case.
bool scan_bool(const char *text, bool *out) {
  if (strcasecmp(text, "true") == 0) {
    *out = true;
    return true;
  }
  if (strcasecmp(text, "false") == 0) {
    *out = false;
    return true;
  }
  return false;
}

// Parses a string source for target type T.
template <typename T>
bool parse_for(const char *text, Num *out) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    uint64_t v;
    if (!scan_u64(text, &v)) return false;
    *out = unsigned_num(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    int64_t v;
    if (!scan_i64(text, &v)) return false;
    *out = signed_num(v);
  } else if constexpr (std::is_same_v<T, float>) {
    float v;
    if (!scan_float(text, &v)) return false;
    *out = floating_num(v);
  } else if constexpr (std::is_same_v<T, double>) {
    double v;
    if (!scan_double(text, &v)) return false;
    *out = floating_num(v);
  } else {
    int32_t v;
    if (!scan_i32(text, &v)) return false;
    *out = signed_num(v);
  }
  return true;
}

// The low 32 bits of an address, read as a signed 32-bit integer.
int32_t pointer_low(const void *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

// The stored value as a number for target T; false when it has none.
template <typename T>
bool source_num(const kivo_data_t *d, Num *out) {
  switch (d->type) {
    case KIVO_DATA_TYPE_NIL:
      *out = unsigned_num(0);
      return true;
    case KIVO_DATA_TYPE_BOOLEAN:
      *out = unsigned_num(d->value.b);
      return true;
    case KIVO_DATA_TYPE_UINT8:
      *out = unsigned_num(d->value.u8);
      return true;
    case KIVO_DATA_TYPE_UINT16:
      *out = unsigned_num(d->value.u16);
      return true;
    case KIVO_DATA_TYPE_UINT32:
      *out = unsigned_num(d->value.u32);
      return true;
    case KIVO_DATA_TYPE_UINT64:
      *out = unsigned_num(d->value.u64);
      return true;
    case KIVO_DATA_TYPE_INT8:
      *out = signed_num(d->value.i8);
      return true;
    case KIVO_DATA_TYPE_INT16:
      *out = signed_num(d->value.i16);
      return true;
    case KIVO_DATA_TYPE_INT32:
      *out = signed_num(d->value.i32);
      return true;
    case KIVO_DATA_TYPE_INT64:
      *out = signed_num(d->value.i64);
      return true;
    case KIVO_DATA_TYPE_FLOAT:
      *out = floating_num(d->value.f);
      return true;
    case KIVO_DATA_TYPE_DOUBLE:
      *out = floating_num(d->value.d);
      return true;
    case KIVO_DATA_TYPE_POINTER:
      *out = signed_num(pointer_low(d->value.p));
      return true;
    case KIVO_DATA_TYPE_TIME:
      *out = unsigned_num(d->value.t != nullptr ? d->value.t->seconds : 0);
      return true;
    case KIVO_DATA_TYPE_STRING:
      if (d->value.str.buf == nullptr) return false;
      return parse_for<T>(d->value.str.buf, out);
    default:
      return false;
  }
}

template <typename T>
bool read_as(const kivo_data_t *d, T *value) {
  Num n;
  if (!source_num<T>(d, &n)) return false;
  *value = num_to<T>(n);
  return true;
}

bool read_as_bool(const kivo_data_t *d, bool *value) {
  switch (d->type) {
    case KIVO_DATA_TYPE_POINTER:
      *value = d->value.p != nullptr;
      return true;
    case KIVO_DATA_TYPE_TIME:
      *value = d->value.t != nullptr;
      return true;
    case KIVO_DATA_TYPE_STRING:
      return d->value.str.buf != nullptr && scan_bool(d->value.str.buf, value);
    default: {
      // Integers compare with 0, floating values with 0.0 (NaN is true).
      Num n;
      if (!source_num<int32_t>(d, &n)) return false;
      *value = num_to<bool>(n);
      return true;
    }
  }
}

// What a converting write was given: the number and how wide its type is.
struct Arg {
  Num num;
  int bits;  // 1 for boolean
  bool dbl;  // a double argument (rounded, not truncated, into integers)
};

// "%f" text, or the decimal forms of the integer argument.
void arg_text(const Arg &a, char *text) {
  if (a.bits == 1) {
    strcpy(text, a.num.u != 0 ? "true" : "false");
  } else if (a.num.kind == Num::kFloating) {
    snprintf(text, kTextArea, "%f", a.num.f);
  } else if (a.num.kind == Num::kUnsigned) {
    snprintf(text, kTextArea, "%" PRIu64, a.num.u);
  } else {
    snprintf(text, kTextArea, "%" PRId64, a.num.s);
  }
}

template <typename T>
T arg_to_integer(const Arg &a) {
  if (a.num.kind != Num::kFloating) return num_to<T>(a.num);
  double x = a.num.f;
  // Halves away from zero, as x + 0.5 (or x - 0.5) truncated.
  if (a.dbl) x = x < 0 ? x - 0.5 : x + 0.5;
  return from_floating<T>(x);
}

void *arg_to_pointer(const Arg &a) {
  int64_t v;
  if (a.num.kind == Num::kFloating) {
    v = from_floating<int32_t>(a.num.f);
  } else if (a.bits == 64) {
    v = static_cast<int32_t>(
        static_cast<uint32_t>(a.num.kind == Num::kUnsigned ? a.num.u : a.num.s));
  } else {
    v = a.num.kind == Num::kUnsigned ? static_cast<int64_t>(a.num.u) : a.num.s;
  }
  return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

bool write_arg(kivo_data_t *d, const Arg &a) {
  switch (d->type) {
    case KIVO_DATA_TYPE_BOOLEAN:
      d->value.b = num_to<bool>(a.num) ? 1 : 0;
      return true;
    case KIVO_DATA_TYPE_UINT8:
      d->value.u8 = arg_to_integer<uint8_t>(a);
      return true;
    case KIVO_DATA_TYPE_UINT16:
      d->value.u16 = arg_to_integer<uint16_t>(a);
      return true;
    case KIVO_DATA_TYPE_UINT32:
      d->value.u32 = arg_to_integer<uint32_t>(a);
      return true;
    case KIVO_DATA_TYPE_UINT64:
      d->value.u64 = arg_to_integer<uint64_t>(a);
      return true;
    case KIVO_DATA_TYPE_INT8:
      d->value.i8 = arg_to_integer<int8_t>(a);
      return true;
    case KIVO_DATA_TYPE_INT16:
      d->value.i16 = arg_to_integer<int16_t>(a);
      return true;
    case KIVO_DATA_TYPE_INT32:
      d->value.i32 = arg_to_integer<int32_t>(a);
      return true;
    case KIVO_DATA_TYPE_INT64:
      d->value.i64 = arg_to_integer<int64_t>(a);
      return true;
    case KIVO_DATA_TYPE_FLOAT:
      d->value.f = num_to<float>(a.num);
      return true;
    case KIVO_DATA_TYPE_DOUBLE:
      d->value.d = num_to<double>(a.num);
      return true;
    case KIVO_DATA_TYPE_POINTER:
      d->value.p = arg_to_pointer(a);
      return true;
    case KIVO_DATA_TYPE_STRING: {
      char text[kTextArea];
      arg_text(a, text);
      return kivo::data::replace_text(d, text);
    }
    default:  // NIL, TIME and codes that are not types
      return false;
  }
}

// Parses `buf` into the value's own type; the value changes only on success.
bool parse_into(kivo_data_t *d, const char *buf) {
  int32_t i32;
  switch (d->type) {
    case KIVO_DATA_TYPE_BOOLEAN: {
      bool b;
      if (!scan_bool(buf, &b)) return false;
      d->value.b = b ? 1 : 0;
      return true;
    }
    case KIVO_DATA_TYPE_UINT8:
    case KIVO_DATA_TYPE_INT8:
      if (!scan_i32(buf, &i32)) return false;
      d->value.u8 = static_cast<uint8_t>(i32);
      return true;
    case KIVO_DATA_TYPE_UINT16:
    case KIVO_DATA_TYPE_INT16:
      if (!scan_i32(buf, &i32)) return false;
      d->value.u16 = static_cast<uint16_t>(i32);
      return true;
    case KIVO_DATA_TYPE_UINT32:
    case KIVO_DATA_TYPE_INT32:
      if (!scan_i32(buf, &i32)) return false;
      d->value.u32 = static_cast<uint32_t>(i32);
      return true;
    case KIVO_DATA_TYPE_UINT64:
      return scan_u64(buf, &d->value.u64);
    case KIVO_DATA_TYPE_INT64:
      return scan_i64(buf, &d->value.i64);
    case KIVO_DATA_TYPE_FLOAT:
      return scan_float(buf, &d->value.f);
    case KIVO_DATA_TYPE_DOUBLE:
      return scan_double(buf, &d->value.d);
    case KIVO_DATA_TYPE_POINTER: {
      void *p = nullptr;
      if (sscanf(buf, "%p", &p) != 1) return false;
      d->value.p = p;
      return true;
    }
    case KIVO_DATA_TYPE_STRING:
      return kivo::data::replace_text(d, buf);
    default:  // NIL, TIME and codes that are not types
      return false;
  }
}

// The text form of a value. `text` points into `area` or, for a string, to
// its own block (which has no fixed size).
bool value_text(const kivo_data_t *data, char *area, const char **text) {
  *text = area;
  switch (data->type) {
    case KIVO_DATA_TYPE_NIL:
      strcpy(area, "nil");
      return true;
    case KIVO_DATA_TYPE_BOOLEAN:
      strcpy(area, data->value.b != 0 ? "true" : "false");
      return true;
    case KIVO_DATA_TYPE_UINT8:
      snprintf(area, kTextArea, "%u", data->value.u8);
      return true;
    case KIVO_DATA_TYPE_UINT16:
      snprintf(area, kTextArea, "%u", data->value.u16);
      return true;
    case KIVO_DATA_TYPE_UINT32:
      snprintf(area, kTextArea, "%u", data->value.u32);
      return true;
    case KIVO_DATA_TYPE_UINT64:
      snprintf(area, kTextArea, "%" PRIu64, data->value.u64);
      return true;
    case KIVO_DATA_TYPE_INT8:
      snprintf(area, kTextArea, "%d", data->value.i8);
      return true;
    case KIVO_DATA_TYPE_INT16:
      snprintf(area, kTextArea, "%d", data->value.i16);
      return true;
    case KIVO_DATA_TYPE_INT32:
      snprintf(area, kTextArea, "%d", data->value.i32);
      return true;
    case KIVO_DATA_TYPE_INT64:
      snprintf(area, kTextArea, "%" PRId64, data->value.i64);
      return true;
    case KIVO_DATA_TYPE_FLOAT:
      snprintf(area, kTextArea, "%f", static_cast<double>(data->value.f));
      return true;
    case KIVO_DATA_TYPE_DOUBLE:
      snprintf(area, kTextArea, "%f", data->value.d);
      return true;
    case KIVO_DATA_TYPE_POINTER:
      snprintf(area, kTextArea, "%p", data->value.p);
      return true;
    case KIVO_DATA_TYPE_TIME:
      RVON(data->value.t, false);
      snprintf(area, kTextArea, "%" PRIu64 ",%u", data->value.t->seconds, data->value.t->fraction);
      return true;
    case KIVO_DATA_TYPE_STRING:
      if (data->value.str.buf == nullptr) return false;
      *text = data->value.str.buf;
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

bool kivo_data_get_as_boolean(kivo_handle_t data_handle, bool *value) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, false);
  RVON(value, false);
  return read_as_bool(data, value);
}

#define KIVO_DATA_GET_AS(name, T)                                     \
  bool kivo_data_get_as_##name(kivo_handle_t data_handle, T *value) { \
    kivo_data_t *data = as_data(data_handle);                         \
    RVON(data, false);                                                \
    RVON(value, false);                                               \
    return read_as<T>(data, value);                                   \
  }

KIVO_DATA_GET_AS(uint8, uint8_t)
KIVO_DATA_GET_AS(uint16, uint16_t)
KIVO_DATA_GET_AS(uint32, uint32_t)
KIVO_DATA_GET_AS(uint64, uint64_t)
KIVO_DATA_GET_AS(int8, int8_t)
KIVO_DATA_GET_AS(int16, int16_t)
KIVO_DATA_GET_AS(int32, int32_t)
KIVO_DATA_GET_AS(int64, int64_t)
KIVO_DATA_GET_AS(float, float)
KIVO_DATA_GET_AS(double, double)

bool kivo_data_get_as_string(kivo_handle_t data_handle, char *buf, int *len) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, false);
  RVON(buf, false);
  RVON(len, false);
  char area[kTextArea];
  const char *text = nullptr;
  if (!value_text(data, area, &text)) return false;
  // A string block keeps a zero past its counted bytes, so this stays inside.
  size_t n =
      data->type == KIVO_DATA_TYPE_STRING ? strnlen(text, data->value.str.len) : strlen(text);
  if (*len < 0 || static_cast<size_t>(*len) < n + 1) return false;
  // The rest of the capacity is zero-filled.
  kivo_str_cpy(buf, text, static_cast<uint32_t>(*len));
  *len = static_cast<int>(n + 1);
  return true;
}

#define KIVO_DATA_SET_AS(name, T, kind, bits, dbl)                   \
  bool kivo_data_set_as_##name(kivo_handle_t data_handle, T value) { \
    kivo_data_t *data = as_data(data_handle);                        \
    RVON(data, false);                                               \
    return write_arg(data, Arg{kind(value), bits, dbl});             \
  }

KIVO_DATA_SET_AS(boolean, bool, unsigned_num, 1, false)
KIVO_DATA_SET_AS(uint8, uint8_t, unsigned_num, 8, false)
KIVO_DATA_SET_AS(uint16, uint16_t, unsigned_num, 16, false)
KIVO_DATA_SET_AS(uint32, uint32_t, unsigned_num, 32, false)
KIVO_DATA_SET_AS(uint64, uint64_t, unsigned_num, 64, false)
KIVO_DATA_SET_AS(int8, int8_t, signed_num, 8, false)
KIVO_DATA_SET_AS(int16, int16_t, signed_num, 16, false)
KIVO_DATA_SET_AS(int32, int32_t, signed_num, 32, false)
KIVO_DATA_SET_AS(int64, int64_t, signed_num, 64, false)
KIVO_DATA_SET_AS(float, float, floating_num, 32, false)
KIVO_DATA_SET_AS(double, double, floating_num, 64, true)

bool kivo_data_set_as_string(kivo_handle_t data_handle, const char *buf) {
  kivo_data_t *data = as_data(data_handle);
  RVON(data, false);
  RVON(buf, false);
  return parse_into(data, buf);
}

}  // extern "C"
