// kivo wdt: register with the process watchdog and strobe it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command.h"
#include "kivo_systick.h"
#include "kivo_wdt.h"

namespace {

bool parse_u32(const char *s, uint32_t *out) {
  char *end = nullptr;
  unsigned long v = strtoul(s, &end, 10);
  if (s[0] == '\0' || s[0] == '-' || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

int run(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "kick") != 0)
    return kivo_tool::usage_error("wdt", "expected 'kick'");
  uint32_t timeout = 10000, count = 1, interval = 1000;
  bool keep = false;
  for (int i = 2; i < argc; ++i) {
    uint32_t *target = nullptr;
    if (strcmp(argv[i], "--timeout") == 0)
      target = &timeout;
    else if (strcmp(argv[i], "--count") == 0)
      target = &count;
    else if (strcmp(argv[i], "--interval") == 0)
      target = &interval;
    else if (strcmp(argv[i], "--keep") == 0) {
      keep = true;
      continue;
    } else
      return kivo_tool::usage_error("wdt", "unknown option");
    if (i + 1 >= argc || !parse_u32(argv[++i], target))
      return kivo_tool::usage_error("wdt", "option needs a non-negative number");
  }
  if (!kivo_wdt_set_timeout(timeout))
    return kivo_tool::failure("wdt", "cannot register with the watchdog (libwatchprocess.so)");
  fprintf(kivo_tool::out(), "registered, timeout %u s\n", kivo_wdt_get_timeout());
  for (uint32_t k = 1; k <= count; ++k) {
    kivo_wdt_kick();
    fprintf(kivo_tool::out(), "kick %u\n", k);
    fflush(kivo_tool::out());
    if (k < count) kivo_systick_sleep(interval);
  }
  if (!keep && !kivo_wdt_set_timeout(0)) return kivo_tool::failure("wdt", "unregister failed");
  if (!keep) fprintf(kivo_tool::out(), "unregistered\n");
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("wdt", "kick [--timeout MS] [--count N] [--interval MS] [--keep]",
                  "register with the process watchdog, kick it N times, then unregister", run);
