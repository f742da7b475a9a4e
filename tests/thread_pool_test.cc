// Thread pools: jobs on borrowed workers, the maximum and the wait for a free
// worker, reuse, destroy with idle and busy workers.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"
#include "linux/kivo_thread_internal.h"
#include "test_support.h"
#include "thread_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using kivo_test::kSanitized;

using kivo_test::wait_until;

// Tests the thread pool with jobs that record themselves in state shared with the test. Jobs can
// hold its jobs at a gate, which keeps workers busy as long as a test needs; Ledger counts runs
// per job number, so that a lost or repeated job shows. A test hands jobs over, polls the counters
// with wait_until and destroys the pool before the shared state leaves scope. Living workers are
// counted by kernel thread name, matched on 15 characters because Linux keeps no more. Some checks
// run as helpers in another process and report through exit code and output.
int workers_alive() { return kivo_test::tasks_named("thread_pool_thr", false); }

// A job that records who ran it and, when gated, waits to be let go.
struct Jobs {
  // Guards the fields below. The tests read the two sets without it only after finished() has seen
  // the last job counted.
  std::mutex m;
  std::condition_variable cv;
  // Open by default, so jobs pass straight through. A gated test clears it before the first
  // hand-over, when no worker can read it yet.
  bool open = true;
  int running = 0;
  int done = 0;
  std::set<std::thread::id> workers;
  std::set<std::string> names;

  // Changes the flag under the mutex, so a job between its check and its sleep cannot miss the
  // wake-up. The gate stays open for later jobs.
  void let_go() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  int finished() {
    std::lock_guard<std::mutex> g(m);
    return done;
  }
  int busy() {
    std::lock_guard<std::mutex> g(m);
    return running;
  }
};

// The lock is held throughout except inside wait_for, which gives it up; that is how several jobs
// can be counted as running at once.
void *job(void *arg1, void *) {
  auto *j = static_cast<Jobs *>(arg1);
  std::unique_lock<std::mutex> lock(j->m);
  ++j->running;
  j->workers.insert(std::this_thread::get_id());
  const char *name = kivo_thread_get_name();
  j->names.insert(name ? name : "(null)");
  // The bound lets a job leave even if a failed test never opens the gate. The result is ignored,
  // so a job that timed out counts as done too.
  j->cv.wait_for(lock, std::chrono::seconds(30), [&] { return j->open; });
  --j->running;
  ++j->done;
  return nullptr;
}

class ThreadPool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override {
    // Clears an allocation failure still armed, so that kivo_uninit() and the next test run
    // without it.
    kivo_testing_fail_alloc_nth(0);
    kivo_uninit();
  }
};

TEST_F(ThreadPool, AFullPoolRefusesAfterItsTimeOutAndTakesJobsAgainOnceOneEnds) {
  kivo_handle_t pool = kivo_thread_pool_create(2);
  ASSERT_NE(pool, nullptr);
  Jobs j;
  j.open = false;
  ASSERT_TRUE(kivo_thread_pool_start_thread_ex(pool, 1000, job, &j, nullptr));
  ASSERT_TRUE(kivo_thread_pool_start_thread_ex(pool, 1000, job, &j, nullptr));
  // Both workers must be inside a job before the refusals are tried; accepted jobs alone would not
  // show that.
  ASSERT_TRUE(wait_until([&] { return j.busy() == 2; }));
  auto t0 = Clock::now();
  EXPECT_FALSE(kivo_thread_pool_start_thread_ex(pool, 100, job, &j, nullptr));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_FALSE(kivo_thread_pool_start_thread_ex(pool, 0, job, &j, nullptr));
  j.let_go();
  ASSERT_TRUE(wait_until([&] { return j.finished() == 2; }));
  // A job counts itself done shortly before its worker is back in the pool; the long time-out
  // covers that gap.
  ASSERT_TRUE(kivo_thread_pool_start_thread_ex(pool, 5000, job, &j, nullptr));
  ASSERT_TRUE(wait_until([&] { return j.finished() == 3; }));
  // Three jobs on two threads: the third ran on a worker that had served before.
  EXPECT_EQ(j.workers.size(), 2u);
  EXPECT_EQ(j.names, std::set<std::string>{"thread_pool_thread"});
  kivo_thread_pool_destroy(pool);
}

