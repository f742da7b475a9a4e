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

void BM_format_kivo(benchmark::State &state) {
  use_zone(state);
  char buf[64];
  int64_t s = kBase;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kivo_time_format(&s, true, "%Y-%m-%d %H:%M:%S", buf, sizeof(buf)));
    ++s;
  }
}
void BM_format_libc(benchmark::State &state) {
  use_zone(state);
  char buf[64];
  time_t s = kBase;
  for (auto _ : state) {
    struct tm tm;
    localtime_r(&s, &tm);
    benchmark::DoNotOptimize(strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm));
    ++s;
  }
}

void BM_iso_kivo(benchmark::State &state) {
  use_zone(state);
  char buf[64];
  int64_t s = kBase;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kivo_time_get_iso8601_str(&s, true, buf, sizeof(buf)));
    ++s;
  }
}
void BM_iso_libc(benchmark::State &state) {
  use_zone(state);
  char buf[64];
  time_t s = kBase;
  for (auto _ : state) {
    struct tm tm;
    localtime_r(&s, &tm);
    benchmark::DoNotOptimize(strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S%z", &tm));
    ++s;
  }
}

void BM_local_kivo(benchmark::State &state) {
  use_zone(state);
  kivo_sys_time_t t = {kBase, 1000};
  kivo_time_record_t r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kivo_time_to_local_time(&t, &r));
    ++t.sec;
  }
}
void BM_local_libc(benchmark::State &state) {
  use_zone(state);
  time_t s = kBase;
  for (auto _ : state) {
    struct tm tm;
    benchmark::DoNotOptimize(localtime_r(&s, &tm));
    ++s;
  }
}

}  // namespace

// Argument 0: the machine's zone; 1: Europe/Berlin through TZ.
BENCHMARK(BM_format_kivo)->Name("time_format/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_format_libc)->Name("time_format/localtime_r+strftime")->Arg(0)->Arg(1);
BENCHMARK(BM_iso_kivo)->Name("time_iso8601/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_iso_libc)->Name("time_iso8601/localtime_r+strftime")->Arg(0)->Arg(1);
BENCHMARK(BM_local_kivo)->Name("time_to_local/kivo")->Arg(0)->Arg(1);
BENCHMARK(BM_local_libc)->Name("time_to_local/localtime_r")->Arg(0)->Arg(1);
