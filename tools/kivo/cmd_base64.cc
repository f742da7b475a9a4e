// kivo base64: encode standard input (or FILE), or decode it with -d.
#include <stdio.h>
#include <string.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

// Turns input bytes into one line of Base64 text, or such text back into raw bytes. run() reads
// the whole input into memory first, so nothing is written when reading fails. For decoding,
// clean() copies the text without blanks and checks it with is_alphabet() before the library gets
// it; malformed text ends the command with no output.
bool is_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The library decodes leniently; the tool accepts only well-formed text
// (line breaks and blanks are skipped).
const char *clean(const std::string &in, std::string *out) {
  for (unsigned char c : in)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out->push_back(static_cast<char>(c));
  // At most two trailing '=' count as padding; a third stays in the data part and fails the
  // alphabet check, as in "QUJD====".
  size_t data = out->size();
  while (data > 0 && (*out)[data - 1] == '=' && out->size() - data < 2) --data;
  for (size_t i = 0; i < data; ++i)
    if (!is_alphabet(static_cast<unsigned char>((*out)[i]))) return "not Base64 text";
  // Four characters carry three bytes, so a single left-over one holds just 6 bits, too few for a
  // byte: "QUJDR" is refused.
  if (data % 4 == 1) return "truncated Base64 text";
  // Padding may be left out, but if present it must complete the last group: "QQ" and "QQ==" pass,
  // "QQ=" does not.
  if (data != out->size() && out->size() % 4 != 0) return "wrong Base64 padding";
  return nullptr;
}

const char kName[] = "base64";

int run(int argc, char **argv) {
  bool decode = false;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("-d") || args.is("--decode"))
      decode = true;
    else
      return args.error();
  }
  if (args.operands().size() > 1) return kivo_tool::usage_error(kName, "takes at most one FILE");
  const char *path = args.operands().empty() ? nullptr : args.operands()[0];
  std::string in;
  if (!kivo_tool::read_input(path, &in))
    return kivo_tool::fail_errno(kName, kivo_tool::input_name(path));
  if (!decode) {
    uint64_t len = 0;
    char *text = kivo_base64_encode(in.data(), in.size(), &len);
    if (text == nullptr) return kivo_tool::failure(kName, "out of memory");
    fprintf(kivo_tool::out(), "%s\n", text);
    kivo_mem_free(text);
    return 0;
  }
  std::string text;
  if (const char *err = clean(in, &text))
    return kivo_tool::fail(kName, kivo_tool::input_name(path), err);
  // Input of blanks alone is not an error; it decodes to nothing.
  if (text.empty()) return 0;
  uint64_t len = 0;
  uint8_t *bytes = kivo_base64_decode(text.data(), text.size(), &len);
  if (bytes == nullptr) return kivo_tool::failure(kName, "out of memory");
  fwrite(bytes, 1, len, kivo_tool::out());  // a failure is reported at exit
  kivo_mem_free(bytes);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("base64", "[-d] [FILE]", "Base64-encode FILE or standard input; -d decodes it",
                  run);