// Thread starts refused as a thread limit would refuse them leave the pool
// its full size: once starts work again it still runs `max` jobs at once.
TEST_F(ThreadPool, RefusedThreadStartsKeepNoPlaceOfTheMaximum) {
  constexpr int kMax = 3;
  kivo_handle_t pool = kivo_thread_pool_create(kMax);
  ASSERT_NE(pool, nullptr);
  struct Restore {
    ~Restore() { kivo::thread_internal::fail_next_starts(0); }
  } restore;
  Jobs j;
  j.open = false;
  // One worker started before the refusals, busy while they happen.
  ASSERT_TRUE(kivo_thread_pool_start_thread_ex(pool, 1000, job, &j, nullptr));
  ASSERT_TRUE(wait_until([&] { return j.busy() == 1; }));
  constexpr int kRefused = 3 * kMax;
  kivo::thread_internal::fail_next_starts(kRefused);
  for (int i = 0; i < kRefused; ++i)
    EXPECT_FALSE(kivo_thread_pool_start_thread_ex(pool, 0, job, &j, nullptr)) << i;
  kivo::thread_internal::fail_next_starts(0);
  EXPECT_EQ(workers_alive(), 1);
  for (int i = 1; i < kMax; ++i)
    ASSERT_TRUE(kivo_thread_pool_start_thread_ex(pool, 1000, job, &j, nullptr)) << i;
  ASSERT_TRUE(wait_until([&] { return j.busy() == kMax; }));
  EXPECT_EQ(workers_alive(), kMax);
  // Full now: the maximum still holds.
  EXPECT_FALSE(kivo_thread_pool_start_thread_ex(pool, 0, job, &j, nullptr));
  j.let_go();
  ASSERT_TRUE(wait_until([&] { return j.finished() == kMax; }));
  EXPECT_EQ(j.workers.size(), (size_t)kMax);
  kivo_thread_pool_destroy(pool);
  EXPECT_EQ(workers_alive(), 0);
}

TEST_F(ThreadPool, SuccessiveShortJobsReuseOneWorker) {
  kivo_handle_t pool = kivo_thread_pool_create(8);
  ASSERT_NE(pool, nullptr);
  Jobs j;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(kivo_thread_pool_start_thread(pool, job, &j, nullptr));
    ASSERT_TRUE(wait_until([&] { return j.finished() == i + 1; }));
    // Nothing signals the worker's return to the pool, which follows just
    // after the job: give it ample time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each job would have found the worker back but under extreme load.
  EXPECT_LT(j.workers.size(), 5u);
  // Idle workers stay alive, so the living threads must match the distinct ones that ran a job.
  EXPECT_EQ(workers_alive(), (int)j.workers.size());
  kivo_thread_pool_destroy(pool);
  EXPECT_EQ(workers_alive(), 0);
}

TEST_F(ThreadPool, ManyDispatchersShareTheWorkersAndEveryJobRuns) {
  kivo_handle_t pool = kivo_thread_pool_create(4);
  ASSERT_NE(pool, nullptr);
  Jobs j;
  std::atomic<int> refused{0};
  std::vector<std::thread> dispatchers;
  for (int d = 0; d < 4; ++d)
    dispatchers.emplace_back([&] {
      // With the largest 32-bit time-out a dispatcher waits for a free worker instead of being
      // refused. Four dispatchers with 50 jobs each give the 200 awaited below.
      for (int i = 0; i < 50; ++i)
        if (!kivo_thread_pool_start_thread_ex(pool, 0xFFFFFFFFu, job, &j, nullptr)) ++refused;
    });
  for (auto &t : dispatchers) t.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(wait_until([&] { return j.finished() == 200; }));
  EXPECT_LE(j.workers.size(), 4u);
  // The generic close must end the workers just as kivo_thread_pool_destroy() does.
  kivo_close_handle(pool);
  EXPECT_EQ(workers_alive(), 0);
}

