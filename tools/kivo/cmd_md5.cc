// kivo md5: digests of files or standard input, one "<hex>  <name>" line each.
#include <stdio.h>
#include <string.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "kivo_md5.h"

namespace {

bool digest_stdin(char *text, uint32_t size) {
  kivo_md5_t *md5 = kivo_md5_create();
  if (md5 == nullptr) return false;
  bool ok = true;
  char buf[65536];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof buf, stdin)) > 0)
    ok = kivo_md5_update(md5, buf, static_cast<uint32_t>(n)) == 0;
  ok = ok && !ferror(stdin) && kivo_md5_final_str(md5, text, size) == 0;
  kivo_md5_destroy(md5);
  return ok;
}

int run(int argc, char **argv) {
  const char *stdin_only[] = {"-"};
  const char *const *names = argc > 1 ? const_cast<const char *const *>(argv + 1) : stdin_only;
  int count = argc > 1 ? argc - 1 : 1;
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    char text[KIVO_MD5_DIGEST_LENGTH * 2 + 1];
    bool ok = strcmp(names[i], "-") == 0 ? digest_stdin(text, sizeof text)
                                         : kivo_md5_file(names[i], text, sizeof text) == 0;
    if (!ok) {
      rc = kivo_tool::failure("md5", (std::string(names[i]) + ": cannot read").c_str());
      continue;
    }
    fprintf(kivo_tool::out(), "%s  %s\n", text, names[i]);
  }
  return rc;
}

}  // namespace

KIVO_TOOL_COMMAND("md5", "[FILE...]",
                  "print the MD5 digest of each FILE (standard input when none or '-')", run);
