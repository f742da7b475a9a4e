// The TYPE:VALUE notation of typed data values shared by the subcommands.
#include "data_notation.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

}  // namespace

const char *data_type_name(uint8_t type) {
  return type >= KIVO_DATA_TYPE_NIL && type <= KIVO_DATA_TYPE_STRING ? kTypeNames[type] : "?";
}

kivo_handle_t parse_data_arg(const char *arg, std::string *error) {
  const char *colon = strchr(arg, ':');
  std::string name = colon ? std::string(arg, colon - arg) : std::string(arg);
  const char *text = colon ? colon + 1 : "";
  uint8_t type = type_code(name);
  if (type == 0) {
    *error = "unknown type \"" + name + "\" in \"" + arg + "\"";
    return KIVO_INVALID_HANDLE;
  }
  if (type == KIVO_DATA_TYPE_NIL) {
    if (*text != 0) *error = "nil takes no value";
    return *text != 0 ? KIVO_INVALID_HANDLE : kivo_data_alloc(type, nullptr, nullptr);
  }
  if (colon == nullptr) {
    *error = std::string("missing value in \"") + arg + "\" (TYPE:VALUE)";
    return KIVO_INVALID_HANDLE;
  }
  if (type == KIVO_DATA_TYPE_TIME) {
    kivo_data_time_t t = {0, 0, 0};
    char *end = nullptr;
    t.seconds = strtoull(text, &end, 0);
    bool ok = end != text && *end == ',';
    if (ok) {
      const char *frac = end + 1;
      t.fraction = static_cast<uint32_t>(strtoul(frac, &end, 0));
      ok = end != frac && *end == 0;
    }
    if (!ok) {
      *error = std::string("bad time \"") + text + "\" (SECONDS,FRACTION)";
      return KIVO_INVALID_HANDLE;
    }
    return kivo_data_alloc(type, &t, nullptr);
  }
  if (type == KIVO_DATA_TYPE_STRING) {
    uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
    return kivo_data_alloc(type, text, &len);
  }
  // Every other type starts at zero and parses the text with the library's
  // own rules ("%i" syntax for integers).
  uint64_t zero = 0;
  kivo_handle_t v = kivo_data_alloc(type, &zero, nullptr);
  if (v != KIVO_INVALID_HANDLE && !kivo_data_set_as_string(v, text)) {
    kivo_close_handle(v);
    v = KIVO_INVALID_HANDLE;
    *error = std::string("bad ") + name + " value \"" + text + "\"";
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
