// kivo tick: the monotonic ticks, a measured sleep, and the wrap-aware
// comparison of two millisecond ticks.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo_systick.h"

namespace {

// Prints the library's monotonic ticks, times a sleep, or hands two given ticks to the library's
// compare and diff calls. The operands are first repacked behind the command name, so the
// operation sits at index 1 and its arguments start at index 2. Each named operation then checks
// its own argument count before doing any work.
const char kName[] = "tick";

int two_ticks(int argc, char **argv, uint32_t *a, uint32_t *b) {
  // The count includes the command and operation names, so 4 leaves exactly two ticks. Base 0
  // below also admits hexadecimal, such as 0xFFFFFFFF.
  if (argc != 4) return kivo_tool::usage_error(kName, "takes two ticks A B");
  if (!kivo_tool::parse_u32(argv[2], a, 0) || !kivo_tool::parse_u32(argv[3], b, 0))
    return kivo_tool::usage_error(kName, "a tick is a 32-bit unsigned number (0 to 4294967295)");
  return 0;
}

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  // The operands in the places the operations expect: [1] is the operation.
  std::vector<char *> words = {argv[0]};
  words.insert(words.end(), args.operands().begin(), args.operands().end());
  argc = static_cast<int>(words.size());
  argv = words.data();
  if (argc == 1) {
    uint32_t ms = kivo_systick_get();
    unsigned long long ns = kivo_systick_nsec_get();
    if (kivo_tool::json_mode())
      kivo_tool::Json(kivo_tool::out()).begin_object().field("ms", ms).field("ns", ns).end_object();
    else
      fprintf(kivo_tool::out(), "ms %u\nns %llu\n", ms, ns);
    return 0;
  }
  const char *op = argv[1];
  uint32_t a = 0, b = 0;
  if (strcmp(op, "sleep") == 0) {
    if (argc != 3 || !kivo_tool::parse_u32(argv[2], &a, 0))
      return kivo_tool::usage_error(kName, "sleep takes MS, a 32-bit unsigned count");
    uint64_t start = kivo_systick_nsec_get();
    kivo_systick_sleep(a);
    double took = static_cast<double>(kivo_systick_nsec_elapsed(start)) / 1e6;
    if (kivo_tool::json_mode())
      kivo_tool::Json(kivo_tool::out())
          .begin_object()
          .field("slept_ms", a)
          .field("measured_ms", took)
          .end_object();
    else
      fprintf(kivo_tool::out(), "slept %u ms, measured %.3f ms\n", a, took);
    return 0;
  }
  if (strcmp(op, "compare") == 0) {
    if (int rc = two_ticks(argc, argv, &a, &b)) return rc;
    int c = kivo_systick_compare(a, b);
    if (kivo_tool::json_mode())
      kivo_tool::Json(kivo_tool::out()).begin_object().field("compare", c).end_object();
    else
      fprintf(kivo_tool::out(), "%d\n", c);
    return 0;
  }
  if (strcmp(op, "diff") == 0) {
    if (int rc = two_ticks(argc, argv, &a, &b)) return rc;
    if (kivo_tool::json_mode())
      kivo_tool::Json(kivo_tool::out())
          .begin_object()
          .field("diff", kivo_systick_diff(a, b))
          .end_object();
    else
      fprintf(kivo_tool::out(), "%u\n", kivo_systick_diff(a, b));
    return 0;
  }
  return kivo_tool::usage_error(kName, std::string("unknown operation ") + op);
}

}  // namespace

KIVO_TOOL_COMMAND("tick",
                  "[sleep MS | compare A B | diff A B]\n"
                  "  (none)        the millisecond and nanosecond ticks\n"
                  "  sleep MS      sleep MS milliseconds and print the measured time\n"
                  "  compare A B   1 when tick A is later, -1 when B is, 0 when equal\n"
                  "  diff A B      B - A modulo 2^32",
                  "monotonic ticks, a measured sleep, wrap-aware tick comparison", run, true);
