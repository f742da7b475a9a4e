// Calendar time: reading the clock, records in local time or UTC, and
// formatted text.
#include "kivo_time.h"

#include <errno.h>
#include <stdint.h>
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

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The broken-down form of `wall` (seconds of local wall time since the epoch).
bool tm_from_wall(int64_t wall, struct tm *tm) {
  int64_t days = floor_div(wall, 86400);
  int64_t sod = wall - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  if (y - 1900 < INT32_MIN || y - 1900 > INT32_MAX) return false;
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  tm->tm_year = (int)(y - 1900);
  tm->tm_mon = (int)m - 1;
  tm->tm_mday = (int)d;
  tm->tm_yday = kBefore[m - 1] + (int)d - 1 + (leap && m > 2 ? 1 : 0);
  tm->tm_wday = (int)(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  tm->tm_hour = (int)(sod / 3600);
  tm->tm_min = (int)(sod / 60 % 60);
  tm->tm_sec = (int)(sod % 60);
  return true;
}

bool same_wall(const struct tm &a, const struct tm &b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday;
}

// A span of instants whose local time is their UTC time plus one offset
// (see local_convert).
struct LocalSpan {
  bool valid = false;
  int64_t start = 0;  // a multiple of kSpan
  long gmtoff = 0;
  int isdst = 0;
  const char *zone = nullptr;
  int64_t last_miss = INT64_MIN;  // span of the last conversion done in full
  // The local day last computed in the span: its first wall second and its
  // date fields, so most instants need only the time of day.
  bool day_valid = false;
  int64_t day_start = 0;
  struct tm day = {};
};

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
  char last_tz[kZoneCache] = {};
  time_t last_check = 0;
  const char *last_name = nullptr;
  long last_timezone = 0;
  // The span of local conversions (local_convert).
  LocalSpan span;
};
constinit thread_local ZoneLook zone_look;

// Local conversions repeat the C library's work (and its lock) for
// neighbouring instants. A span of kSpan seconds whose two ends have the same
// offset, summer-time flag and zone name, and whose ends the plain arithmetic
// reproduces (no leap seconds), has no change inside (zones never change
// twice within a quarter of an hour): instants in it are computed from the
// offset. A span is set up on the second conversion that falls into it, so
// scattered instants cost one conversion each as before.
constexpr int64_t kSpan = 900;

bool span_end_matches(int64_t t, const struct tm &ref, struct tm *got) {
  time_t tt = (time_t)t;
  struct tm arith;
  if (localtime_r(&tt, got) == nullptr) return false;
  return got->tm_gmtoff == ref.tm_gmtoff && got->tm_isdst == ref.tm_isdst &&
         got->tm_zone == ref.tm_zone && tm_from_wall(t + got->tm_gmtoff, &arith) &&
         same_wall(arith, *got);
}

bool local_convert(LocalSpan &sp, int64_t seconds, struct tm *tm) {
  if (sp.valid && seconds >= sp.start && seconds - sp.start < kSpan) {
    int64_t wall = seconds + sp.gmtoff;
    if (!sp.day_valid || wall < sp.day_start || wall - sp.day_start >= 86400) {
      if (!tm_from_wall(wall, &sp.day)) return false;
      sp.day_start = wall - (sp.day.tm_hour * 3600 + sp.day.tm_min * 60 + sp.day.tm_sec);
      sp.day_valid = true;
    }
    *tm = sp.day;
    int sod = (int)(wall - sp.day_start);
    tm->tm_hour = sod / 3600;
    tm->tm_min = sod / 60 % 60;
    tm->tm_sec = sod % 60;
    tm->tm_isdst = sp.isdst;
    tm->tm_gmtoff = sp.gmtoff;
    tm->tm_zone = sp.zone;
    return true;
  }
  time_t t = (time_t)seconds;
  if (localtime_r(&t, tm) == nullptr) return false;
  if (seconds > INT64_MAX - 2 * kSpan || seconds < INT64_MIN + 2 * kSpan) return true;
  int64_t start = floor_div(seconds, kSpan) * kSpan;
  if (sp.last_miss == start) {
    struct tm a, b;
    sp.valid = span_end_matches(start, *tm, &a) && span_end_matches(start + kSpan - 1, *tm, &b);
    if (sp.valid) {
      sp.start = start;
      sp.gmtoff = tm->tm_gmtoff;
      sp.isdst = tm->tm_isdst;
      sp.zone = tm->tm_zone;
    }
  }
  sp.last_miss = start;
  return true;
}

