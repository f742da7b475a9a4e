// Calendar time: formatting and local conversion against the C library's
// localtime_r and strftime, which they wrap, in the machine's own zone and
// in a zone with summer time.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <benchmark/benchmark.h>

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

void BM_format_kivo(benchmark::State &state) {
  each_second(state, [](int64_t s) {
    benchmark::DoNotOptimize(kivo_time_format(&s, true, kPattern, buf, sizeof(buf)));
  });
}
void BM_format_libc(benchmark::State &state) {
  each_second(state, [](int64_t s) { benchmark::DoNotOptimize(libc_format(s, kPattern)); });
}
void BM_iso_kivo(benchmark::State &state) {
  each_second(state, [](int64_t s) {
    benchmark::DoNotOptimize(kivo_time_get_iso8601_str(&s, true, buf, sizeof(buf)));
  });
}
void BM_iso_libc(benchmark::State &state) {
  each_second(state,
              [](int64_t s) { benchmark::DoNotOptimize(libc_format(s, "%Y-%m-%dT%H:%M:%S%z")); });
}
void BM_local_kivo(benchmark::State &state) {
  each_second(state, [](int64_t s) {
    kivo_sys_time_t t = {s, 1000};
    kivo_time_record_t r;
    benchmark::DoNotOptimize(kivo_time_to_local_time(&t, &r));
    benchmark::DoNotOptimize(r);
  });
}
void BM_local_libc(benchmark::State &state) {
  each_second(state, [](int64_t s) {
    time_t t = (time_t)s;
    struct tm tm;
    benchmark::DoNotOptimize(localtime_r(&t, &tm));
    benchmark::DoNotOptimize(tm);
  });
}

}  // namespace

// Argument 0: the machine's zone; 1: Europe/Berlin through TZ.
BENCHMARK(BM_format_kivo)->Name("time_format/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_format_libc)->Name("time_format/localtime_r+strftime")->Arg(0)->Arg(1);
BENCHMARK(BM_iso_kivo)->Name("time_iso8601/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_iso_libc)->Name("time_iso8601/localtime_r+strftime")->Arg(0)->Arg(1);
BENCHMARK(BM_local_kivo)->Name("time_to_local/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_local_libc)->Name("time_to_local/localtime_r")->Arg(0)->Arg(1);
