// kivo log-demo: one line of each level, as the library writes them. The
// lines are this command's data, so they go to standard output.
#include <stdio.h>
#include <strings.h>

#include "command.h"
#include "kivo.h"

namespace {

// Parses an optional level name, then has the library write one message per level and a small hex
// dump while that level is in force. run rejects unknown names and hands demo to with_log_to_out
// together with the name as an untyped argument. demo changes the process-wide level, so it saves
// the old value first and puts it back as its last step.
const char kName[] = "log-demo";

bool known_level(const char *text) {
  static const char *const kNames[] = {"FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};
  for (const char *n : kNames)
    if (strcasecmp(text, n) == 0) return true;
  return false;
}

void demo(void *level) {
  int saved = kivo_log_level;
  kivo_log_level_set_as_str(static_cast<const char *>(level));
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
}

int run(int argc, char **argv) {
  const char *level = "DEBUG";
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (!args.is("--level")) return args.error();
    level = args.value();
    if (level == nullptr) return args.error();
    // The comparison ignores case, so "warn" passes as WARN. The check belongs here because demo
    // sets the level without looking at any result.
    if (!known_level(level))
      return args.bad_value("a level is FATAL, ERROR, WARN, INFO, TRACE or DEBUG");
  }
  if (!args.operands().empty()) return kivo_tool::usage_error(kName, "takes no operands");
  kivo_tool::with_log_to_out(demo, const_cast<char *>(level));
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("log-demo", "[--level NAME]",
                  "print one line of each level (and a hex dump) in the foreground format", run);
