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
#include "data_notation.h"
#include "kivo.h"
#include "kivo_data.h"

namespace {

const char *const kName = "data";

// Closes a chain on every way out.
struct Chain {
  kivo_handle_t head = KIVO_INVALID_HANDLE;
  ~Chain() { kivo_close_handle(head); }
};

int encode(int argc, char **argv) {
  if (argc < 1) return kivo_tool::usage_error(kName, "encode needs at least one TYPE:VALUE");
  // Each argument is one value; none of them is an option.
  Chain chain;
  size_t room = 0;
  for (int i = 0; i < argc; ++i) {
    std::string error = "out of memory";
    kivo_handle_t v = kivo_tool::parse_data_arg(argv[i], &error);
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
  fprintf(kivo_tool::out(), "%s\n", kivo_tool::format_data_value(v).c_str());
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
               kivo_tool::data_type_name(tag), at, static_cast<unsigned long long>(need), left);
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
