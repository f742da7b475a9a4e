// kivo version: the library's version text.
#include <stdio.h>

#include "command.h"

namespace {

// Prints the version text compiled in as KIVO_VERSION_TEXT on the data stream; operands and
// unknown options are refused as bad usage before that.
int run(int argc, char **argv) {
  kivo_tool::ArgReader args("version", argc, argv);
  while (args.next()) return args.error();
  if (!args.operands().empty()) return kivo_tool::usage_error("version", "takes no arguments");
  fprintf(kivo_tool::out(), "%s\n", KIVO_VERSION_TEXT);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("version", "", "print the library's version text", run);
