// kivo threads: runs jobs on a thread pool and a callback timer and a waited
// timer, and prints what ran.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "kivo.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"
#include "kivo_systick.h"

namespace {

// Exercises the library's thread pool first and its timers second, stopping at the first part that
// fails. Options are checked before the library starts, and once started it is shut down on both
// success and failure. Pool jobs and the timer callback report through structures owned by the
// function that started them: each stores its text, then raises an atomic count that the starting
// thread polls. Only after the count is reached does that thread print the collected text.
constexpr uint32_t kMaxJobs = 100000;
constexpr uint32_t kWaitLimitMs = 60000;

struct Options {
  uint32_t jobs = 8;
  uint32_t workers = 4;
  uint32_t interval_ms = 100;
  uint32_t ticks = 3;
};

// Each job writes only the ran_on element at its own index, so the vector needs no lock as long as
// it is sized before the first job starts.
struct JobRun {
  std::atomic<uint32_t> done{0};
  std::vector<std::string> ran_on;
};

struct Job {
  JobRun *run;
  uint32_t index;
};

struct Ticks {
  std::mutex m;
  std::vector<std::string> lines;
  std::atomic<uint32_t> count{0};
};

// parse_u32 accepts 0, so the extra test makes every count option start at 1.
bool parse_count(const char *s, uint32_t *out) { return kivo_tool::parse_u32(s, out) && *out != 0; }

void *run_job(void *arg1, void *) {
  auto *job = static_cast<Job *>(arg1);
  const char *name = kivo_thread_get_name();
  job->run->ran_on[job->index] = name ? name : "?";
  job->run->done.fetch_add(1);
  return nullptr;
}

int32_t on_tick(kivo_handle_t, uint64_t expirations, int64_t, uint32_t, void *arg1, void *) {
  auto *ticks = static_cast<Ticks *>(arg1);
  const char *name = kivo_thread_get_name();
  char line[160];
  // The lock spans both the size read and the push, so line numbers run 1, 2, 3 without repeats:
  // with two lines stored, the next is tick 3.
  std::lock_guard<std::mutex> g(ticks->m);
  snprintf(line, sizeof(line), "tick %zu: %llu expirations on %s", ticks->lines.size() + 1,
           (unsigned long long)expirations, name ? name : "?");
  ticks->lines.push_back(line);
  ticks->count.fetch_add(1);
  return 0;
}

// Polls `counter` until it reaches `target`; false after the wait limit.
bool wait_count(const std::atomic<uint32_t> &counter, uint32_t target) {
  // Adds up nominal sleep rather than measured time: 5 ms a turn, so the limit trips at 60005,
  // after 12001 sleeps. A target of 0 returns true at once.
  for (uint32_t waited = 0; counter.load() < target; waited += 5) {
    if (waited > kWaitLimitMs) return false;
    kivo_systick_sleep(5);
  }
  return true;
}

int run_pool(const Options &o) {
  kivo_handle_t pool = kivo_thread_pool_create(o.workers);
  if (pool == nullptr) return kivo_tool::failure("threads", "cannot create the thread pool");
  fprintf(kivo_tool::out(), "pool: %u jobs on at most %u workers\n", o.jobs, o.workers);
  JobRun run;
  run.ran_on.resize(o.jobs);
  // Sized in full up front because the jobs are handed out as pointers into it; growing it later
  // would move them.
  std::vector<Job> jobs(o.jobs);
  uint32_t handed = 0;
  for (uint32_t i = 0; i < o.jobs; ++i) {
    jobs[i] = Job{&run, i};
    if (!kivo_thread_pool_start_thread_ex(pool, kWaitLimitMs, run_job, &jobs[i], nullptr)) break;
    ++handed;
  }
  // Waits for the jobs handed over, not for all requested ones: if the start fails at the sixth of
  // 8, only 5 can ever finish.
  bool all_done = wait_count(run.done, handed);
  kivo_thread_pool_destroy(pool);
  if (handed < o.jobs || !all_done) return kivo_tool::failure("threads", "a job did not run");
  for (uint32_t i = 0; i < o.jobs; ++i)
    fprintf(kivo_tool::out(), "job %u ran on %s\n", i + 1, run.ran_on[i].c_str());
  fprintf(kivo_tool::out(), "pool: %u of %u jobs done\n", run.done.load(), o.jobs);
  return 0;
}

int run_timers(const Options &o) {
  // 100 ms becomes 100000000 ns; 64 bits are needed, since 5000 ms would already exceed 32.
  uint64_t interval_ns = (uint64_t)o.interval_ms * 1000000ull;
  Ticks ticks;
  kivo_handle_t called = kivo_timer_create(KIVO_TIMER_MONOTONIC, on_tick, &ticks, nullptr);
  kivo_handle_t waited = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  int rc = 0;
  // The body runs once; each break leads to the closing calls below, so failures and success share
  // one way out.
  do {
    if (called == nullptr || waited == nullptr) {
      rc = kivo_tool::failure("threads", "cannot create the timers");
      break;
    }
    fprintf(kivo_tool::out(), "timer: every %u ms\n", o.interval_ms);
    if (kivo_timer_start(called, interval_ns, 0) != 0) {
      rc = kivo_tool::failure("threads", "cannot start the callback timer");
      break;
    }
    bool ticked = wait_count(ticks.count, o.ticks);
    kivo_timer_stop(called);
    if (!ticked) {
      rc = kivo_tool::failure("threads", "the callback timer did not fire");
      break;
    }
    // More ticks than asked for may have arrived before the stop, so only the first o.ticks lines
    // are printed.
    for (uint32_t i = 0; i < o.ticks; ++i)
      fprintf(kivo_tool::out(), "%s\n", ticks.lines[i].c_str());
    if (kivo_timer_start(waited, interval_ns, 0) != 0) {
      rc = kivo_tool::failure("threads", "cannot start the waited timer");
      break;
    }
    for (uint32_t i = 0; i < o.ticks && rc == 0; ++i) {
      int32_t n = kivo_timer_wait(waited, KIVO_TIMER_WAIT_INFINITE);
      if (n < 1)
        rc = kivo_tool::failure("threads", "waiting on the timer failed");
      else
        fprintf(kivo_tool::out(), "wait %u: %d expirations\n", i + 1, (int)n);
    }
  } while (0);
  kivo_close_handle(called);
  kivo_close_handle(waited);
  return rc;
}

int run(int argc, char **argv) {
  Options o;
  kivo_tool::ArgReader args("threads", argc, argv);
  while (args.next()) {
    uint32_t *target = nullptr;
    if (args.is("--jobs"))
      target = &o.jobs;
    else if (args.is("--workers"))
      target = &o.workers;
    else if (args.is("--interval"))
      target = &o.interval_ms;
    else if (args.is("--ticks"))
      target = &o.ticks;
    else
      return args.error();
    const char *v = args.value();
    if (v == nullptr) return args.error();
    if (!parse_count(v, target)) return args.bad_value("needs a positive number");
  }
  if (!args.operands().empty()) return kivo_tool::usage_error("threads", "takes no operands");
  if (o.jobs > kMaxJobs) return kivo_tool::usage_error("threads", "at most 100000 jobs");
  if (!kivo_init()) return kivo_tool::failure("threads", "library start-up failed");
  int rc = run_pool(o);
  if (rc == 0) rc = run_timers(o);
  if (rc == 0) fprintf(kivo_tool::out(), "threads still registered: %u\n", kivo_thread_count());
  kivo_uninit();
  return rc;
}

}  // namespace

KIVO_TOOL_COMMAND("threads", "[--jobs N] [--workers N] [--interval MS] [--ticks N]",
                  "run jobs on a thread pool and timers, and print what ran", run);
