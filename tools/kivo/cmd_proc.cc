// kivo proc: process control. "single NAME" takes the single-instance lock
// of NAME and holds it until a termination signal (or for MS milliseconds).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo_process.h"
#include "kivo_systick.h"

namespace {

// Takes the single-instance lock of a name and then waits, so that the process stays alive as its
// holder. run parses the options and chooses the operation; single takes the lock, announces it
// and loops until termination or the time limit. There is no explicit release: single simply
// returns.
const char kName[] = "proc";

int single(const char *name, long hold_ms) {
  if (!kivo_process_is_first_instance(name)) {
    int e = errno;
    std::string why;
    if (e == EWOULDBLOCK) {
      why = "another instance holds the name";
    } else if (e == EINVAL) {
      why = "invalid name (empty or with '/')";
    } else if (e == ENAMETOOLONG) {
      why = "name too long";
    } else {
      why = std::string("cannot use the lock file /tmp/kivo_proc_") + name + ".pid: " + strerror(e);
    }
    return kivo_tool::fail(kName, name, why.c_str());
  }
  if (kivo_tool::json_mode())
    kivo_tool::Json(kivo_tool::out())
        .begin_object()
        .field("name", name)
        .field("pid", (int)kivo_process_get_id())
        .field("first_instance", true)
        .end_object();
  else
    fprintf(kivo_tool::out(), "first instance of %s (pid %d)\n", name, (int)kivo_process_get_id());
  (void)kivo_tool::out_ok();  // the line is what a script waits for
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
  long hold_ms = -1;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--for")) {
      const char *v = args.value();
      if (v == nullptr) return args.error();
      char *end = nullptr;
      errno = 0;
      hold_ms = strtol(v, &end, 10);
      // errno catches numbers too large for a long, and *end catches trailing text, as in "10s".
      // The upper bound keeps the later cast to uint32_t from changing the value.
      if (errno != 0 || *end != '\0' || hold_ms < 0 || hold_ms > 0x7FFFFFFF)
        return args.bad_value("milliseconds, 0 to 2147483647");
    } else {
      return args.error();
    }
  }
  if (args.failed()) return args.status();
  const std::vector<char *> &ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error(kName, "needs an operation");
  if (strcmp(ops[0], "single") == 0) {
    if (ops.size() != 2) return kivo_tool::usage_error(kName, "single takes NAME");
    return single(ops[1], hold_ms);
  }
  return kivo_tool::usage_error(kName, "unknown operation");
}

}  // namespace

KIVO_TOOL_COMMAND("proc",
                  "single NAME [--for MS]\n"
                  "  single NAME   hold the single-instance lock of NAME until SIGTERM or\n"
                  "                SIGINT (or MS milliseconds); exits 1 when another\n"
                  "                process holds it",
                  "process control: single instance", run, true);
