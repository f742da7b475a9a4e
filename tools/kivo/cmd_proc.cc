// kivo proc: process control. "single NAME" takes the single-instance lock
// of NAME and holds it until a termination signal (or for MS milliseconds).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command.h"
#include "kivo_process.h"
#include "kivo_systick.h"

namespace {

const char kName[] = "proc";

int single(int argc, char **argv) {
  const char *name = nullptr;
  long hold_ms = -1;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--for") == 0 && i + 1 < argc) {
      char *end = nullptr;
      errno = 0;
      hold_ms = strtol(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || hold_ms < 0 || hold_ms > 0x7FFFFFFF)
        return kivo_tool::usage_error(kName, "--for takes milliseconds");
    } else if (name == nullptr && argv[i][0] != '-') {
      name = argv[i];
    } else {
      return kivo_tool::usage_error(kName, "single takes NAME [--for MS]");
    }
  }
  if (name == nullptr) return kivo_tool::usage_error(kName, "single takes NAME [--for MS]");
  if (!kivo_process_is_first_instance(name)) {
    fprintf(stderr, "kivo %s: %s: another instance holds the name\n", kName, name);
    return 1;
  }
  printf("first instance of %s (pid %d)\n", name, (int)kivo_process_get_id());
  fflush(stdout);
  if (hold_ms >= 0) {
    uint32_t start = kivo_systick_get();
    while (!kivo_process_is_terminated(50)) {
      if (kivo_systick_diff(start, kivo_systick_get()) >= (uint32_t)hold_ms) break;
    }
  } else {
    while (!kivo_process_is_terminated(1000)) {
    }
  }
  return 0;
}

int run(int argc, char **argv) {
  if (argc < 2) return kivo_tool::usage_error(kName, "needs an operation");
  if (strcmp(argv[1], "single") == 0) return single(argc, argv);
  return kivo_tool::usage_error(kName, "unknown operation");
}

}  // namespace

KIVO_TOOL_COMMAND("proc",
                  "single NAME [--for MS]\n"
                  "  single NAME   hold the single-instance lock of NAME until SIGTERM or\n"
                  "                SIGINT (or MS milliseconds); exits 1 when another\n"
                  "                process holds it",
                  "process control: single instance", run);