TEST_F(ThreadPool, DestroyWaitsForARunningJobAndEndsEveryWorker) {
  kivo_handle_t pool = kivo_thread_pool_create(3);
  ASSERT_NE(pool, nullptr);
  Jobs j;
  j.open = false;
  ASSERT_TRUE(kivo_thread_pool_start_thread(pool, job, &j, nullptr));
  ASSERT_TRUE(wait_until([&] { return j.busy() == 1; }));
  // Opens the gate only after destroy has had time to begin. A destroy that did not wait would
  // return with the job still held, and finished() would read 0.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    j.let_go();
  });
  kivo_thread_pool_destroy(pool);
  EXPECT_EQ(j.finished(), 1);
  EXPECT_EQ(workers_alive(), 0);
  opener.join();
}

TEST_F(ThreadPool, BadArgumentsAndExhaustedMemoryFail) {
  EXPECT_EQ(kivo_thread_pool_create(0), nullptr);
  Jobs j;
  EXPECT_FALSE(kivo_thread_pool_start_thread(nullptr, job, &j, nullptr));
  kivo_handle_t pool = kivo_thread_pool_create(1);
  ASSERT_NE(pool, nullptr);
  EXPECT_FALSE(kivo_thread_pool_start_thread(pool, nullptr, &j, nullptr));
  kivo_thread_pool_destroy(nullptr);
  kivo_thread_pool_destroy(pool);
  // Fails the first, second and third allocation in turn; each one alone must make the creation
  // fail.
  for (long n = 1; n <= 3; ++n) {
    kivo_testing_fail_alloc_nth(n);
    EXPECT_EQ(kivo_thread_pool_create(4), nullptr) << n;
    kivo_testing_fail_alloc_nth(0);
  }
  // A worker that cannot be made is not counted: the next poll makes one.
  pool = kivo_thread_pool_create(1);
  ASSERT_NE(pool, nullptr);
  for (long n = 1; n <= 3; ++n) {
    kivo_testing_fail_alloc_nth(n);
    EXPECT_TRUE(kivo_thread_pool_start_thread(pool, job, &j, nullptr)) << n;
    kivo_testing_fail_alloc_nth(0);
    ASSERT_TRUE(wait_until([&] { return j.finished() == n; }));
  }
  kivo_thread_pool_destroy(pool);
}

