// kivo str: the library's string conversions from a shell. Text comes from
// the argument or, when it is missing, from standard input (one trailing
// newline removed unless --raw is given).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "command.h"
#include "kivo_mem.h"
#include "kivo_str.h"

namespace {

// Runs one library conversion on one text and prints the result. run first lays the operands out
// like an argv without options, and settles numbers and comparisons at once, since they never read
// standard input. For the rest it takes an extra operand if the operation has one, fetches the
// text with read_input and passes it to a function of its own or to an entry of kTextOps, whose
// results print_owned prints and frees.
const char kName[] = "str";

// When ok is false the read failed and errno holds the reason, which run reports right after the
// call.
struct Input {
  std::string text;
  bool ok = true;
};

// The text operand at argv[i], or standard input when there is none.
Input read_input(int argc, char **argv, int i, bool raw) {
  Input in;
  if (i < argc) {
    // An argument is taken as it stands: the newline removal below applies to standard input only.
    in.text = argv[i];
    return in;
  }
  char chunk[4096];
  size_t n;
  // Cleared so that an old error is not reported as the cause of a failed read; if the read sets
  // none, EIO stands in below.
  errno = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0) in.text.append(chunk, n);
  if (ferror(stdin)) {
    in.ok = false;
    if (errno == 0) errno = EIO;
  }
  // One newline at most is removed, so "a\n\n" becomes "a\n".
  if (!raw && !in.text.empty() && in.text.back() == '\n') in.text.pop_back();
  return in;
}

// Prints an owned result and a newline; null is the operation's failure.
int print_owned(const char *op, char *out, const char *failure) {
  // Takes over out, which must come from the library's allocator because it is released with
  // kivo_mem_free.
  if (out == nullptr) return kivo_tool::fail(kName, op, failure);
  fprintf(kivo_tool::out(), "%s\n", out);
  kivo_mem_free(out);
  return 0;
}

int hex(const std::string &text) {
  // The library takes 32-bit sizes. At the limit of 2147483646 bytes the buffer needs 4294967293,
  // which still fits; a 3-byte text needs 7, six digits and the terminator.
  if (text.size() > UINT32_MAX / 2 - 1) return kivo_tool::fail(kName, "hex", "input too long");
  std::string digits(text.size() * 2 + 1, '\0');
  if (kivo_str_to_hex(reinterpret_cast<const uint8_t *>(text.data()),
                      static_cast<uint32_t>(text.size()), digits.data(),
                      static_cast<uint32_t>(digits.size())) != 0)
    return kivo_tool::fail(kName, "hex", "conversion failed");
  fprintf(kivo_tool::out(), "%s\n", digits.c_str());
  return 0;
}

int unhex(const std::string &text) {
  if (text.empty()) return 0;
  uint8_t *bytes = kivo_str_from_hex2(text.c_str());
  if (bytes == nullptr)
    return kivo_tool::fail(kName, "unhex", "not an even-length text of hexadecimal digits");
  // The result may contain zero bytes, so its length comes from the text, two digits a byte:
  // "4a6f" gives 2. No newline is added, which keeps the output exactly the decoded bytes.
  fwrite(bytes, 1, text.size() / 2, kivo_tool::out());
  kivo_mem_free(bytes);
  return 0;
}

int split(const std::string &sep, const std::string &text) {
  // A zero byte stands for "no usable separator", which covers an empty SEP and a longer one. The
  // two spellings tested next are a backslash and a letter, as a shell passes them on.
  char c = sep.size() == 1 ? sep[0] : '\0';
  if (sep == "\\t") c = '\t';
  if (sep == "\\n") c = '\n';
  if (c == '\0') return kivo_tool::usage_error(kName, "SEP must be a single byte (or \\t, \\n)");
  char **tokens = kivo_str_split(text.c_str(), c);
  if (tokens == nullptr) return 0;  // empty or blank text: no tokens
  for (char **t = tokens; *t != nullptr; ++t) fprintf(kivo_tool::out(), "%s\n", *t);
  kivo_mem_free(tokens);
  return 0;
}

// Writes base only on success, so the caller's default survives a failure. The test of end against
// text catches an empty argument, which strtol would turn into 0 without an error.
bool parse_base(const char *text, int *base) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 2 || v > 36) return false;
  *base = static_cast<int>(v);
  return true;
}

int number(bool is_signed, int argc, char **argv) {
  if (argc < 3 || argc > 4) return kivo_tool::usage_error(kName, "int/uint take NUMBER [BASE]");
  int base = 10;
  if (argc == 4 && !parse_base(argv[3], &base))
    return kivo_tool::usage_error(kName, "BASE must be a whole number from 2 to 36");
  const char *text = argv[2];
  char *end = nullptr;
  errno = 0;
  int64_t sv = 0;
  uint64_t uv = 0;
  if (is_signed) {
    // Base 0 lets the prefix decide how NUMBER is read, while BASE only governs printing: "0x1f"
    // with BASE 2 prints 11111, and "010" is read as 8.
    sv = strtoll(text, &end, 0);
  } else {
    uv = strtoull(text, &end, 0);
  }
  // strtoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615; the search
  // for '-' refuses it.
  if (errno != 0 || end == text || *end != '\0' || (!is_signed && strchr(text, '-') != nullptr))
    return kivo_tool::usage_error(kName, is_signed ? "NUMBER must be a signed 64-bit number"
                                                   : "NUMBER must be an unsigned 64-bit number");
  // The longest result is in base 2: 64 digits, a sign and the terminator make 66 bytes.
  char buf[80];
  int n = is_signed ? kivo_str_print_int(buf, sizeof(buf), sv, base)
                    : kivo_str_print_uint(buf, sizeof(buf), uv, base);
  if (n < 0) return kivo_tool::fail(kName, text, "formatting failed");
  fprintf(kivo_tool::out(), "%s\n", buf);
  return 0;
}

