// kivo ls [DIR]: the entries of DIR (default "."), sorted, one a line;
// directories end with '/'.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo.h"
#include "kivo_dir.h"

namespace {

// Collects the entries of one directory in memory, then sorts and prints them. The path goes
// through stat first, so a missing path or a plain file gets its own error before the library
// opens anything.
const char kName[] = "ls";

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  const auto &ops = args.operands();
  if (ops.size() > 1) return kivo_tool::usage_error(kName, "takes at most one DIR");
  const char *path = ops.empty() ? "." : ops[0];
  struct stat st;
  if (stat(path, &st) != 0) return kivo_tool::fail_errno(kName, path);
  if (!S_ISDIR(st.st_mode)) return kivo_tool::fail_errno(kName, path, ENOTDIR);
  errno = 0;
  kivo_handle_t dir = kivo_dir_open(path);
  if (dir == KIVO_INVALID_HANDLE) return kivo_tool::fail_errno(kName, path, errno ? errno : EIO);
  std::vector<std::string> names;
  for (kivo_dir_itor_t *it = kivo_dir_read_begin(dir); it != nullptr;
       it = kivo_dir_read_next(dir, it)) {
    names.push_back(std::string(kivo_dir_itor_name(it)) +
                    (kivo_dir_itor_is_directory(it) ? "/" : ""));
  }
  kivo_close_handle(dir);
  std::sort(names.begin(), names.end());
  if (!kivo_tool::json_mode()) {
    for (const auto &name : names) fprintf(kivo_tool::out(), "%s\n", name.c_str());
    return 0;
  }
  kivo_tool::Json j(kivo_tool::out());
  j.begin_object().field("directory", path).key("entries").begin_array();
  for (const auto &name : names) {
    bool is_dir = !name.empty() && name.back() == '/';
    j.begin_object()
        .field("name", is_dir ? name.substr(0, name.size() - 1) : name)
        .field("directory", is_dir)
        .end_object();
  }
  j.end_array().end_object();
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("ls", "[DIR]", "list the entries of DIR (default .), directories with a /", run,
                  true);
