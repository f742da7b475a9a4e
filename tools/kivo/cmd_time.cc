// kivo time: the calendar clock as local text, UTC text, ISO 8601 text or
// the library's time record.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo_time.h"

namespace {

// Prints one moment of the calendar clock in the form the first operand picks. A null time pointer
// stands for the current time in all operations, and a SECONDS operand replaces it with a parsed
// value. The three text forms pass one local buffer to the library, while the record form prints
// the fields one per line and can fail.
const char kName[] = "time";

bool parse_seconds(const char *text, int64_t *out) {
  // Empty text must be refused first: strtoll would leave end at the terminating zero, and the
  // test below would accept it as 0.
  if (text[0] == '\0') return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // errno catches values out of range and the end test catches leftovers such as 12x. A minus sign
  // is accepted, so -1 is the last second before 1970.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

int run(int argc, char **argv) {
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) return args.error();
  if (args.failed()) return args.status();
  const std::vector<char *> &ops = args.operands();
  if (ops.size() > 2)
    return kivo_tool::usage_error(kName, "takes an operation and SECONDS at most");
  const char *op = ops.empty() ? "now" : ops[0];
  int64_t seconds = 0;
  const int64_t *at = nullptr;
  if (ops.size() == 2) {
    if (!parse_seconds(ops[1], &seconds))
      return kivo_tool::usage_error(kName, "SECONDS is a whole number of seconds since 1970");
    at = &seconds;
  }
  bool json = kivo_tool::json_mode();
  if (json && at == nullptr && strcmp(op, "record") != 0) {
    // The document names the second its text shows.
    seconds = kivo_time_get_ctime();
    at = &seconds;
  }
  char buf[KIVO_TIME_TEXT_SIZE];
  const char *text = nullptr;
  if (strcmp(op, "now") == 0) {
    text = kivo_time_format(at, true, "%Y-%m-%d %H:%M:%S %Z", buf, sizeof(buf));
  } else if (strcmp(op, "utc") == 0) {
    text = kivo_time_format(at, false, "%Y-%m-%d %H:%M:%S UTC", buf, sizeof(buf));
  } else if (strcmp(op, "iso") == 0) {
    text = kivo_time_get_iso8601_str(at, true, buf, sizeof(buf));
  }
  if (text != nullptr) {
    if (json) {
      kivo_tool::Json(kivo_tool::out())
          .begin_object()
          .field("operation", op)
          .field("seconds", seconds)
          .field("text", text)
          .end_object();
    } else {
      fprintf(kivo_tool::out(), "%s\n", text);
    }
  } else if (strcmp(op, "record") == 0) {
    kivo_time_record_t r;
    bool ok;
    if (at == nullptr) {
      ok = kivo_time_get_localtime(&r);
    } else {
      kivo_sys_time_t t = {seconds, 0};
      ok = kivo_time_to_local_time(&t, &r);
    }
    if (!ok) return kivo_tool::failure(kName, "the time cannot be converted");
    if (json) {
      kivo_tool::Json(kivo_tool::out())
          .begin_object()
          .field("operation", op)
          .field("year", r.year)
          .field("month", r.month)
          .field("day_of_week", r.day_of_week)
          .field("day_of_year", r.day_of_year)
          .field("day", r.day)
          .field("hour", r.hour)
          .field("minute", r.minute)
          .field("second", r.second)
          .field("millisecond", r.millisecond)
          .field("bias", r.bias)
          .field("daylight", r.daylight)
          .end_object();
      return 0;
    }
    fprintf(kivo_tool::out(),
            "year %u\nmonth %u\nday_of_week %u\nday_of_year %u\nday %u\nhour %u\nminute %u\n"
            "second %u\nmillisecond %u\nbias %d\ndaylight %d\n",
            r.year, r.month, r.day_of_week, r.day_of_year, r.day, r.hour, r.minute, r.second,
            r.millisecond, r.bias, r.daylight);
  } else {
    return kivo_tool::usage_error(kName, "unknown operation");
  }
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("time",
                  "[now|utc|iso|record] [SECONDS]\n"
                  "  now      local date and time with the zone's name (the default)\n"
                  "  utc      date and time in UTC\n"
                  "  iso      ISO 8601 local time with its distance from UTC\n"
                  "  record   the fields of the library's local time record\n"
                  "  SECONDS  seconds since 1970-01-01 UTC instead of the current time",
                  "the calendar clock as local, UTC or ISO 8601 text or a time record", run, true);
