// kivo url: URL-encode, decode or parse TEXT (standard input when absent).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "codecs_input.h"
#include "command.h"
#include "json_out.h"
#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

// Encodes, decodes or splits a URL text given as an operand or on standard input. The operation
// name is checked before the text is read, and zero bytes are refused, since the library takes the
// text as a C string. Decoding and parsing also check the percent escapes first. Strings returned
// by the library are freed here after printing.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The library maps any two characters after '%'; the tool wants real
// escapes and no zero byte, which would cut the text short.
const char *check_escapes(const std::string &s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // i + 2 is the index of the second digit: in "%4" it is 2, which equals the size, so the
    // escape is cut short.
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
      return "'%' needs two hexadecimal digits";
    if (s[i + 1] == '0' && s[i + 2] == '0') return "'%00' is not allowed";
    i += 2;
  }
  return nullptr;
}

int print_result(char *out) {
  if (out == nullptr) return kivo_tool::failure("url", "out of memory");
  fprintf(kivo_tool::out(), "%s\n", out);
  kivo_mem_free(out);
  return 0;
}

int parse(const std::string &url) {
  if (const char *err = check_escapes(url)) return kivo_tool::fail("url", url, err);
  char *query = nullptr;
  char **params = nullptr;
  char *base = kivo_url_parse(url.c_str(), &query, &params);
  if (base == nullptr) return kivo_tool::failure("url", "out of memory");
  int rc = 0;
  bool json = kivo_tool::json_mode();
  kivo_tool::Json j(kivo_tool::out());
  if (json)
    j.begin_object().field("base", base).field("query", query).key("params").begin_array();
  else
    fprintf(kivo_tool::out(), "base: %s\n", base);
  if (query != nullptr) {
    if (!json) fprintf(kivo_tool::out(), "query: %s\n", query);
    if (params == nullptr && query[0] != '\0')
      rc = kivo_tool::fail("url", query, "not a list of NAME=VALUE pairs");
  }
  for (char **p = params; p != nullptr && *p != nullptr; p += 2) {
    if (json)
      j.begin_object().field("name", p[0]).field("value", p[1]).end_object();
    else
      fprintf(kivo_tool::out(), "param: %s = %s\n", p[0], p[1]);
    kivo_mem_free(p[0]);
    kivo_mem_free(p[1]);
  }
  if (json) j.end_array().end_object();
  kivo_mem_free(params);
  kivo_mem_free(query);
  kivo_mem_free(base);
  return rc;
}

int run(int argc, char **argv) {
  kivo_tool::ArgReader args("url", argc, argv);
  while (args.next()) return args.error();
  std::vector<char *> ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error("url", "expected encode, decode or parse");
  if (ops.size() > 2) return kivo_tool::usage_error("url", "takes one TEXT");
  const char *op = ops[0];
  if (kivo_tool::json_mode() && strcmp(op, "parse") != 0)
    return kivo_tool::usage_error("url", "--json is an option of parse");
  if (strcmp(op, "encode") != 0 && strcmp(op, "decode") != 0 && strcmp(op, "parse") != 0)
    return kivo_tool::usage_error("url", std::string("unknown operation ") + op);
  std::string text;
  if (!kivo_tool::text_argument(static_cast<int>(ops.size()), ops.data(), 1, &text))
    return kivo_tool::fail_errno("url", "standard input");
  if (text.find('\0') != std::string::npos)
    return kivo_tool::fail("url", "standard input", "the text contains a zero byte");
  if (strcmp(op, "encode") == 0) return print_result(kivo_url_encode(text.c_str()));
  if (strcmp(op, "decode") == 0) {
    if (const char *err = check_escapes(text)) return kivo_tool::fail("url", text, err);
    return print_result(kivo_url_decode(text.c_str()));
  }
  return parse(text);
}

}  // namespace

KIVO_TOOL_COMMAND("url", "encode|decode|parse [TEXT]",
                  "URL-encode, decode or split TEXT (standard input when absent)", run, true);
