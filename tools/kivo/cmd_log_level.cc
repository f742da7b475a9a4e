// kivo log-level: changes the log level of a running process in the
// background through its level file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command.h"

namespace {

// Overwrites the existing file DIR/APP_ID with a level name and a newline. The arguments are
// settled before the file is opened, and the open file is examined before it is truncated, so a
// refused target keeps its content. The confirmation line is printed only after the write and the
// close have both succeeded.
const char kName[] = "log-level";
const char *const kLevels[] = {"FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};

int run(int argc, char **argv) {
  std::string dir = "/tmp/kivo_log_level";
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--dir")) {
      const char *v = args.value();
      if (v == nullptr) return args.error();
      dir = v;
    } else {
      return args.error();
    }
  }
  if (args.failed()) return args.status();
  const std::vector<char *> &ops = args.operands();
  if (ops.size() != 2) return kivo_tool::usage_error(kName, "takes APP_ID and LEVEL");
  const char *app = ops[0];
  const char *wanted = ops[1];
  const char *level = nullptr;
  for (const char *l : kLevels) {
    // Keeps the table's spelling rather than the user's: "warn" on the command line reaches the
    // file as "WARN".
    if (strcasecmp(wanted, l) == 0) level = l;
  }
  if (level == nullptr)
    return kivo_tool::usage_error(kName, "LEVEL is one of FATAL ERROR WARN INFO TRACE DEBUG");
  // An empty name would make the path the directory itself, and a slash would let it point outside
  // DIR, as "../x" does.
  if (app[0] == '\0' || strchr(app, '/') != nullptr)
    return kivo_tool::usage_error(kName, "APP_ID is a plain name (no '/')");
  std::string path = dir + "/" + app;
  // The process made the file: never follow a link or create one here.
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, because later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT)
      return kivo_tool::fail(kName, path,
                             "no level file (does the process run in the background?)");
    return kivo_tool::fail_errno(kName, path, e);
  }
  struct stat st;
  // fstat examines the file already open, so renaming the path after the open cannot change what
  // is checked. The owner must be root or the effective user.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    close(fd);
    return kivo_tool::fail(kName, path, "not a level file of ours");
  }
  std::string text = std::string(level) + "\n";
  // The && order means nothing is written when the truncation fails. A short write counts as a
  // failure too.
  bool ok = ftruncate(fd, 0) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
  int e = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) return kivo_tool::fail_errno(kName, path, e);
  fprintf(kivo_tool::out(), "%s: %s\n", app, level);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("log-level",
                  "[--dir DIR] APP_ID LEVEL\n"
                  "  writes LEVEL (FATAL ERROR WARN INFO TRACE DEBUG, any case) into the\n"
                  "  level file DIR/APP_ID (DIR: /tmp/kivo_log_level) of a process running\n"
                  "  in the background; it takes the level within about a second",
                  "change the log level of a running background process", run);
