// Calendar time: reading the clock, records in local time or UTC, and
// formatted text.
#include "kivo_time.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kivo_log.h"
#include "kivo_time_internal.h"

static_assert(sizeof(kivo_time_record_t) == 22, "the time record is eleven 16-bit fields");
static_assert(offsetof(kivo_time_record_t, bias) == 18, "the zone offset is field 9");

namespace {

constexpr size_t kTextSize = KIVO_TIME_TEXT_SIZE;
constexpr size_t kZoneCache = 128;

thread_local char format_text[kTextSize];
thread_local char iso_text[kTextSize];

bool fill_record(const struct tm &tm, uint32_t usec, int16_t bias, kivo_time_record_t *r) {
  long year = (long)tm.tm_year + 1900;
  if (year < 0 || year > UINT16_MAX) return false;
  r->year = (uint16_t)year;
  r->month = (uint16_t)(tm.tm_mon + 1);
  r->day_of_week = (uint16_t)(tm.tm_wday + 1);
  r->day_of_year = (uint16_t)(tm.tm_yday + 1);
  r->day = (uint16_t)tm.tm_mday;
  r->hour = (uint16_t)tm.tm_hour;
  r->minute = (uint16_t)tm.tm_min;
  r->second = (uint16_t)tm.tm_sec;
  r->millisecond = (uint16_t)(usec / 1000);
  r->bias = bias;
  r->daylight = 0;
  return true;
}

int16_t zone_bias() { return (int16_t)(timezone / 60); }

bool convert(int64_t seconds, bool local, struct tm *tm) {
  time_t t = (time_t)seconds;
  return local ? localtime_r(&t, tm) != nullptr : gmtime_r(&t, tm) != nullptr;
}

int64_t now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// getenv("TZ") scans the whole environment, which costs as much as the
// conversion. The place of "TZ" is remembered and used while the
// environment array looks the same: same array, same length (setenv appends
// a new name, unsetenv shortens it) and the same entry at the remembered
// place (setenv and putenv replace an entry's pointer).
// What one thread last saw of the zone; one thread-local block, since each
// thread-local variable of a shared library costs a lookup.
struct ZoneLook {
  // The environment and the place of "TZ" in it.
  char **env = nullptr;
  size_t length = 0;
  size_t index = SIZE_MAX;  // SIZE_MAX: no "TZ"
  const char *entry = nullptr;
  // The zone this thread last set up.
  bool cached = false;
  bool had_tz = false;
  char last_tz[kZoneCache];
  time_t last_check = 0;
  const char *last_name = nullptr;
  long last_timezone = 0;
};
thread_local ZoneLook zone_look;

const char *tz_value(ZoneLook &look) {
  char **env = environ;
  if (env != nullptr && env == look.env && env[look.length] == nullptr &&
      (look.length == 0 || env[look.length - 1] != nullptr) &&
      (look.index == SIZE_MAX || env[look.index] == look.entry)) {
    return look.index == SIZE_MAX ? nullptr : look.entry + 3;
  }
  look.env = nullptr;
  look.length = 0;
  look.index = SIZE_MAX;
  look.entry = nullptr;
  if (env == nullptr) return nullptr;
  size_t i = 0;
  for (; env[i] != nullptr; ++i) {
    if (look.index == SIZE_MAX && env[i][0] == 'T' && env[i][1] == 'Z' && env[i][2] == '=') {
      look.index = i;
      look.entry = env[i];
    }
  }
  look.env = env;
  look.length = i;
  return look.index == SIZE_MAX ? nullptr : look.entry + 3;
}

}  // namespace

namespace kivo::internal {

// tzset(3) re-reads the zone file (a stat at least) on every call when "TZ"
// is unset, which costs twenty times the conversion. It runs when "TZ" has
// changed since this thread last looked, when the library's zone no longer
// looks like the one this thread set (somebody else called tzset), and
// otherwise at most once a second per thread, so that a new zone file is
// seen within a second.
void time_zone_refresh() {
  ZoneLook &z = zone_look;
  const char *tz = tz_value(z);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (z.cached && now.tv_sec == z.last_check && tzname[0] == z.last_name &&
      timezone == z.last_timezone &&
      (tz == nullptr ? !z.had_tz : z.had_tz && strcmp(tz, z.last_tz) == 0))
    return;
  tzset();
  size_t n = tz != nullptr ? strlen(tz) : 0;
  z.cached = n < kZoneCache;  // a longer "TZ" is never cached
  z.had_tz = tz != nullptr;
  if (z.cached && tz != nullptr) memcpy(z.last_tz, tz, n + 1);
  z.last_check = now.tv_sec;
  z.last_name = tzname[0];
  z.last_timezone = timezone;
}

}  // namespace kivo::internal

