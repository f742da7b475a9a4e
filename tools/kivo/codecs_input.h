// Reading a whole file or standard input for the codec subcommands.
#ifndef KIVO_TOOL_CODECS_INPUT_H_
#define KIVO_TOOL_CODECS_INPUT_H_

#include <stdio.h>
#include <string.h>

#include <string>

namespace kivo_tool {

// Appends everything `fp` yields to `out`; false on a read error.
inline bool read_stream(FILE *fp, std::string *out) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out->append(buf, n);
  return !ferror(fp);
}

// Reads `path`, or standard input when it is null or "-".
inline bool read_input(const char *path, std::string *out) {
  if (path == nullptr || strcmp(path, "-") == 0) return read_stream(stdin, out);
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr) return false;
  bool ok = read_stream(fp, out);
  fclose(fp);
  return ok;
}

// The argument text, or standard input without its final line break.
inline bool text_argument(int argc, char **argv, int index, std::string *out) {
  if (index < argc) {
    *out = argv[index];
    return true;
  }
  if (!read_stream(stdin, out)) return false;
  if (!out->empty() && out->back() == '\n') out->pop_back();
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

}  // namespace kivo_tool

#endif  // KIVO_TOOL_CODECS_INPUT_H_
