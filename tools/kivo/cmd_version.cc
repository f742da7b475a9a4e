// kivo version: the library's version text.
#include <stdio.h>

#include "command.h"
#include "json_out.h"

namespace {

int run(int argc, char **argv) {
  kivo_tool::ArgReader args("version", argc, argv);
  while (args.next()) return args.error();
  if (!args.operands().empty()) return kivo_tool::usage_error("version", "takes no arguments");
  if (kivo_tool::json_mode())
    kivo_tool::Json(kivo_tool::out())
        .begin_object()
        .field("version", KIVO_VERSION_TEXT)
        .end_object();
  else
    fprintf(kivo_tool::out(), "%s\n", KIVO_VERSION_TEXT);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("version", "", "print the library's version text", run, true);
