// kivo watch FILE: a line on standard output each time FILE is modified,
// until interrupted.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "command.h"
#include "stop_signals.h"
#include "kivo_file.h"

namespace {

int on_change(kivo_file_monitor_t *, const char *file_name, int, void *) {
  fprintf(kivo_tool::out(), "modified %s\n", file_name);
  // Often read through a pipe, line by line; once nobody reads, stop (main
  // reports the failed output).
  if (!kivo_tool::out_ok()) kill(getpid(), SIGTERM);
  return 0;
}

int run(int argc, char **argv) {
  kivo_tool::ArgReader args("watch", argc, argv);
  while (args.next()) return args.error();
  if (args.operands().size() != 1) return kivo_tool::usage_error("watch", "needs exactly one FILE");
  const char *path = args.operands()[0];
  struct stat st;
  if (stat(path, &st) != 0) return kivo_tool::fail_errno("watch", path);
  // The monitor's thread inherits this mask, so only sigwait sees the signals.
  sigset_t stop_signals = kivo_tool::block_stop_signals();
  kivo_file_monitor_t *monitor = kivo_file_monitor_start(path, on_change, nullptr);
  if (monitor == nullptr) {
    return kivo_tool::fail("watch", path, "cannot watch it (-v shows why)");
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  kivo_file_monitor_stop(monitor);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("watch", "FILE", "print a line each time FILE is modified, until interrupted",
                  run);