// Forgets the span: the zone may have changed.
void local_span_reset(LocalSpan &sp) {
  sp.valid = false;
  sp.last_miss = INT64_MIN;
  sp.day_valid = false;
}

bool convert(int64_t seconds, bool local, struct tm *tm) {
  time_t t = (time_t)seconds;
  return local ? local_convert(zone_look.span, seconds, tm) : gmtime_r(&t, tm) != nullptr;
}

int64_t now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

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

// mktime of a copy of `tm`: false when it fails.
bool local_to_seconds(struct tm tm, time_t *out) {
  int year = tm.tm_year;
  errno = 0;
  time_t t = mktime(&tm);
  if (t == (time_t)-1 && errno != 0) return false;
  if (t == (time_t)-1) {
    // -1 is also 1969-12-31T23:59:59 UTC: tell it from a failure.
    struct tm check;
    if (localtime_r(&t, &check) == nullptr || check.tm_year != year) return false;
  }
  *out = t;
  return true;
}

// Records are filled with a flag of 0, which says nothing: both readings are
// tried, so the answer never depends on what the C library guessed from an
// earlier call. A wall time that occurs twice (the hour repeated when summer
// time ends) gives the first of the two instants; one that does not occur
// (the hour skipped when it begins) is read with the offset in force before
// the change, as if the clock had not been put forward yet.
bool local_to_seconds_unhinted(const struct tm &record, time_t *out) {
  // Fields out of their ranges (a 32nd of July) are carried over first, so
  // the readings are compared with the wall time they stand for.
  struct tm wall = record;
  (void)timegm(&wall);
  time_t cand[2];
  bool ok[2], fits[2];
  for (int dst = 0; dst < 2; ++dst) {
    struct tm tm = record;
    tm.tm_isdst = dst;
    ok[dst] = local_to_seconds(tm, &cand[dst]);
    struct tm back;
    fits[dst] = ok[dst] && localtime_r(&cand[dst], &back) != nullptr &&
                back.tm_year == wall.tm_year && back.tm_mon == wall.tm_mon &&
                back.tm_mday == wall.tm_mday && back.tm_hour == wall.tm_hour &&
                back.tm_min == wall.tm_min && back.tm_sec == wall.tm_sec;
  }
  if (fits[0] && fits[1]) {
    *out = cand[0] < cand[1] ? cand[0] : cand[1];
  } else if (fits[0] || fits[1]) {
    *out = fits[0] ? cand[0] : cand[1];
  } else if (ok[0] && ok[1]) {
    // The smaller offset is the one before the clock went forward.
    *out = cand[0] > cand[1] ? cand[0] : cand[1];
  } else if (ok[0] || ok[1]) {
    *out = ok[0] ? cand[0] : cand[1];
  } else {
    struct tm tm = record;
    tm.tm_isdst = -1;
    return local_to_seconds(tm, out);
  }
  return true;
}

// tzset(3) re-reads the zone file (a stat at least) on every call when "TZ"
// is unset, which costs twenty times the conversion. It runs when "TZ" has
// changed since this thread last looked, when the library's zone no longer
// looks like the one this thread set (somebody else called tzset), and
// otherwise at most once a second per thread, so that a new zone file is
// seen within a second.
void refresh_zone(ZoneLook &z) {
  const char *tz = tz_value(z);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (z.cached && now.tv_sec == z.last_check && tzname[0] == z.last_name &&
      timezone == z.last_timezone &&
      (tz == nullptr ? !z.had_tz : z.had_tz && strcmp(tz, z.last_tz) == 0))
    return;
  tzset();
  local_span_reset(z.span);
  size_t n = tz != nullptr ? strlen(tz) : 0;
  z.cached = n < kZoneCache;  // a longer "TZ" is never cached
  z.had_tz = tz != nullptr;
  if (z.cached && tz != nullptr) memcpy(z.last_tz, tz, n + 1);
  z.last_check = now.tv_sec;
  z.last_name = tzname[0];
  z.last_timezone = timezone;
}

}  // namespace

namespace kivo::internal {

void time_zone_refresh() { refresh_zone(zone_look); }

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
  ZoneLook &z = zone_look;
  refresh_zone(z);
  struct tm tm;
  if (!local_convert(z.span, time->sec, &tm)) return false;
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
  time_t t;
  if (record->daylight > 0) {
    tm.tm_isdst = 1;  // the caller's hint
    if (!local_to_seconds(tm, &t)) return false;
  } else if (!local_to_seconds_unhinted(tm, &t)) {
    return false;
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