// Jobs numbered 0..n-1 that count how often each one ran, and which threads
// ran them.
struct Ledger {
  // Atomics can be neither copied nor moved, so the vector gets its final size here, with each
  // counter at zero.
  explicit Ledger(size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  std::atomic<int> total{0};
  std::mutex m;
  // Kernel thread ids, guarded by m; the counters are atomic and need no lock.
  std::set<pid_t> tids;

  // Jobs that did not run exactly once.
  int wrong() const {
    // Lost and repeated jobs both count: runs of 1, 0 and 2 give 2.
    int bad = 0;
    for (auto &r : runs) bad += r.load() != 1;
    return bad;
  }
};

// arg2 carries the job number itself as a pointer-sized integer, used as the index into runs.
void *counted_job(void *arg1, void *arg2) {
  auto *l = static_cast<Ledger *>(arg1);
  {
    // Released before the spin, so jobs overlap and the signalling thread can copy the set
    // meanwhile.
    std::lock_guard<std::mutex> g(l->m);
    l->tids.insert(static_cast<pid_t>(syscall(SYS_gettid)));
  }
  // Long enough for signals to land while the job runs.
  auto until = Clock::now() + std::chrono::microseconds(20);
  while (Clock::now() < until) {
  }
  // The job's own count goes up before the total, so whoever sees the total reached also sees the
  // runs behind it.
  l->runs[reinterpret_cast<uintptr_t>(arg2)].fetch_add(1);
  l->total.fetch_add(1);
  return nullptr;
}

// Does nothing, yet has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would interrupt no wait.
void on_usr1(int) {}

TEST_F(ThreadPool, ASignalStormLosesNoAcceptedJob) {
  // A handler without SA_RESTART: every blocking wait of a worker is cut
  // short by the signals.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const int n = kSanitized ? 4000 : 30000;
  Ledger l(n);
  kivo_handle_t pool = kivo_thread_pool_create(4);
  ASSERT_NE(pool, nullptr);
  std::atomic<bool> storm{true};
  std::atomic<long> sent{0};
  std::thread stormer([&] {
    while (storm.load()) {
      std::vector<pid_t> tids;
      {
        // Copies the ids and signals them without the lock, so that jobs are not held up by the
        // system calls.
        std::lock_guard<std::mutex> g(l.m);
        tids.assign(l.tids.begin(), l.tids.end());
      }
      for (pid_t t : tids)
        if (syscall(SYS_tgkill, getpid(), t, SIGUSR1) == 0) ++sent;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    if (kivo_thread_pool_start_thread_ex(pool, 0xFFFFFFFFu, counted_job, &l,
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(i))))
      ++accepted;
    // Now and then let the workers fall asleep, so signals meet them waiting.
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(accepted, n);
  // Uses >= so that a repeated job cannot make the wait miss its mark, and EXPECT so that the test
  // goes on to join the stormer; destroying a joinable std::thread ends the process.
  EXPECT_TRUE(wait_until([&] { return l.total.load() >= n; }, 5000)) << l.total.load();
  storm.store(false);
  stormer.join();
  kivo_thread_pool_destroy(pool);
  // Only after the stormer is joined: a later SIGUSR1 would meet the old action.
  sigaction(SIGUSR1, &old, nullptr);
  // Without a single signal sent, the test would have proved nothing.
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(l.wrong(), 0) << "of " << n << " jobs, after " << sent.load() << " signals";
}

TEST_F(ThreadPool, DestroyRightAfterTheHandOverRunsEveryAcceptedJob) {
  const int cycles = kSanitized ? 200 : 500;
  Ledger l(static_cast<size_t>(cycles) * 3);
  int accepted = 0;
  for (int c = 0; c < cycles; ++c) {
    kivo_handle_t pool = kivo_thread_pool_create(3);
    ASSERT_NE(pool, nullptr);
    for (int k = 0; k < 3; ++k) {
      // Numbers stay unique across cycles: cycle 2 with k = 1 gives job 7.
      uintptr_t id = static_cast<uintptr_t>(c) * 3 + k;
      if (kivo_thread_pool_start_thread_ex(pool, 1000, counted_job, &l,
                                           reinterpret_cast<void *>(id)))
        ++accepted;
      else
        l.runs[id].store(1);  // not accepted: nothing to check
    }
    // Closes with no wait in between, so a worker may not have begun its job yet.
    kivo_close_handle(pool);
    // Destroy has returned: every accepted job has run.
    ASSERT_EQ(l.total.load(), accepted) << "cycle " << c;
  }
  EXPECT_EQ(accepted, cycles * 3);
  EXPECT_EQ(l.wrong(), 0);
}

// One worker serves a row of jobs: each hand-over finds it back in the pool.
KIVO_TEST_HELPER(one_worker_row) {
  // Each failing step has its own exit code, which tells the parent test where the row broke.
  if (!kivo_init()) return 1;
  kivo_handle_t pool = kivo_thread_pool_create(1);
  if (pool == nullptr) return 2;
  const int n = 50;
  Ledger l(n);
  for (int i = 0; i < n; ++i)
    if (!kivo_thread_pool_start_thread_ex(pool, 2000, counted_job, &l,
                                          reinterpret_cast<void *>(static_cast<uintptr_t>(i)))) {
      fprintf(stderr, "job %d refused\n", i);
      return 3;
    }
  if (!wait_until([&] { return l.total.load() == n; }, 5000)) return 4;
  kivo_thread_pool_destroy(pool);
  if (l.wrong() != 0) return 5;
  // The pool may hold one worker at a time, so a second id would mean that the first had ended and
  // been replaced.
  if (l.tids.size() != 1) return 6;
  kivo_uninit();
  return 0;
}

TEST(ThreadPoolWorkers, AFinishedWorkerReturnsToThePoolForTheNextJob) {
  auto r = kivo_test::run_helper("one_worker_row", {}, {}, 60000);
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Processor time a worker spends between two jobs that come far apart: it
// may wait busily for a few microseconds, never for long, and not at all
// when the pool's threads fill the processors.
struct CpuLedger {
  std::mutex m;
  std::map<pid_t, std::vector<int64_t>> starts;  // per worker, its CPU ns at each job
  std::atomic<int> done{0};
};

void *note_cpu_time(void *arg1, void *) {
  auto *l = static_cast<CpuLedger *>(arg1);
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  {
    std::lock_guard<std::mutex> g(l->m);
    l->starts[(pid_t)syscall(SYS_gettid)].push_back(ts.tv_sec * 1000000000LL + ts.tv_nsec);
  }
  l->done++;
  return nullptr;
}

// Under the processors given, spaced jobs; prints the median processor time
// of a worker from one job to its next in microseconds.
KIVO_TEST_HELPER(worker_cpu_between_jobs) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int i = 0; i < argc; ++i) CPU_SET(atoi(argv[i]), &mask);
  if (sched_setaffinity(0, sizeof(mask), &mask) != 0 || !kivo_init()) return 1;
  kivo_handle_t pool = kivo_thread_pool_create(2);
  if (pool == nullptr) return 1;
  CpuLedger l;
  const int n = 60;
  for (int i = 0; i < n; ++i) {
    if (!kivo_thread_pool_start_thread_ex(pool, 2000, note_cpu_time, &l, nullptr)) return 2;
    if (!wait_until([&] { return l.done.load() == i + 1; }, 5000)) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  kivo_thread_pool_destroy(pool);
  kivo_uninit();
  std::vector<int64_t> gaps;
  for (auto &[tid, starts] : l.starts)
    for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  if (gaps.size() < n / 2) return 3;
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  printf("median %lld us\n", (long long)(gaps[gaps.size() / 2] / 1000));
  return 0;
}

TEST(ThreadPoolWorkers, AnIdleWorkerWaitsBusilyOnlyBriefly) {
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof(allowed), &allowed);
  std::vector<std::string> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(std::to_string(c));
  // One processor: no busy wait at all; two: a few microseconds at most.
  // The bound leaves room for the job, the return and the sleep's calls.
  const long bound_us = kSanitized ? 2000 : 50;
  for (size_t width : {size_t{1}, size_t{2}}) {
    if (cpus.size() < width) continue;
    std::vector<std::string> args(cpus.begin(), cpus.begin() + width);
    auto r = kivo_test::run_helper("worker_cpu_between_jobs", args, {}, 60000);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    long us = -1;
    auto at = r.output.find("median ");
    ASSERT_NE(at, std::string::npos) << r.output;
    us = atol(r.output.c_str() + at + 7);
    EXPECT_LT(us, bound_us) << width << " processors: " << r.output;
  }
}

}  // namespace

namespace {

// Runs the failing calls with every check message visible.
KIVO_TEST_HELPER(check_texts) {
  if (!kivo_init()) return 1;
  uint64_t v = 0;
  (void)kivo_thread_pool_create(0);
  (void)kivo_thread_pool_start_thread(nullptr, job, nullptr, nullptr);
  // The missing proc is only reached with a valid pool, since the handle is checked first.
  kivo_handle_t pool = kivo_thread_pool_create(1);
  (void)kivo_thread_pool_start_thread(pool, nullptr, nullptr, nullptr);
  kivo_thread_pool_destroy(pool);
  kivo_thread_stop(nullptr);
  // A real timer, so that the checks on the interval and the output pointers fail rather than the
  // one on the handle.
  kivo_handle_t t = kivo_timer_create(KIVO_TIMER_MONOTONIC, nullptr, nullptr, nullptr);
  (void)kivo_timer_start(t, 0, 0);
  (void)kivo_timer_get_remain_time(t, nullptr);
  (void)kivo_timer_get_interval(t, nullptr);
  (void)kivo_timer_get_remain_time(t, &v);
  kivo_timer_destroy(t);
  kivo_uninit();
  return 0;
}

TEST(ThreadChecks, FailedChecksLogTheirExpressionAtDebug) {
  auto r = kivo_test::run_helper("check_texts", {}, {"KIVO_LOG_LEVEL=DEBUG"});
  // Comes first, since a helper that stopped early would lack the texts for another reason.
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char *text :
       {"RVOF(max_thread_count > 0,KIVO_INVALID_HANDLE) failed", "RVON(tp,false) failed",
        "RVON(proc,false) failed", "RON(t) failed", "RVOZ(interval_ns,KIVO_ERRLN) failed",
        "RVON(remain_ns,KIVO_ERRLN) failed", "RVON(interval_ns,KIVO_ERRLN) failed"})
    EXPECT_NE(r.output.find(text), std::string::npos) << text;
}

}  // namespace
