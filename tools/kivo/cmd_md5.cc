// kivo md5: digests of files or standard input, one "<hex>  <name>" line each.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "json_out.h"
#include "kivo_md5.h"

namespace {

const char kName[] = "md5";

// The digest of everything `fp` yields; false with errno set on a read
// error. Streams in chunks, so input of any size is fine.
bool digest_stream(FILE *fp, char *text, uint32_t size) {
  kivo_md5_t *md5 = kivo_md5_create();
  if (md5 == nullptr) {
    errno = ENOMEM;
    return false;
  }
  bool ok = true;
  char buf[65536];
  size_t n;
  errno = 0;
  while (ok && (n = fread(buf, 1, sizeof buf, fp)) > 0)
    ok = kivo_md5_update(md5, buf, static_cast<uint32_t>(n)) == 0;
  int err = ferror(fp) ? (errno != 0 ? errno : EIO) : 0;
  ok = ok && err == 0 && kivo_md5_final_str(md5, text, size) == 0;
  kivo_md5_destroy(md5);
  if (!ok) errno = err != 0 ? err : ENOMEM;
  return ok;
}

bool digest(const char *name, char *text, uint32_t size) {
  if (strcmp(name, "-") == 0) return digest_stream(stdin, text, size);
  FILE *fp = fopen(name, "rb");
  if (fp == nullptr) return false;
  bool ok = digest_stream(fp, text, size);
  int err = errno;
  fclose(fp);
  errno = err;
  return ok;
}

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  std::vector<char *> names = args.operands();
  static char stdin_name[] = "-";
  if (names.empty()) names.push_back(stdin_name);
  int rc = 0;
  // JSON: [{"file": NAME, "md5": HEX}...], the files that could be read.
  kivo_tool::Json j(kivo_tool::out());
  if (kivo_tool::json_mode()) j.begin_array();
  for (const char *name : names) {
    char text[KIVO_MD5_DIGEST_LENGTH * 2 + 1];
    if (!digest(name, text, sizeof text)) {
      rc = kivo_tool::fail_errno(kName, kivo_tool::input_name(name));
      continue;
    }
    if (kivo_tool::json_mode())
      j.begin_object().field("file", name).field("md5", text).end_object();
    else
      fprintf(kivo_tool::out(), "%s  %s\n", text, name);
  }
  if (kivo_tool::json_mode()) j.end_array();
  return rc;
}

}  // namespace

KIVO_TOOL_COMMAND("md5", "[FILE...]",
                  "print the MD5 digest of each FILE (standard input when none or '-')", run, true);
