// kivo data: typed data values to and from their buffer format, in hex.
//   kivo data encode TYPE:VALUE...   prints the buffer
//   kivo data decode [HEX...]        prints one TYPE:VALUE line per value
#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "command.h"
#include "kivo.h"
#include "kivo_data.h"

namespace {

const char *const kName = "data";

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

// Closes a chain on every way out.
struct Chain {
  kivo_handle_t head = KIVO_INVALID_HANDLE;
  ~Chain() { kivo_close_handle(head); }
};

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

// One argument "TYPE:VALUE" (or "nil") as a new value, or null with `error`.
kivo_handle_t parse_arg(const char *arg, std::string *error) {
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

int encode(int argc, char **argv) {
  if (argc < 1) return kivo_tool::usage_error(kName, "encode needs at least one TYPE:VALUE");
  // Each argument is one value; none of them is an option.
  Chain chain;
  size_t room = 0;
  for (int i = 0; i < argc; ++i) {
    std::string error = "out of memory";
    kivo_handle_t v = parse_arg(argv[i], &error);
    if (v == KIVO_INVALID_HANDLE) return kivo_tool::fail(kName, argv[i], error);
    room += 16 + strlen(argv[i]);
    if (chain.head == KIVO_INVALID_HANDLE) {
      chain.head = v;
    } else {
      kivo_data_add_tail(chain.head, v);
    }
  }
  if (room > INT32_MAX) return kivo_tool::failure(kName, "values too long for one buffer");
  std::vector<uint8_t> buf(room);
  int n = kivo_data_write_to_buf(chain.head, buf.data(), static_cast<uint32_t>(room));
  if (n <= 0) return kivo_tool::failure(kName, "cannot write the buffer");
  for (int i = 0; i < n; ++i) fprintf(kivo_tool::out(), "%02x", buf[i]);
  fprintf(kivo_tool::out(), "\n");
  return 0;
}

bool read_hex(const std::string &text, std::vector<uint8_t> *out, std::string *error) {
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isspace(c)) continue;
    if (!isxdigit(c)) {
      char msg[80];
      snprintf(msg, sizeof(msg), "not a hex digit at character %zu: '%c'", i + 1, c);
      *error = msg;
      return false;
    }
    int v = isdigit(c) ? c - '0' : tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "odd number of hex digits";
    return false;
  }
  return true;
}

void print_value(kivo_handle_t v) {
  uint8_t type = kivo_data_get_type(v);
  const char *name = type <= KIVO_DATA_TYPE_STRING ? kTypeNames[type] : "?";
  if (type == KIVO_DATA_TYPE_NIL) {
    fprintf(kivo_tool::out(), "nil\n");
    return;
  }
  if (type == KIVO_DATA_TYPE_FLOAT || type == KIVO_DATA_TYPE_DOUBLE) {
    // Enough digits to read the same number back.
    double d = 0;
    kivo_data_get_as_double(v, &d);
    fprintf(kivo_tool::out(), "%s:%.17g\n", name, d);
    return;
  }
  std::vector<char> text(type == KIVO_DATA_TYPE_STRING ? kivo_data_get_str_len(v) + 1 : 64);
  int len = static_cast<int>(text.size());
  if (!kivo_data_get_as_string(v, text.data(), &len)) text[0] = 0;
  fprintf(kivo_tool::out(), "%s:%s\n", name, text.data());
}

// Says where and why a buffer that the reader refused is malformed.
std::string diagnose(const std::vector<uint8_t> &bytes) {
  // Payload bytes per type code; a string adds its counted length.
  static const int kPayload[] = {-1, 0, 1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 4, 12, 4};
  char msg[160];
  size_t at = 0;
  while (at < bytes.size() && bytes[at] != 0) {
    uint8_t tag = bytes[at];
    if (tag > KIVO_DATA_TYPE_STRING) {
      snprintf(msg, sizeof(msg), "malformed buffer: unknown type tag 0x%02x at byte %zu", tag, at);
      return msg;
    }
    uint64_t need = 1 + static_cast<uint64_t>(kPayload[tag]);
    size_t left = bytes.size() - at;
    if (tag == KIVO_DATA_TYPE_STRING && left >= need)
      need += static_cast<uint64_t>(bytes[at + 1]) << 24 | bytes[at + 2] << 16 |
              bytes[at + 3] << 8 | bytes[at + 4];
    if (need > left) {
      snprintf(msg, sizeof(msg),
               "malformed buffer: the %s value at byte %zu needs %llu bytes, %zu left",
               kTypeNames[tag], at, static_cast<unsigned long long>(need), left);
      return msg;
    }
    at += need;
  }
  return "malformed buffer (or out of memory)";
}

int decode(int argc, char **argv) {
  // Several arguments are read as one hex text, so spaced dumps can be pasted.
  std::string input;
  for (int i = 0; i < argc; ++i) input += std::string(argv[i]) + " ";
  if (argc == 0) {
    char chunk[4096];
    size_t got;
    errno = 0;
    while ((got = fread(chunk, 1, sizeof(chunk), stdin)) > 0) input.append(chunk, got);
    if (ferror(stdin)) return kivo_tool::fail_errno(kName, "standard input", errno ? errno : EIO);
  }
  std::vector<uint8_t> bytes;
  std::string error;
  const char *source = argc == 0 ? "standard input" : "HEX";
  if (!read_hex(input, &bytes, &error)) return kivo_tool::fail(kName, source, error);
  if (bytes.empty()) return kivo_tool::fail(kName, source, "no bytes to decode");
  if (bytes.size() > UINT32_MAX) return kivo_tool::failure(kName, "buffer too long");

  // The reader's own diagnostics go to the log; the tool says it on stderr.
  int saved = kivo_log_level;
  kivo_log_level_set(KIVO_LOG_LEVEL_FATAL);
  Chain chain;
  uint32_t used = 0;
  chain.head = kivo_data_alloc_from_buf(bytes.data(), static_cast<uint32_t>(bytes.size()), &used);
  kivo_log_level_set(saved);
  if (chain.head == KIVO_INVALID_HANDLE && bytes[0] != 0)
    return kivo_tool::fail(kName, source, diagnose(bytes));
  for (kivo_handle_t v = chain.head; v != KIVO_INVALID_HANDLE; v = kivo_data_get_next(v))
    print_value(v);
  if (used < bytes.size())
    fprintf(stderr, "kivo data: %s: %zu byte(s) after the end of the list ignored\n", source,
            bytes.size() - used);
  return 0;
}

int run(int argc, char **argv) {
  // Values such as int8:-5 and hex text are operands, never options.
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  std::vector<char *> ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error(kName, "expected \"encode\" or \"decode\"");
  int n = static_cast<int>(ops.size()) - 1;
  if (strcmp(ops[0], "encode") == 0) return encode(n, ops.data() + 1);
  if (strcmp(ops[0], "decode") == 0) return decode(n, ops.data() + 1);
  return kivo_tool::usage_error(kName, "expected \"encode\" or \"decode\"");
}

}  // namespace

KIVO_TOOL_COMMAND("data", "encode TYPE:VALUE... | decode [HEX...]",
                  "typed data values to and from their buffer format in hex (types: nil bool "
                  "uint8..uint64 int8..int64 float double pointer time string; time is "
                  "SECONDS,FRACTION)",
                  run);
