// The millisecond and nanosecond ticks against a raw read of the monotonic
// clock, which is all they add arithmetic to.
#include <time.h>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo_systick.h"

namespace {

// A tick read just after a raw read of the monotonic clock is within a few
// milliseconds of it (the tick counts the same clock).
template <typename Tick>
bool near_clock(Tick tick, uint64_t per_ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t raw = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  uint64_t t = tick() / per_ms;
  return per_ms == 1 ? (uint32_t)(t - raw) <= 5u : t >= raw && t - raw <= 5;
}

void BM_tick_kivo(benchmark::State &state) {
  uint32_t first = kivo_systick_get(), last = first;
  for (auto _ : state) benchmark::DoNotOptimize(last = kivo_systick_get());
  KIVO_BENCH_CHECK(state, (int32_t)(last - first) >= 0);
  KIVO_BENCH_CHECK(state, near_clock([] { return (uint64_t)kivo_systick_get(); }, 1));
}
void BM_tick_raw(benchmark::State &state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000));
  }
}
void BM_nsec_kivo(benchmark::State &state) {
  uint64_t first = kivo_systick_nsec_get(), last = first;
  for (auto _ : state) benchmark::DoNotOptimize(last = kivo_systick_nsec_get());
  KIVO_BENCH_CHECK(state, last >= first);
  KIVO_BENCH_CHECK(state, near_clock([] { return (uint64_t)kivo_systick_nsec_get(); }, 1000000));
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
