// kivo wdt: register with the process watchdog and strobe it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command.h"
#include "kivo_systick.h"
#include "kivo_wdt.h"

namespace {

// Registers with the process watchdog by setting a timeout, kicks it at an interval, then
// unregisters by setting the timeout to 0. The arguments are checked before registering, so bad
// usage leaves the watchdog untouched. With --keep the last step is skipped and the registration
// is left in place.
int run(int argc, char **argv) {
  uint32_t timeout = 10000, count = 1, interval = 1000;
  bool keep = false;
  kivo_tool::ArgReader args("wdt", argc, argv);
  while (args.next()) {
    uint32_t *target = nullptr;
    if (args.is("--timeout"))
      target = &timeout;
    else if (args.is("--count"))
      target = &count;
    else if (args.is("--interval"))
      target = &interval;
    else if (args.is("--keep"))
      keep = true;
    else
      return args.error();
    // Only --keep gets here with no target, as it takes no value.
    if (target == nullptr) continue;
    const char *v = args.value();
    if (v == nullptr) return args.error();
    if (!kivo_tool::parse_u32(v, target))
      return args.bad_value("needs a number from 0 to 4294967295");
  }
  const auto &ops = args.operands();
  if (ops.size() != 1 || strcmp(ops[0], "kick") != 0)
    return kivo_tool::usage_error("wdt", "expected 'kick'");
  if (!kivo_wdt_set_timeout(timeout))
    return kivo_tool::fail("wdt", "libwatchprocess.so",
                           "cannot register with the watchdog (-v shows why)");
  fprintf(kivo_tool::out(), "registered, timeout %u s\n", kivo_wdt_get_timeout());
  for (uint32_t k = 1; k <= count; ++k) {
    kivo_wdt_kick();
    fprintf(kivo_tool::out(), "kick %u\n", k);
    // Leaving the loop rather than returning keeps the unregistering step below.
    if (!kivo_tool::out_ok()) break;  // main reports the failed output
    // Sleeps only between kicks: a count of 3 sleeps twice, and a count of 1 not at all.
    if (k < count) kivo_systick_sleep(interval);
  }
  if (!keep && !kivo_wdt_set_timeout(0))
    return kivo_tool::fail("wdt", "libwatchprocess.so", "cannot unregister");
  if (!keep) fprintf(kivo_tool::out(), "unregistered\n");
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("wdt", "kick [--timeout MS] [--count N] [--interval MS] [--keep]",
                  "register with the process watchdog, kick it N times, then unregister", run);
