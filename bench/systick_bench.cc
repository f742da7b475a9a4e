// The millisecond and nanosecond ticks against a raw read of the monotonic
// clock, which is all they add arithmetic to.
#include <time.h>

#include <benchmark/benchmark.h>

#include "kivo_systick.h"

namespace {

void BM_tick_kivo(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(kivo_systick_get());
}
void BM_tick_raw(benchmark::State &state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000));
  }
}
void BM_nsec_kivo(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(kivo_systick_nsec_get());
}
void BM_nsec_raw(benchmark::State &state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec);
  }
}

}  // namespace

BENCHMARK(BM_tick_kivo)->Name("systick_get/kivo");
BENCHMARK(BM_tick_raw)->Name("systick_get/clock_gettime");
BENCHMARK(BM_nsec_kivo)->Name("systick_nsec_get/kivo");
BENCHMARK(BM_nsec_raw)->Name("systick_nsec_get/clock_gettime");
