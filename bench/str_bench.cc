// kivo_str copy, format, split and escape against the C library and
// std::string doing the same work.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo_mem.h"
#include "kivo_str.h"

namespace {

// Times small string jobs (copy, duplicate, format, print an integer, split, trim) done by
// kivo_str and by the C library, std::string or both. Each case repeats one job on fixed or
// counting input, and DoNotOptimize keeps the compiler from dropping the work. Results are checked
// against an expected value, either after the loop or through a flag gathered inside it, so a fast
// but wrong answer fails.
const char kLineText[] =
    "device=gw-01,port=8080,mode=secure,retries=3,timeout=2500,owner=ops,zone=eu";

// Read through a volatile pointer so no side can fold the known length of
// the text into its copy.
const char *volatile kLineSource = kLineText;
const char *line() { return kLineSource; }

// The seven fields the split cases must find, in order.
const char *const kFields[] = {"device=gw-01", "port=8080", "mode=secure", "retries=3",
                               "timeout=2500", "owner=ops", "zone=eu"};
// Also the index of the null pointer that ends the array from kivo_str_split, so it must match the
// number of entries in kFields.
constexpr int kFieldCount = 7;

// "id=<i> name=worker load=75" for the last i formatted.
std::string formatted(int i) { return "id=" + std::to_string(i) + " name=worker load=75"; }

// copy: a 76-byte text into a 128-byte buffer.
void BM_copy_kivo(benchmark::State &state) {
  char buf[128];
  for (auto _ : state) {
    // The text has 75 characters, so with its terminator it takes 76 of the 128 bytes and is never
    // cut.
    kivo_str_cpy(buf, line(), sizeof(buf));
    benchmark::DoNotOptimize(buf);
  }
  KIVO_BENCH_CHECK(state, strcmp(buf, kLineText) == 0);
}
void BM_copy_libc(benchmark::State &state) {
  char buf[128];
  for (auto _ : state) {
    // strncpy also fills the rest of the buffer with zeros, 53 bytes here, on every round; that is
    // part of its cost.
    strncpy(buf, line(), sizeof(buf));
    benchmark::DoNotOptimize(buf);
  }
  KIVO_BENCH_CHECK(state, strcmp(buf, kLineText) == 0);
}
void BM_copy_std(benchmark::State &state) {
  std::string s;
  // Reserving up front means that assign finds room for the 75 characters and does not allocate
  // inside the loop.
  s.reserve(128);
  for (auto _ : state) {
    s.assign(line());
    benchmark::DoNotOptimize(s.data());
  }
  KIVO_BENCH_CHECK(state, s == kLineText);
}

// dup: an owned copy of the text.
void BM_dup_kivo(benchmark::State &state) {
  bool right = true;
  for (auto _ : state) {
    char *d = kivo_str_dup(line());
    benchmark::DoNotOptimize(d);
    // Every copy is compared before it is freed, so the strcmp is part of the timing; the other
    // dup cases compare inside the loop too. Once right is false it stays false.
    right = right && d != nullptr && strcmp(d, kLineText) == 0;
    // Memory from kivo_str_dup goes back through kivo_mem_free, while the strdup case uses free;
    // the two must not be mixed.
    kivo_mem_free(d);
  }
  KIVO_BENCH_CHECK(state, right);
}
void BM_dup_libc(benchmark::State &state) {
  bool right = true;
  for (auto _ : state) {
    char *d = strdup(line());
    benchmark::DoNotOptimize(d);
    right = right && d != nullptr && strcmp(d, kLineText) == 0;
    free(d);
  }
  KIVO_BENCH_CHECK(state, right);
}
void BM_dup_std(benchmark::State &state) {
  bool right = true;
  for (auto _ : state) {
    std::string d(line());
    benchmark::DoNotOptimize(d.data());
    right = right && d == kLineText;
  }
  KIVO_BENCH_CHECK(state, right);
}

// format: one line with numbers and a string.
void BM_format_kivo(benchmark::State &state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    kivo_str_printf(buf, sizeof(buf), "id=%d name=%s load=%u", i++, "worker", 75u);
    benchmark::DoNotOptimize(buf);
  }
  // i has already moved past the last number printed. After 1000 rounds it is 1000, and the buffer
  // holds "id=999 name=worker load=75".
  KIVO_BENCH_CHECK(state, formatted(i - 1) == buf);
}
void BM_format_libc(benchmark::State &state) {
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    snprintf(buf, sizeof(buf), "id=%d name=%s load=%u", i++, "worker", 75u);
    benchmark::DoNotOptimize(buf);
  }
  KIVO_BENCH_CHECK(state, formatted(i - 1) == buf);
}
void BM_format_std(benchmark::State &state) {
  int i = 0;
  std::string last;
  for (auto _ : state) {
    std::string s =
        "id=" + std::to_string(i++) + " name=" + "worker" + " load=" + std::to_string(75u);
    benchmark::DoNotOptimize(s.data());
    // Swapping keeps the latest text for the check after the loop without copying its characters.
    last.swap(s);
  }
  KIVO_BENCH_CHECK(state, formatted(i - 1) == last);
}

