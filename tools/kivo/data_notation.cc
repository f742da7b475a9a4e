// The TYPE:VALUE notation of typed data values shared by the subcommands.
#include "data_notation.h"

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <vector>

#include "kivo_data.h"

namespace kivo_tool {

namespace {

// Type names as the tool reads and prints them, indexed by type code.
const char *const kTypeNames[] = {nullptr,  "nil",     "bool",  "uint8", "uint16", "uint32",
                                  "uint64", "int8",    "int16", "int32", "int64",  "float",
                                  "double", "pointer", "time",  "string"};

uint8_t type_code(const std::string &name) {
  for (uint8_t t = KIVO_DATA_TYPE_NIL; t <= KIVO_DATA_TYPE_STRING; ++t)
    if (name == kTypeNames[t]) return t;
  if (name == "boolean") return KIVO_DATA_TYPE_BOOLEAN;
  return 0;
}

struct Range {
  uint8_t type;
  bool is_signed;
  long long min;
  unsigned long long max;
};

const Range kRanges[] = {
    {KIVO_DATA_TYPE_UINT8, false, 0, UINT8_MAX},
    {KIVO_DATA_TYPE_UINT16, false, 0, UINT16_MAX},
    {KIVO_DATA_TYPE_UINT32, false, 0, UINT32_MAX},
    {KIVO_DATA_TYPE_UINT64, false, 0, UINT64_MAX},
    {KIVO_DATA_TYPE_INT8, true, INT8_MIN, INT8_MAX},
    {KIVO_DATA_TYPE_INT16, true, INT16_MIN, INT16_MAX},
    {KIVO_DATA_TYPE_INT32, true, INT32_MIN, INT32_MAX},
    {KIVO_DATA_TYPE_INT64, true, INT64_MIN, INT64_MAX},
    // A pointer travels as its low 32 bits.
    {KIVO_DATA_TYPE_POINTER, false, 0, UINT32_MAX},
};

// Text that is blank or a number in "%i" syntax (sign, 0x, leading 0).
bool looks_like_integer(const char *text) {
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  return isdigit(static_cast<unsigned char>(*p));
}

// False, with `error`, for a number outside the type's range. Text that is
// no number at all is left to the library's parser, which refuses it.
bool in_range(uint8_t type, const char *text, std::string *error) {
  char msg[160];
  for (const Range &r : kRanges) {
    if (r.type != type || !looks_like_integer(text)) continue;
    char *end = nullptr;
    errno = 0;
    bool ok;
    if (r.is_signed) {
      long long v = strtoll(text, &end, 0);
      ok = errno == 0 && v >= r.min && v <= static_cast<long long>(r.max);
      snprintf(msg, sizeof(msg), "out of range for %s (%lld to %llu)", kTypeNames[type], r.min,
               r.max);
    } else {
      const char *p = text;
      while (isspace(static_cast<unsigned char>(*p))) ++p;
      unsigned long long v = strtoull(text, &end, 0);
      ok = *p != '-' && errno == 0 && v <= r.max;
      snprintf(msg, sizeof(msg), "out of range for %s (0 to %llu)", kTypeNames[type], r.max);
    }
    while (end != nullptr && isspace(static_cast<unsigned char>(*end))) ++end;
    if (end == nullptr || *end != '\0') return true;  // not a plain number: the library says
    if (!ok) *error = msg;
    return ok;
  }
  if (type == KIVO_DATA_TYPE_FLOAT) {
    char *end = nullptr;
    double d = strtod(text, &end);
    if (end != text && std::isfinite(d) && (d > FLT_MAX || d < -FLT_MAX)) {
      snprintf(msg, sizeof(msg), "out of range for float (at most %g in size)", (double)FLT_MAX);
      *error = msg;
      return false;
    }
  }
  if (type == KIVO_DATA_TYPE_DOUBLE) {
    char *end = nullptr;
    errno = 0;
    double d = strtod(text, &end);
    if (end != text && errno == ERANGE && std::isinf(d)) {
      *error = "out of range for double";
      return false;
    }
  }
  return true;
}

}  // namespace

const char *data_type_name(uint8_t type) {
  return type >= KIVO_DATA_TYPE_NIL && type <= KIVO_DATA_TYPE_STRING ? kTypeNames[type] : "?";
}

// One argument "TYPE:VALUE" (or "nil") as a new value, or null with `error`.
kivo_handle_t parse_data_arg(const char *arg, std::string *error) {
  const char *colon = strchr(arg, ':');
  std::string name = colon ? std::string(arg, colon - arg) : std::string(arg);
  const char *text = colon ? colon + 1 : "";
  uint8_t type = type_code(name);
  if (type == 0) {
    *error = "unknown type \"" + name + "\"";
    return KIVO_INVALID_HANDLE;
  }
  if (type == KIVO_DATA_TYPE_NIL) {
    if (*text != 0) *error = "nil takes no value";
    return *text != 0 ? KIVO_INVALID_HANDLE : kivo_data_alloc(type, nullptr, nullptr);
  }
  if (colon == nullptr) {
    *error = "missing value (TYPE:VALUE)";
    return KIVO_INVALID_HANDLE;
  }
  if (type == KIVO_DATA_TYPE_TIME) {
    kivo_data_time_t t = {0, 0, 0};
    char *end = nullptr;
    errno = 0;
    t.seconds = strtoull(text, &end, 0);
    bool ok = end != text && *end == ',' && isdigit(static_cast<unsigned char>(text[0]));
    bool fits = errno == 0;
    if (ok) {
      const char *frac = end + 1;
      unsigned long long f = strtoull(frac, &end, 0);
      ok = end != frac && *end == 0 && isdigit(static_cast<unsigned char>(frac[0]));
      fits = fits && errno == 0 && f <= UINT32_MAX;
      t.fraction = static_cast<uint32_t>(f);
    }
    if (!ok) {
      *error = "bad time (SECONDS,FRACTION)";
      return KIVO_INVALID_HANDLE;
    }
    if (!fits) {
      *error = "out of range for time (SECONDS up to 2^64-1, FRACTION up to 2^32-1)";
      return KIVO_INVALID_HANDLE;
    }
    return kivo_data_alloc(type, &t, nullptr);
  }
  if (type == KIVO_DATA_TYPE_STRING) {
    uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
    return kivo_data_alloc(type, text, &len);
  }
  // The library converts whatever it is given into the type, wrapping or
  // clamping; the tool refuses what does not fit.
  if (!in_range(type, text, error)) return KIVO_INVALID_HANDLE;
  // Every other type starts at zero and parses the text with the library's
  // own rules ("%i" syntax for integers).
  uint64_t zero = 0;
  kivo_handle_t v = kivo_data_alloc(type, &zero, nullptr);
  if (v != KIVO_INVALID_HANDLE && !kivo_data_set_as_string(v, text)) {
    kivo_close_handle(v);
    v = KIVO_INVALID_HANDLE;
    *error = "not a " + name + " value";
  }
  return v;
}

std::string format_data_value(kivo_handle_t v) {
  uint8_t type = kivo_data_get_type(v);
  const char *name = type <= KIVO_DATA_TYPE_STRING ? kTypeNames[type] : "?";
  if (type == KIVO_DATA_TYPE_NIL) {
    return "nil";
  }
  if (type == KIVO_DATA_TYPE_FLOAT || type == KIVO_DATA_TYPE_DOUBLE) {
    // Enough digits to read the same number back.
    double d = 0;
    kivo_data_get_as_double(v, &d);
    char buf[64];
    snprintf(buf, sizeof(buf), "%s:%.17g", name, d);
    return buf;
  }
  std::vector<char> text(type == KIVO_DATA_TYPE_STRING ? kivo_data_get_str_len(v) + 1 : 64);
  int len = static_cast<int>(text.size());
  if (!kivo_data_get_as_string(v, text.data(), &len)) text[0] = 0;
  return std::string(name) + ":" + text.data();
}

}  // namespace kivo_tool
