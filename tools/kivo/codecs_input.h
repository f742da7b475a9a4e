// Reading a whole file or standard input for the codec subcommands.
#ifndef KIVO_TOOL_CODECS_INPUT_H_
#define KIVO_TOOL_CODECS_INPUT_H_

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace kivo_tool {

// Appends everything `fp` yields to `out`; false on a read error, with
// errno telling why.
inline bool read_stream(FILE *fp, std::string *out) {
  char buf[65536];
  size_t n;
  errno = 0;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out->append(buf, n);
  if (!ferror(fp)) return true;
  if (errno == 0) errno = EIO;
  return false;
}

// The name of an input in messages.
inline const char *input_name(const char *path) {
  return path == nullptr || strcmp(path, "-") == 0 ? "standard input" : path;
}

// Reads `path`, or standard input when it is null or "-"; false with errno
// set when it cannot be read.
inline bool read_input(const char *path, std::string *out) {
  if (path == nullptr || strcmp(path, "-") == 0) return read_stream(stdin, out);
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr) return false;
  bool ok = read_stream(fp, out);
  int err = errno;
  fclose(fp);
  errno = err;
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
