// Regular expressions over a subject with many matches: kivo_regex_match and
// kivo_regex_parse against one global pcre2_match pass over the same text.
#include <stdint.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo_regex.h"

#ifdef KIVO_HAVE_PCRE2_8
// Measures how fast a two-group pattern is matched across a generated text of 1 or 4 MB, where
// each pair yields a whole match, a name and a number. The text and its pair count are built once
// per size and shared by the benchmarks. Each one runs its timed loop first and then checks the
// last result against that count, so a fast but wrong answer is reported. The width must be
// defined before pcre2.h is included, as the header uses it to map the generic names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

const char kPattern[] = "([a-z]+)=([0-9]+)";

// `mb` megabytes of "name=number, " pairs: a match every dozen bytes.
const std::string &subject(int mb, uint32_t *pairs = nullptr) {
  // Both arrays are indexed by megabytes, so mb must stay within 0 to 16. An empty string marks a
  // size not built yet.
  static std::string text[17];
  static uint32_t count[17];
  std::string &t = text[mb];
  if (t.empty()) {
    const size_t size = static_cast<size_t>(mb) << 20;
    uint32_t i = 0;
    // Pair 27 becomes "bkey=27, ". The size is tested before each append, so the text ends on a
    // whole pair and may run slightly past the requested size.
    for (; t.size() < size; ++i)
      t += std::string(1, static_cast<char>('a' + i % 26)) + "key=" + std::to_string(i) + ", ";
    count[mb] = i;
  }
  if (pairs) *pairs = count[mb];
  return t;
}

// Each pair is one match of three groups.
uint32_t groups_in(int mb) {
  uint32_t pairs = 0;
  subject(mb, &pairs);
  return 3 * pairs;
}

// The list holds every group of every pair, in order, with the texts and
// offsets of the subject.
bool parsed_right(const kivo_regex_capture_t *c, int mb) {
  uint32_t pairs = 0;
  const std::string &s = subject(mb, &pairs);
  uint32_t n = 0;
  for (; c != nullptr; c = c->next, ++n) {
    // The bounds are checked first because compare throws when its start lies beyond the end of
    // the string.
    if (c->end < c->start || c->end > s.size()) return false;
    if (s.compare(c->start, c->end - c->start, c->text) != 0) return false;
    uint32_t pair = n / 3;
    // Group index 5 is pair 1, group 2, so its text must be "1", the number that subject() wrote
    // for that pair.
    if (n % 3 == 2 && std::to_string(pair) != c->text) return false;
  }
  return n == 3 * pairs;
}

void BM_match_kivo(benchmark::State &state) {
  const std::string &s = subject(static_cast<int>(state.range(0)));
  kivo_regex_t *re = kivo_regex_create_ex(kPattern, 3);
  uint32_t groups = 0;
  for (auto _ : state) benchmark::DoNotOptimize(groups = kivo_regex_match(re, s.c_str()));
  kivo_regex_destroy(re);
  KIVO_BENCH_EXPECT(state, groups, groups_in(static_cast<int>(state.range(0))));
  state.counters["groups"] = groups;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_match_kivo)->Name("regex_match/kivo")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_parse_kivo(benchmark::State &state) {
  const std::string &s = subject(static_cast<int>(state.range(0)));
  kivo_regex_t *re = kivo_regex_create_ex(kPattern, 3);
  kivo_regex_capture_t *list = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(list = kivo_regex_parse(re, s.c_str()));
  KIVO_BENCH_CHECK(state, parsed_right(list, static_cast<int>(state.range(0))));
  kivo_regex_destroy(re);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_parse_kivo)->Name("regex_parse/kivo")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

#ifdef KIVO_HAVE_PCRE2_8
// One pass: pcre2_match from each match's end to the next, counting the
// groups that took part as kivo_regex_match does.
void BM_match_pcre2(benchmark::State &state) {
  const std::string &s = subject(static_cast<int>(state.range(0)));
  int err = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_MULTILINE, &err, &erroff, nullptr);
  // Three offset pairs hold the whole match and the two groups.
  pcre2_match_data *md = pcre2_match_data_create(3, nullptr);
  uint32_t groups = 0;
  for (auto _ : state) {
    groups = 0;
    PCRE2_SIZE at = 0;
    const auto *text = reinterpret_cast<PCRE2_SPTR>(s.data());
    while (at <= s.size()) {
      int rc = pcre2_match(code, text, s.size(), at, 0, md, nullptr);
      if (rc < 0) break;
      PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
      // A positive rc is one more than the highest group that matched, 3 for this pattern.
      for (int k = 0; k < rc && ov[2 * k] != PCRE2_UNSET; ++k) ++groups;
      // Resuming at the match end finds the next pair; an empty match would step one further so
      // that the loop cannot stall.
      at = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    benchmark::DoNotOptimize(groups);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(code);
  KIVO_BENCH_EXPECT(state, groups, groups_in(static_cast<int>(state.range(0))));
  state.counters["groups"] = groups;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_match_pcre2)->Name("regex_match/pcre2")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
// The same pass is registered again as the reference for parsing, though it counts groups and
// builds no list.
BENCHMARK(BM_match_pcre2)->Name("regex_parse/pcre2")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