// int: a signed 64-bit number in decimal into a caller buffer.
void BM_int_kivo(benchmark::State &state) {
  // The longest signed 64-bit value takes 20 characters with its sign, 21 bytes with the
  // terminator, so 32 is enough.
  char buf[32];
  int64_t v = -1234567890123;
  for (auto _ : state) {
    kivo_str_print_int(buf, sizeof(buf), v++, 10);
    benchmark::DoNotOptimize(buf);
  }
  // v was raised after the last print, so the buffer holds v - 1.
  KIVO_BENCH_CHECK(state, std::to_string(v - 1) == buf);
}
void BM_int_libc(benchmark::State &state) {
  char buf[32];
  long long v = -1234567890123;
  for (auto _ : state) {
    snprintf(buf, sizeof(buf), "%lld", v++);
    benchmark::DoNotOptimize(buf);
  }
  KIVO_BENCH_CHECK(state, std::to_string(v - 1) == buf);
}
void BM_int_std(benchmark::State &state) {
  long long v = -1234567890123;
  std::string last;
  for (auto _ : state) {
    std::string s = std::to_string(v++);
    benchmark::DoNotOptimize(s.data());
    last.swap(s);
  }
  KIVO_BENCH_CHECK(state, last == std::to_string(v - 1));
}

// split: the seven fields of the line, owned by the caller afterwards.
void BM_split_kivo(benchmark::State &state) {
  bool right = true;
  for (auto _ : state) {
    char **f = kivo_str_split(line(), ',');
    benchmark::DoNotOptimize(f);
    // The timed check looks only at the shape: seven entries, then a null pointer. The null test
    // on f must come first, as the others read through it.
    right = right && f != nullptr && f[kFieldCount] == nullptr && f[kFieldCount - 1] != nullptr;
    // This one call is the only release; the fields are not freed one by one.
    kivo_mem_free(f);
  }
  // One more split outside the timing compares the text of every field, which would otherwise
  // weigh on each round.
  char **f = kivo_str_split(line(), ',');
  for (int i = 0; right && i < kFieldCount; ++i) right = f && strcmp(f[i], kFields[i]) == 0;
  kivo_mem_free(f);
  KIVO_BENCH_CHECK(state, right);
}
void BM_split_libc(benchmark::State &state) {
  bool right = true;
  for (auto _ : state) {
    // strtok_r needs a writable copy and an array of its own.
    char *copy = strdup(line());
    char *fields[16];
    int n = 0;
    char *save = nullptr;
    // The bound of 16 guards the fields array; the line yields seven.
    for (char *t = strtok_r(copy, ",", &save); t != nullptr && n < 16;
         t = strtok_r(nullptr, ",", &save))
      fields[n++] = t;
    benchmark::DoNotOptimize(fields);
    // The fields point into copy, so this comparison has to come before the free.
    right = right && n == kFieldCount && strcmp(fields[kFieldCount - 1], "zone=eu") == 0;
    free(copy);
  }
  KIVO_BENCH_CHECK(state, right);
}
void BM_split_std(benchmark::State &state) {
  std::string text(line());
  bool right = true;
  for (auto _ : state) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      // Empty fields are skipped, as strtok_r does: "a,,b" would give two fields.
      if (end > start) fields.emplace_back(text, start, end - start);
      // Steps over the comma. The first field ends at 12, so the next starts at 13; the last ends
      // at 75, which makes start 76 and stops the loop.
      start = end + 1;
    }
    benchmark::DoNotOptimize(fields.data());
    right = right && fields.size() == kFieldCount && fields.back() == "zone=eu";
  }
  KIVO_BENCH_CHECK(state, right);
}

// trim: white space around a field, in place.
void BM_trim_kivo(benchmark::State &state) {
  static const char kPadded[] = "   value with spaces \t\n";
  char buf[64];
  char *t = nullptr;
  for (auto _ : state) {
    // Trimming changes the buffer, so each round restores the padded text, all 24 bytes including
    // the terminator.
    memcpy(buf, kPadded, sizeof(kPadded));
    benchmark::DoNotOptimize(t = kivo_str_trim(buf));
  }
  // t is used while buf is still in scope, since an in-place trim leaves its result there.
  KIVO_BENCH_CHECK(state, t != nullptr && strcmp(t, "value with spaces") == 0);
}
void BM_trim_std(benchmark::State &state) {
  std::string s;
  for (auto _ : state) {
    s = "   value with spaces \t\n";
    size_t b = s.find_first_not_of(" \t\n\v\f\r");
    size_t e = s.find_last_not_of(" \t\n\v\f\r");
    // Here b is 3 and e is 19, giving 17 characters. For a string of only white space b would be
    // npos, and substr would throw, hence the test.
    s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    benchmark::DoNotOptimize(s.data());
  }
  KIVO_BENCH_CHECK(state, s == "value with spaces");
}

}  // namespace

// The part of the name before the slash is the job and the part after it the contender, so rivals
// can be filtered and compared together.
BENCHMARK(BM_copy_kivo)->Name("copy/kivo");
BENCHMARK(BM_copy_libc)->Name("copy/libc");
BENCHMARK(BM_copy_std)->Name("copy/std");
BENCHMARK(BM_dup_kivo)->Name("dup/kivo");
BENCHMARK(BM_dup_libc)->Name("dup/libc");
BENCHMARK(BM_dup_std)->Name("dup/std");
BENCHMARK(BM_format_kivo)->Name("format/kivo");
BENCHMARK(BM_format_libc)->Name("format/libc");
BENCHMARK(BM_format_std)->Name("format/std");
BENCHMARK(BM_int_kivo)->Name("print_int/kivo");
BENCHMARK(BM_int_libc)->Name("print_int/libc");
BENCHMARK(BM_int_std)->Name("print_int/std");
BENCHMARK(BM_split_kivo)->Name("split/kivo");
BENCHMARK(BM_split_libc)->Name("split/libc");
BENCHMARK(BM_split_std)->Name("split/std");
BENCHMARK(BM_trim_kivo)->Name("trim/kivo");
BENCHMARK(BM_trim_std)->Name("trim/std");
