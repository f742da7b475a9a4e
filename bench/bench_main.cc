// Benchmark main: runs every benchmark, then pairs "case/kivo" with each
// "case/<peer>" of the same run and prints kivo's time as a ratio of the peer's.
// A case that found its result wrong (bench_check.h) fails the whole run.
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Runs arrive in batches, so results are only gathered here and the ratios wait for Finalize. A
  // failed run is noted first, then left out of the times, as are aggregate rows.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &r : runs) {
      if (r.error_occurred) failed_.push_back(r.benchmark_name() + ": " + r.error_message);
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      std::string name = r.benchmark_name();
      auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      // Cuts the second part out of the name. "tcp/kivo/64/real_time" gives key "tcp/64/real_time"
      // and who "kivo", so only runs with equal arguments are paired. With no third part, as in
      // "ringbuf_4k/kivo", the key is just "ringbuf_4k".
      std::string key =
          name.substr(0, slash) + name.substr(name.find('/', slash + 1) == std::string::npos
                                                  ? name.size()
                                                  : name.find('/', slash + 1));
      std::string who = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      // A run with no CPU time is stored as 0, which Finalize skips for a peer. Times are in the
      // run's own unit, so paired cases must share one.
      times_[key][who] = r.GetAdjustedCPUTime() > 0 ? r.GetAdjustedRealTime() : 0;
      order_.push_back(key);
    }
  }

  const std::vector<std::string> &failed() const { return failed_; }

  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\nratios (kivo time / peer time, lower is better for kivo):\n");
    std::map<std::string, bool> done;
    for (auto &key : order_) {
      // order_ holds a key once per run. This prints each key once, in the order first seen rather
      // than the map's sorted order.
      if (done[key]) continue;
      done[key] = true;
      auto &m = times_[key];
      auto k = m.find("kivo");
      if (k == m.end()) continue;
      for (auto &[who, t] : m) {
        if (who == "kivo" || t <= 0) continue;
        printf("  %-40s kivo/%-14s %6.2f\n", key.c_str(), who.c_str(), k->second / t);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
  std::vector<std::string> order_;
  std::vector<std::string> failed_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed().empty()) return 0;
  fprintf(stderr, "\nFAILED: %zu case(s) computed a wrong result:\n", reporter.failed().size());
  for (const auto &f : reporter.failed()) fprintf(stderr, "  %s\n", f.c_str());
  return 1;
}
