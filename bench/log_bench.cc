// Foreground log lines written to a file: kivo_log against spdlog with the
// same layout ("HH:MM:SS.mmm name.level [file:line:func] message").
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo.h"

#ifdef KIVO_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// Times writing log lines to a file in /tmp, and the cost of a message below the threshold, for
// kivo_log and spdlog. The kivo run points stdout at the file and restores it, while spdlog opens
// the file through its own sink. Both write the same numbered messages, which lines_written reads
// back after the loop before the file is removed.
std::string bench_file(const char *who) {
  return std::string("/tmp/kivo_log_bench_") + who + "_" + std::to_string(getpid());
}

// The file holds one whole line per message, the last one for message n - 1.
bool lines_written(const std::string &path, int64_t n) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  int64_t lines = 0;
  char line[512];
  std::string last;
  while (fgets(line, sizeof line, f) != nullptr) {
    last = line;
    // fgets splits a line longer than 511 characters, so only a piece that ends in a newline
    // counts.
    if (!last.empty() && last.back() == '\n') ++lines;
  }
  fclose(f);
  // For n = 3 the last message must be "request 2 served in 6 us".
  std::string want =
      "request " + std::to_string(n - 1) + " served in " + std::to_string((n - 1) * 3) + " us\n";
  // Only the end of the line is compared, since the time in front varies. The size test comes
  // first to keep the subtraction from wrapping.
  return lines == n && last.size() >= want.size() &&
         last.compare(last.size() - want.size(), want.size(), want) == 0 &&
         last.find("[bench.cc:42:BM_line]") != std::string::npos;
}

void BM_kivo_line(benchmark::State &state) {
  std::string path = bench_file("kivo");
  // Text already buffered for the real stdout has to leave before the switch, or it would land in
  // the file and upset the line count.
  fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  // Descriptor 1 now keeps the file open, so this one is no longer needed.
  close(fd);
  int i = 0;
  for (auto _ : state) {
    // The location is given as fixed values because lines_written looks for exactly this tag.
    kivo_log(_kivo_default_logger_, KIVO_LOG_LEVEL_INFO, "bench.cc", 42, "BM_line",
             "request %d served in %d us", i, i * 3);
    ++i;
  }
  // Must come before stdout is restored, so that lines still buffered reach the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  KIVO_BENCH_CHECK(state, lines_written(path, i));
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_kivo_filtered(benchmark::State &state) {
  int i = 0;
  for (auto _ : state) {
    KIVO_DEBUG("request %d", i);
    // Keeps the counter live, so the loop is not removed even though the message is dropped.
    benchmark::DoNotOptimize(++i);
  }
  // Filtered only while the threshold is below DEBUG.
  KIVO_BENCH_CHECK(state, kivo_log_level < KIVO_LOG_LEVEL_DEBUG);
}

#ifdef KIVO_HAVE_SPDLOG
void spdlog_lines(benchmark::State &state, bool flush_each) {
  std::string path = bench_file(flush_each ? "spdlog" : "spdlog_buf");
  // The two variants use different logger names because spdlog's registry refuses duplicates. The
  // final true truncates the file, so lines of an earlier run are not counted.
  auto logger = spdlog::basic_logger_mt(flush_each ? "bench" : "bench_buf", path, true);
  logger->set_pattern("%H:%M:%S.%e %n.%l [%s:%#:%!] %v");
  // trace is the lowest level, so each line triggers a flush.
  if (flush_each) logger->flush_on(spdlog::level::trace);
  int i = 0;
  for (auto _ : state) {
    logger->log(spdlog::source_loc{"bench.cc", 42, "BM_line"}, spdlog::level::info,
                "request {} served in {} us", i, i * 3);
    ++i;
  }
  // The buffered variant may still hold lines in memory, and the check reads the file itself.
  logger->flush();
  // The benchmark library may call this function several times to settle the iteration count, and
  // the name has to be free again for each.
  spdlog::drop(logger->name());
  KIVO_BENCH_CHECK(state, lines_written(path, i));
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
// kivo writes each line with one output call; the matching peer flushes each line.
void BM_spdlog_line(benchmark::State &state) { spdlog_lines(state, true); }
void BM_spdlog_buffered_line(benchmark::State &state) { spdlog_lines(state, false); }

void BM_spdlog_filtered(benchmark::State &state) {
  auto logger = spdlog::basic_logger_mt("filtered", "/dev/null");
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) {
    // Rejected by the level test before the text is formatted.
    logger->debug("request {}", i);
    benchmark::DoNotOptimize(++i);
  }
  KIVO_BENCH_CHECK(state, !logger->should_log(spdlog::level::debug));
  spdlog::drop("filtered");
}
#endif

}  // namespace

BENCHMARK(BM_kivo_line)->Name("log_line_to_file/kivo");
BENCHMARK(BM_kivo_filtered)->Name("log_filtered/kivo");
#ifdef KIVO_HAVE_SPDLOG
BENCHMARK(BM_spdlog_line)->Name("log_line_to_file/spdlog_flush_each");
BENCHMARK(BM_spdlog_buffered_line)->Name("log_line_to_file/spdlog_buffered");
BENCHMARK(BM_spdlog_filtered)->Name("log_filtered/spdlog");
#endif