// Operations that map one text to one owned result.
struct TextOp {
  const char *name;
  // Gets a string it may change and returns a block for print_owned to free, or null on failure.
  // That is why upper and lower, which work on the string's own buffer, pass their result through
  // kivo_str_dup.
  char *(*apply)(std::string &text);
  const char *failure;
};

const TextOp kTextOps[] = {
    {"xml-escape", [](std::string &t) { return kivo_str_escape_xml(t.c_str()); },
     "escaping failed"},
    {"xml-unescape", [](std::string &t) { return kivo_str_unescape_xml(t.c_str()); },
     "not valid XML text: every '&' must start &lt; &gt; &amp; &apos; or &quot;"},
    {"json-escape", [](std::string &t) { return kivo_str_escape_json(t.c_str()); },
     "escaping failed"},
    {"json-unescape", [](std::string &t) { return kivo_str_unescape_json(t.c_str()); },
     "not a valid JSON string body (bad escape or lone surrogate)"},
    {"trim", [](std::string &t) { return kivo_str_trim_dup(t.c_str()); }, "trimming failed"},
    {"upper", [](std::string &t) { return kivo_str_dup(kivo_str_to_upper(t.data())); },
     "out of memory"},
    {"lower", [](std::string &t) { return kivo_str_dup(kivo_str_to_lower(t.data())); },
     "out of memory"},
};

int run(int argc, char **argv) {
  bool raw = false;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--raw"))
      raw = true;
    else
      return args.error();
  }
  // The operands in the places the operations expect: [1] is OP.
  std::vector<char *> words = {argv[0]};
  // argv points into words from here on, so words must outlive its use. For "split , a,b --raw" it
  // holds argv[0], "split", "," and "a,b".
  words.insert(words.end(), args.operands().begin(), args.operands().end());
  argc = static_cast<int>(words.size());
  argv = words.data();
  if (argc < 2) return kivo_tool::usage_error(kName, "missing operation");
  const char *op = argv[1];
  int first = 2;
  if (strcmp(op, "int") == 0 || strcmp(op, "uint") == 0)
    return number(strcmp(op, "int") == 0, argc, argv);
  if (strcmp(op, "equals") == 0 || strcmp(op, "caseequals") == 0) {
    if (argc != 4) return kivo_tool::usage_error(kName, "equals/caseequals take A B");
    bool eq = op[0] == 'e' ? kivo_str_is_equals(argv[2], argv[3])
                           : kivo_str_is_caseequals(argv[2], argv[3]);
    fprintf(kivo_tool::out(), "%s\n", eq ? "true" : "false");
    return eq ? 0 : 1;
  }
  // SEP or CHAR comes before the text for split and remove.
  std::string operand;
  bool wants_operand = strcmp(op, "split") == 0 || strcmp(op, "remove") == 0;
  if (wants_operand) {
    if (first >= argc) return kivo_tool::usage_error(kName, "missing SEP / CHAR");
    // Moves first on to the text, so for split it is 3. With argc equal to first there is no text
    // operand, and read_input turns to standard input.
    operand = argv[first++];
  }
  if (argc > first + 1) return kivo_tool::usage_error(kName, "too many arguments");
  Input in = read_input(argc, argv, first, raw);
  if (!in.ok) return kivo_tool::fail_errno(kName, "standard input");
  // hex is given the length with the text, so it can take zero bytes and has to come before the
  // check that refuses them.
  if (strcmp(op, "hex") == 0) return hex(in.text);
  // The other operations work on zero-terminated text.
  if (in.text.find('\0') != std::string::npos)
    return kivo_tool::fail(kName, "standard input", "the text contains a zero byte");
  if (strcmp(op, "unhex") == 0) return unhex(in.text);
  if (strcmp(op, "split") == 0) return split(operand, in.text);
  if (strcmp(op, "remove") == 0) {
    if (operand.size() != 1) return kivo_tool::usage_error(kName, "CHAR must be a single byte");
    fprintf(kivo_tool::out(), "%s\n", kivo_str_remove_char(in.text.data(), operand[0]));
    return 0;
  }
  for (const TextOp &t : kTextOps) {
    if (strcmp(op, t.name) == 0) return print_owned(op, t.apply(in.text), t.failure);
  }
  return kivo_tool::usage_error(kName, std::string("unknown operation ") + op);
}

}  // namespace

// This help is not built from kTextOps or the names tested in run, so a new operation needs its
// line here too.
KIVO_TOOL_COMMAND("str",
                  "OP [--raw] [ARGS] [TEXT]\n"
                  "  hex [TEXT]             bytes as lower-case hex\n"
                  "  unhex [HEX]            hex text back to bytes\n"
                  "  xml-escape [TEXT]      xml-unescape [TEXT]\n"
                  "  json-escape [TEXT]     json-unescape [TEXT]\n"
                  "  split SEP [TEXT]       one token per line (empty tokens skipped)\n"
                  "  trim [TEXT]            upper [TEXT]     lower [TEXT]\n"
                  "  remove CHAR [TEXT]     every CHAR removed\n"
                  "  int NUMBER [BASE]      uint NUMBER [BASE]   NUMBER (decimal, 0x hex or\n"
                  "                         0 octal) printed in BASE (2..36, default 10)\n"
                  "  equals A B             caseequals A B       (exit 1 when not equal)\n"
                  "Without TEXT, standard input is read; --raw keeps its trailing newline.",
                  "string conversions: hex, XML and JSON escapes, split, trim, numbers", run);
