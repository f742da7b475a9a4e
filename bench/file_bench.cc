// Whole-file reading: kivo_file_read_to_buffer against the least a reader
// can do (fstat, one buffer, one read()), at growing sizes so that the cost
// can be seen to grow linearly.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "kivo_file.h"
#include "kivo_mem.h"

namespace {

// One file per size, kept for the whole run (the page cache holds it).
const std::string &file_of(size_t size) {
  // The three statics form a small table: the first used slots match a size to its path. A
  // repeated size is found by a linear search, so its file is written once, and there is room for
  // 64 sizes.
  static std::string paths[64];
  static int used = 0;
  static size_t sizes[64];
  for (int i = 0; i < used; ++i) {
    if (sizes[i] == size) return paths[i];
  }
  const char *base = getenv("TMPDIR");
  // The process id and the size make the name unique, so runs at the same time do not overwrite
  // each other's files. An unset or empty TMPDIR falls back to /tmp.
  std::string path = std::string(base && *base ? base : "/tmp") + "/kivo_file_bench_" +
                     std::to_string(getpid()) + "_" + std::to_string(size);
  std::string data(size, 'k');
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The whole content has to go out in one write; a shorter file would spoil the measurement, so
  // the program aborts.
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
  close(fd);
  sizes[used] = size;
  paths[used] = path;
  return paths[used++];
}

struct Cleanup {
  ~Cleanup() {
    for (size_t size : {size_t{1} << 20, size_t{1} << 24, size_t{1} << 26}) {
      unlink(file_of(size).c_str());
    }
  }
} cleanup;

void BM_read_to_buffer_kivo(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  const std::string &path = file_of(size);
  for (auto _ : state) {
    size_t got = 0;
    void *buf = kivo_file_read_to_buffer(path.c_str(), &got);
    if (buf == nullptr || got != size) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
    kivo_mem_free(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Supplies the N for the linear fit requested by Complexity at registration.
  state.SetComplexityN(state.range(0));
}

void BM_read_to_buffer_read(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  const std::string &path = file_of(size);
  for (auto _ : state) {
    // Opening and closing are inside the loop because the kivo call also starts from a path.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) state.SkipWithError("open failed");
    // One byte more than the file, for the terminator.
    auto *buf = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
    ssize_t got = read(fd, buf, static_cast<size_t>(st.st_size));
    if (got != static_cast<ssize_t>(size)) state.SkipWithError("read failed");
    buf[got] = '\0';
    benchmark::DoNotOptimize(buf);
    free(buf);
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// The sizes are 1, 16 and 64 MiB. With linear cost, time grows by the same factors of 16 and 4.
// The fitted rows are not iteration runs, so the ratio report skips them.
BENCHMARK(BM_read_to_buffer_kivo)
    ->Name("read_to_buffer/kivo")
    ->Arg(1 << 20)
    ->Arg(1 << 24)
    ->Arg(1 << 26)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_read_to_buffer_read)
    ->Name("read_to_buffer/read")
    ->Arg(1 << 20)
    ->Arg(1 << 24)
    ->Arg(1 << 26)
    ->Unit(benchmark::kMillisecond);
