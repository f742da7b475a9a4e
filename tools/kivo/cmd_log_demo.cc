// kivo log-demo: one line of each level, as the library writes them.
#include <stdio.h>
#include <string.h>

#include "command.h"
#include "kivo.h"

namespace {

int run(int argc, char **argv) {
  const char *level = "DEBUG";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
      level = argv[++i];
    } else {
      return kivo_tool::usage_error("log-demo", "unknown argument");
    }
  }
  int saved = kivo_log_level;
  kivo_log_level_set_as_str(level);
  KIVO_FATAL("a fatal message");
  KIVO_ERROR("an error message");
  KIVO_WARN("a warning");
  KIVO_INFO("an information");
  KIVO_TRACE("a trace message");
  KIVO_DEBUG("a debug message");
  static const unsigned char bytes[] = {0x01, 0xab, 0x7f, 0x00};
  kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_INFO, KIVO_FILE_NAME, __LINE__, __func__,
               "dump", bytes, sizeof(bytes));
  kivo_log_level_set(saved);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("log-demo", "[--level NAME]",
                  "print one line of each level (and a hex dump) in the foreground format", run);
