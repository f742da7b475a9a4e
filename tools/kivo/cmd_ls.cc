// kivo ls [DIR]: the entries of DIR (default "."), sorted, one a line;
// directories end with '/'.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command.h"
#include "kivo.h"
#include "kivo_dir.h"

namespace {

int run(int argc, char **argv) {
  if (argc > 2) return kivo_tool::usage_error("ls", "takes at most one DIR");
  const char *path = argc == 2 ? argv[1] : ".";
  if (!kivo_dir_is_exist(path)) {
    return kivo_tool::failure("ls", (std::string(path) + ": not a directory").c_str());
  }
  kivo_handle_t dir = kivo_dir_open(path);
  if (dir == KIVO_INVALID_HANDLE) {
    return kivo_tool::failure("ls", (std::string("cannot open ") + path).c_str());
  }
  std::vector<std::string> names;
  for (kivo_dir_itor_t *it = kivo_dir_read_begin(dir); it != nullptr;
       it = kivo_dir_read_next(dir, it)) {
    names.push_back(std::string(kivo_dir_itor_name(it)) +
                    (kivo_dir_itor_is_directory(it) ? "/" : ""));
  }
  kivo_close_handle(dir);
  std::sort(names.begin(), names.end());
  for (const auto &name : names) fprintf(kivo_tool::out(), "%s\n", name.c_str());
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("ls", "[DIR]", "list the entries of DIR (default .), directories with a /", run);