extern "C" {

int64_t kivo_time_get_ctime(void) { return now_seconds(); }

bool kivo_time_get(kivo_sys_time_t *time) {
  RVON(time, false);
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  time->sec = ts.tv_sec;
  time->usec = (uint32_t)(ts.tv_nsec / 1000);
  return true;
}

bool kivo_time_get_localtime(kivo_time_record_t *record) {
  RVON(record, false);
  kivo_sys_time_t now;
  if (!kivo_time_get(&now)) return false;
  return kivo_time_to_local_time(&now, record);
}

bool kivo_time_get_gmtime(kivo_time_record_t *record) {
  RVON(record, false);
  kivo::internal::time_zone_refresh();
  kivo_sys_time_t now;
  if (!kivo_time_get(&now)) return false;
  struct tm tm;
  if (!convert(now.sec, false, &tm)) return false;
  return fill_record(tm, now.usec, zone_bias(), record);
}

bool kivo_time_to_sys_time(const kivo_sys_time_t *time, kivo_time_record_t *record) {
  RVON(time, false);
  RVON(record, false);
  struct tm tm;
  if (!convert(time->sec, false, &tm)) return false;
  return fill_record(tm, time->usec, 0, record);
}

bool kivo_time_to_local_time(const kivo_sys_time_t *time, kivo_time_record_t *record) {
  RVON(time, false);
  RVON(record, false);
  kivo::internal::time_zone_refresh();
  struct tm tm;
  if (!convert(time->sec, true, &tm)) return false;
  return fill_record(tm, time->usec, zone_bias(), record);
}

bool kivo_time_from_sys_time(kivo_sys_time_t *time, const kivo_time_record_t *record) {
  RVON(time, false);
  RVON(record, false);
  kivo::internal::time_zone_refresh();
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = (int)record->year - 1900;
  tm.tm_mon = (int)record->month - 1;
  tm.tm_wday = (int)record->day_of_week - 1;
  tm.tm_yday = (int)record->day_of_year - 1;
  tm.tm_mday = record->day;
  tm.tm_hour = record->hour;
  tm.tm_min = record->minute;
  tm.tm_sec = record->second;
  // Records are filled with a flag of 0: read it as "unknown", or a summer
  // time record would come back an hour off.
  tm.tm_isdst = record->daylight > 0 ? 1 : -1;
  errno = 0;
  time_t t = mktime(&tm);
  if (t == (time_t)-1 && errno != 0) return false;
  if (t == (time_t)-1) {
    // -1 is also 1969-12-31T23:59:59 UTC: tell it from a failure.
    struct tm check;
    if (localtime_r(&t, &check) == nullptr || check.tm_year != tm.tm_year) return false;
  }
  time->sec = t;
  time->usec = (uint32_t)record->millisecond * 1000u;
  return true;
}

int64_t kivo_time_utc_offset(void) {
  kivo::internal::time_zone_refresh();
  return (int64_t)(timezone / 60);
}

char *kivo_time_format(const int64_t *seconds, bool local, const char *format, char *buffer,
                       size_t size) {
  if (buffer == nullptr) {
    buffer = format_text;
    size = kTextSize;
  }
  if (size == 0) return nullptr;
  buffer[0] = '\0';
  (void)kivo::internal::time_format(seconds, local, format, buffer, size);
  return buffer;
}

int32_t kivo_time_print(char *buffer, int32_t size, const int64_t *seconds, const char *format,
                        bool local) {
  char *buf = buffer;
  if (size < 0) return KIVO_ERRLN;
  if (size == 0) {
    RVOF(NULL == buf, KIVO_ERRLN);
    return 0;
  }
  RVON(buf, KIVO_ERRLN);
  buf[0] = '\0';
  return (int32_t)kivo::internal::time_format(seconds, local, format, buf, (size_t)size);
}

char *kivo_time_get_iso8601_str(const int64_t *seconds, bool local, char *buffer, size_t size) {
  if (buffer == nullptr) {
    buffer = iso_text;
    size = kTextSize;
  }
  if (size == 0) return nullptr;
  buffer[0] = '\0';
  kivo::internal::time_zone_refresh();
  struct tm tm;
  if (!convert(seconds != nullptr ? *seconds : now_seconds(), local, &tm)) return buffer;
  size_t n = strftime(buffer, size, "%Y-%m-%dT%H:%M:%S", &tm);
  if (n == 0) {
    buffer[0] = '\0';
    return buffer;
  }
  if (local) {
    // The instant's own offset (summer time included), from its absolute
    // value so that zones west of UTC read "-03:30".
    long off = tm.tm_gmtoff;
    unsigned long a = off < 0 ? 0ul - (unsigned long)off : (unsigned long)off;
    unsigned long h = a / 3600, m = a % 3600 / 60;
    if (h > 99 || size - n < 7) {
      buffer[0] = '\0';  // a cut offset would mislead
      return buffer;
    }
    char *p = buffer + n;
    p[0] = off < 0 ? '-' : '+';
    p[1] = (char)('0' + h / 10);
    p[2] = (char)('0' + h % 10);
    p[3] = ':';
    p[4] = (char)('0' + m / 10);
    p[5] = (char)('0' + m % 10);
    p[6] = '\0';
  } else if (size - n >= 2) {
    buffer[n] = 'Z';
    buffer[n + 1] = '\0';
  }
  return buffer;
}

}  // extern "C"

namespace kivo::internal {

size_t time_format(const int64_t *seconds, bool local, const char *format, char *buffer,
                   size_t size) {
  time_zone_refresh();
  struct tm tm;
  if (format == nullptr || !convert(seconds != nullptr ? *seconds : now_seconds(), local, &tm)) {
    buffer[0] = '\0';
    return 0;
  }
  size_t n = strftime(buffer, size, format, &tm);
  if (n == 0) buffer[0] = '\0';  // strftime leaves the buffer undefined then
  return n;
}

}  // namespace kivo::internal
