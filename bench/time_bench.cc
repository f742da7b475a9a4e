// Calendar time: formatting and local conversion against the C library's
// localtime_r and strftime, which they wrap, in the machine's own zone and
// in a zone with summer time.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo_time.h"

namespace {

constexpr int64_t kBase = 1625140800;  // 2021-07-01

void use_zone(const benchmark::State &state) {
  if (state.range(0) == 1) {
    setenv("TZ", "Europe/Berlin", 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Runs `fn` on successive seconds, so no call meets the previous one's result.
template <typename Fn>
void each_second(benchmark::State &state, Fn fn) {
  use_zone(state);
  int64_t s = kBase;
  for (auto _ : state) fn(s++);
}

char buf[64];
const char kPattern[] = "%Y-%m-%d %H:%M:%S";

size_t libc_format(int64_t s, const char *pattern) {
  time_t t = (time_t)s;
  struct tm tm;
  localtime_r(&t, &tm);
  return strftime(buf, sizeof(buf), pattern, &tm);
}

// The last second each case handled, and the text the C library makes of it.
int64_t last_second = 0;
std::string libc_text(int64_t s, const char *pattern) {
  libc_format(s, pattern);
  return buf;
}

void BM_format_kivo(benchmark::State &state) {
  each_second(state, [](int64_t s) {
    benchmark::DoNotOptimize(kivo_time_format(&s, true, kPattern, buf, sizeof(buf)));
    last_second = s;
  });
  std::string got = buf;
  KIVO_BENCH_CHECK(state, got == libc_text(last_second, kPattern));
}
void BM_format_libc(benchmark::State &state) {
  size_t n = 0;
  each_second(state, [&n](int64_t s) { benchmark::DoNotOptimize(n = libc_format(s, kPattern)); });
  KIVO_BENCH_EXPECT(state, n, strlen("2021-07-01 00:00:00"));
}
void BM_iso_kivo(benchmark::State &state) {
  each_second(state, [](int64_t s) {
    benchmark::DoNotOptimize(kivo_time_get_iso8601_str(&s, true, buf, sizeof(buf)));
    last_second = s;
  });
  // Date and time as the C library gives them, then the zone's offset.
  std::string got = buf;
  std::string want = libc_text(last_second, "%Y-%m-%dT%H:%M:%S");
  KIVO_BENCH_CHECK(state, got.compare(0, want.size(), want) == 0 && got.size() > want.size());
}
void BM_iso_libc(benchmark::State &state) {
  size_t n = 0;
  each_second(state, [&n](int64_t s) {
    benchmark::DoNotOptimize(n = libc_format(s, "%Y-%m-%dT%H:%M:%S%z"));
  });
  KIVO_BENCH_EXPECT(state, n, strlen("2021-07-01T00:00:00+0000"));
}
// The record holds the local date and time the C library gives.
bool same_as_libc(const kivo_time_record_t &r, int64_t s) {
  time_t t = (time_t)s;
  struct tm tm;
  localtime_r(&t, &tm);
  return r.year == tm.tm_year + 1900 && r.month == tm.tm_mon + 1 && r.day == tm.tm_mday &&
         r.hour == tm.tm_hour && r.minute == tm.tm_min && r.second == tm.tm_sec &&
         r.millisecond == 1;
}

void BM_local_kivo(benchmark::State &state) {
  kivo_time_record_t last{};
  each_second(state, [&last](int64_t s) {
    kivo_sys_time_t t = {s, 1000};
    kivo_time_record_t r;
    benchmark::DoNotOptimize(kivo_time_to_local_time(&t, &r));
    benchmark::DoNotOptimize(r);
    last = r;
    last_second = s;
  });
  KIVO_BENCH_CHECK(state, same_as_libc(last, last_second));
}
void BM_local_libc(benchmark::State &state) {
  int64_t days = 0;
  each_second(state, [&days](int64_t s) {
    time_t t = (time_t)s;
    struct tm tm;
    benchmark::DoNotOptimize(localtime_r(&t, &tm));
    benchmark::DoNotOptimize(tm);
    days = tm.tm_yday;
    last_second = s;
  });
  // The last conversion gave that second's day (a long run walks past the
  // year's end, so no fixed range holds).
  time_t t = (time_t)last_second;
  struct tm tm;
  KIVO_BENCH_CHECK(state, localtime_r(&t, &tm) != nullptr && days == tm.tm_yday);
}

}  // namespace

// Argument 0: the machine's zone; 1: Europe/Berlin through TZ.
BENCHMARK(BM_format_kivo)->Name("time_format/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_format_libc)->Name("time_format/localtime_r+strftime")->Arg(0)->Arg(1);
BENCHMARK(BM_iso_kivo)->Name("time_iso8601/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_iso_libc)->Name("time_iso8601/localtime_r+strftime")->Arg(0)->Arg(1);
BENCHMARK(BM_local_kivo)->Name("time_to_local/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_local_libc)->Name("time_to_local/localtime_r")->Arg(0)->Arg(1);
