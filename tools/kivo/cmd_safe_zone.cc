// kivo safe-zone: store an item of the device's safe zone from FILE or
// standard input, or write an item's bytes to standard output.
#include <stdio.h>
#include <string.h>

#include <string>

#include "codecs_input.h"
#include "command.h"
#include "kivo_mem.h"
#include "kivo_safe_zone.h"

namespace {

// Copies one named item into or out of the device's safe zone, holding it whole in memory. run
// handles both verbs itself: write reads all its input before it stores anything, and read prints
// the raw bytes with no newline added, so the output can be redirected to a file unchanged.
const char kName[] = "safe-zone";

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  if (args.failed()) return args.status();
  const std::vector<char *> &ops = args.operands();
  if (ops.empty()) return kivo_tool::usage_error(kName, "needs write or read");
  const char *verb = ops[0];
  if (strcmp(verb, "write") == 0) {
    if (ops.size() < 2 || ops.size() > 3)
      return kivo_tool::usage_error(kName, "write takes NAME and at most one FILE");
    const char *path = ops.size() == 3 ? ops[2] : nullptr;
    std::string data;
    if (!kivo_tool::read_input(path, &data))
      return kivo_tool::fail_errno(kName, kivo_tool::input_name(path));
    // Checked before the cast below, which would keep only the low 32 bits: 4294967297 bytes would
    // be stored as 1.
    if (data.size() > UINT32_MAX) return kivo_tool::fail(kName, ops[1], "item too large");
    if (kivo_safe_zone_write(ops[1], data.data(), static_cast<uint32_t>(data.size())) != 0)
      return kivo_tool::fail(kName, ops[1], "cannot be stored (see the log above)");
    return 0;
  }
  if (strcmp(verb, "read") == 0) {
    if (ops.size() != 2) return kivo_tool::usage_error(kName, "read takes one NAME");
    // Filled in by kivo_safe_zone_read; on success the buffer is ours to release with
    // kivo_mem_free.
    void *buf = nullptr;
    uint32_t len = 0;
    if (kivo_safe_zone_read(ops[1], &buf, &len) != 0)
      return kivo_tool::fail(kName, ops[1], "cannot be read (see the log above)");
    fwrite(buf, 1, len, kivo_tool::out());  // a failure is reported at exit
    // The item's bytes are overwritten while the buffer is still ours, so this has to stay between
    // the output and the release.
    memset(buf, 0, len);
    kivo_mem_free(buf);
    return 0;
  }
  return kivo_tool::usage_error(kName, std::string("unknown action ") + verb);
}

}  // namespace

KIVO_TOOL_COMMAND("safe-zone", "write NAME [FILE] | read NAME",
                  "store FILE (or standard input) as item NAME of the safe zone, or print an item",
                  run);
