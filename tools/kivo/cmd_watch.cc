// kivo watch FILE: a line on standard output each time FILE is modified,
// until interrupted.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "command.h"
#include "stop_signals.h"
#include "kivo_file.h"

namespace {

int on_change(kivo_file_monitor_t *, const char *file_name, int, void *) {
  fprintf(kivo_tool::out(), "modified %s\n", file_name);
  fflush(kivo_tool::out());  // often read through a pipe, line by line
  return 0;
}

int run(int argc, char **argv) {
  if (argc != 2) return kivo_tool::usage_error("watch", "needs exactly one FILE");
  const char *path = argv[1];
  if (!kivo_file_is_exist(path)) {
    return kivo_tool::failure("watch", (std::string(path) + ": no such file").c_str());
  }
  // The monitor's thread inherits this mask, so only sigwait sees the signals.
  sigset_t stop_signals = kivo_tool::block_stop_signals();
  kivo_file_monitor_t *monitor = kivo_file_monitor_start(path, on_change, nullptr);
  if (monitor == nullptr) {
    return kivo_tool::failure("watch", (std::string("cannot watch ") + path).c_str());
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  kivo_file_monitor_stop(monitor);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("watch", "FILE", "print a line each time FILE is modified, until interrupted",
                  run);
