// kivo uuid: random UUID texts.
#include <stdio.h>
#include <stdlib.h>

#include "command.h"
#include "json_out.h"
#include "kivo_util.h"

namespace {

// Prints the requested number of generated UUIDs, one per line, stopping early when output fails.
const char kName[] = "uuid";

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  const auto &ops = args.operands();
  if (ops.size() > 1) return kivo_tool::usage_error(kName, "takes at most a COUNT");
  long count = 1;
  if (ops.size() == 1) {
    char *end = nullptr;
    count = strtol(ops[0], &end, 10);
    if (ops[0][0] == '\0' || *end != '\0' || count < 1 || count > 1000000)
      return kivo_tool::usage_error(kName, "COUNT must be a number from 1 to 1000000");
  }
  kivo_tool::Json j(kivo_tool::out());
  if (kivo_tool::json_mode()) j.begin_array();
  for (long i = 0; i < count; ++i) {
    if (kivo_tool::json_mode())
      j.value(kivo_uuid_str_gen());
    else
      fprintf(kivo_tool::out(), "%s\n", kivo_uuid_str_gen());
    if (i % 4096 == 4095 && !kivo_tool::out_ok()) break;  // main reports it
  }
  if (kivo_tool::json_mode()) j.end_array();
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("uuid", "[COUNT]", "print COUNT random UUIDs (one by default)", run, true);
