// Checks of what a benchmark computed. A wrong count, digest or reply ends
// the case with an error, which the shared main reports and turns into a
// non-zero exit status: a fast wrong answer is never taken for a time.
//
//   if (!KIVO_BENCH_CHECK(state, got == want)) return;
//   KIVO_BENCH_EXPECT(state, n, 256);  // "n is 17, not 256"
#ifndef KIVO_BENCH_CHECK_H_
#define KIVO_BENCH_CHECK_H_

#include <stdio.h>

#include <string>

#include <benchmark/benchmark.h>

namespace kivo_bench {

inline bool check(benchmark::State &state, bool ok, const char *what, int line) {
  if (ok) return true;
  char msg[256];
  snprintf(msg, sizeof msg, "check failed at line %d: %s", line, what);
  fprintf(stderr, "%s\n", msg);
  state.SkipWithError(msg);
  return false;
}

template <typename A, typename B>
bool expect_eq(benchmark::State &state, const A &got, const B &want, const char *what, int line) {
  if (got == want) return true;
  std::string text =
      std::string(what) + " is " + std::to_string(got) + ", not " + std::to_string(want);
  return check(state, false, text.c_str(), line);
}

}  // namespace kivo_bench

#define KIVO_BENCH_CHECK(state, cond) ::kivo_bench::check((state), (cond), #cond, __LINE__)
#define KIVO_BENCH_EXPECT(state, got, want) \
  ::kivo_bench::expect_eq((state), (got), (want), #got, __LINE__)

#endif  // KIVO_BENCH_CHECK_H_
