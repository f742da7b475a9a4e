// kivo uuid: random UUID texts.
#include <stdio.h>
#include <stdlib.h>

#include "command.h"
#include "kivo_util.h"

namespace {

int run(int argc, char **argv) {
  if (argc > 2) return kivo_tool::usage_error("uuid", "takes at most a COUNT");
  long count = 1;
  if (argc == 2) {
    char *end = nullptr;
    count = strtol(argv[1], &end, 10);
    if (argv[1][0] == '\0' || *end != '\0' || count < 1 || count > 1000000)
      return kivo_tool::usage_error("uuid", "COUNT must be a number from 1 to 1000000");
  }
  for (long i = 0; i < count; ++i) fprintf(kivo_tool::out(), "%s\n", kivo_uuid_str_gen());
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("uuid", "[COUNT]", "print COUNT random UUIDs (one by default)", run);
