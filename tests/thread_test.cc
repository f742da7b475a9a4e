// Managed threads: passes and pauses, stopping from outside and inside,
// one-shot threads, names, stacks, pinning, priorities, thread-local keys,
// the registry across init and uninit.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_event.h"
#include "kivo_internal.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "linux/kivo_thread_internal.h"
#include "test_support.h"
#include "thread_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using kivo_test::tasks_named;
using kivo_test::wait_until;

// Gives each TEST_F below its own kivo_init and kivo_uninit. The ThreadLifecycle tests at the end
// use plain TEST because they pair the two calls themselves.
class Thread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override {
    // A fatal assertion can leave a test while an injected allocation failure is still armed.
    // Disarming it first keeps it away from the uninit and from the next test.
    kivo_testing_fail_alloc_nth(0);
    kivo_uninit();
  }
};

// Records the start tick of each pass and sleeps `work_ms` in it.
struct Passes {
  // Guards starts, which the managed thread extends while the test thread counts.
  std::mutex m;
  std::vector<Clock::time_point> starts;
  // Set before the thread starts and not changed afterwards, so record_pass reads it without the
  // mutex.
  int work_ms = 0;
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return starts.size();
  }
};

// The tick is taken on entry, so the distance between two entries covers both the work and the
// pause after it. The sleep comes after the lock is released, otherwise count() would block for
// the length of the work.
void *record_pass(void *arg1, void *) {
  auto *p = static_cast<Passes *>(arg1);
  {
    std::lock_guard<std::mutex> g(p->m);
    p->starts.push_back(Clock::now());
  }
  if (p->work_ms) std::this_thread::sleep_for(std::chrono::milliseconds(p->work_ms));
  return nullptr;
}

TEST_F(Thread, PassesKeepTheirCycleOrFollowWithAShortPause) {
  // Work shorter than the cycle leaves the cycle as the gap: 30 ms in 100. Work longer than the
  // cycle leaves the work itself: 60 ms in 40. The row of zeros only asks that passes keep coming.
  struct Case {
    uint32_t cycle;
    int work_ms;
    int min_gap_ms;
  };
  for (Case c : {Case{100, 30, 99}, Case{40, 60, 60}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.cycle);
    Passes p;
    p.work_ms = c.work_ms;
    kivo_handle_t h = kivo_thread_start(record_pass, &p, nullptr, c.cycle, "pacer");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(kivo_thread_wait_for_start(h, 5000));
    ASSERT_TRUE(wait_until([&] { return p.count() >= 4; }));
    EXPECT_NE(kivo_thread_get_last_active_tick(h), 0u);
    kivo_thread_stop(h);
    std::lock_guard<std::mutex> g(p.m);
    for (size_t i = 1; i < p.starts.size(); ++i) {
      // The cast drops fractions, so a gap of 99.9 ms counts as 99. That is why the first case
      // asks for 99 and not 100.
      auto gap =
          std::chrono::duration_cast<std::chrono::milliseconds>(p.starts[i] - p.starts[i - 1]);
      EXPECT_GE(gap.count(), c.min_gap_ms) << "pass " << i;
    }
  }
}

TEST_F(Thread, ALoopCycleIsAPeriodNotAPauseAfterEachPass) {
  // Passes of 70 ms in a 100 ms cycle: eleven in 1050 ms. Counting the
  // pause after the work as the cycle would give seven, no pause at all
  // fifteen.
  Passes p;
  p.work_ms = 70;
  kivo_handle_t h = kivo_thread_start(record_pass, &p, nullptr, 100, "period");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(kivo_thread_wait_for_start(h, 5000));
  ASSERT_TRUE(wait_until([&] { return p.count() >= 1; }));
  Clock::time_point first;
  {
    std::lock_guard<std::mutex> g(p.m);
    // The window opens at the first recorded pass, so the time the thread needs to come up does
    // not shorten it.
    first = p.starts[0];
  }
  std::this_thread::sleep_until(first + std::chrono::milliseconds(1050));
  kivo_thread_stop(h);
  std::lock_guard<std::mutex> g(p.m);
  size_t in_second = 0;
  // Passes at 0, 100, ... 1000 ms make the eleven. A pass that begins after the window, while the
  // stop is under way, is left out. The bounds 9 and 12 leave room for late wake-ups and still
  // exclude both wrong readings of the cycle.
  for (auto t : p.starts) in_second += t - first <= std::chrono::milliseconds(1050);
  EXPECT_GE(in_second, 9u);
  EXPECT_LE(in_second, 12u);
}

TEST_F(Thread, StopFromOutsideEndsTheWaitBetweenPasses) {
  Passes p;
  uint32_t before = kivo_thread_count();
  // The cycle is ten minutes, so a stop that merely waited for the pause to run out would break
  // the 30 second bound below.
  kivo_handle_t h = kivo_thread_start(record_pass, &p, nullptr, 600000, "long_pause");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kivo_thread_count(), before + 1);
  ASSERT_TRUE(wait_until([&] { return p.count() == 1; }));
  auto t0 = Clock::now();
  kivo_thread_stop(h);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(kivo_thread_count(), before);
  // The stop must end the pause without letting one more pass run. The task is then looked up
  // without polling, because stop is expected to return only once the thread is gone.
  EXPECT_EQ(p.count(), 1u);
  EXPECT_EQ(tasks_named("long_pause"), 0);
}

struct SelfStop {
  std::atomic<kivo_handle_t> handle{nullptr};
  std::atomic<int> passes{0};
  // Starts at a value no real count here reaches, so a pass that never stored its count cannot
  // match by accident.
  std::atomic<uint32_t> count_after_stop{9999};
};

// The thread may run before the test has stored the handle that start returned, so it spins until
// the handle is there. Only the first pass calls stop; if that had no effect, the zero cycle would
// soon bring a second pass and raise passes above 1.
void *stop_myself(void *arg1, void *) {
  auto *s = static_cast<SelfStop *>(arg1);
  while (s->handle.load() == nullptr) std::this_thread::yield();
  if (s->passes.fetch_add(1) == 0) {
    kivo_thread_stop(s->handle.load());
    // Taken while the pass is still running: the thread must already have left the count when its
    // own stop returns.
    s->count_after_stop.store(kivo_thread_count());
    // Still inside the pass: the name stays readable until proc returns.
    EXPECT_STREQ(kivo_thread_get_name(), "self_stopper");
  }
  return nullptr;
}

TEST_F(Thread, StopFromInsideEndsAfterThePassAndReleasesItself) {
  SelfStop s;
  uint32_t before = kivo_thread_count();
  kivo_handle_t h = kivo_thread_start(stop_myself, &s, nullptr, 0, "self_stopper");
  ASSERT_NE(h, nullptr);
  s.handle.store(h);
  ASSERT_TRUE(wait_until([&] { return s.passes.load() >= 1; }));
  // Nobody joins a thread that stopped itself, so its end has to be polled for. It also must be
  // gone before s, a local it points to, goes out of scope.
  ASSERT_TRUE(wait_until([&] { return tasks_named("self_stopper") == 0; }));
  EXPECT_EQ(s.passes.load(), 1);
  EXPECT_EQ(s.count_after_stop.load(), before);
  EXPECT_EQ(kivo_thread_count(), before);
}

// Filled by the managed thread and read by the test. The plain fields need no lock because they
// are written before ready is stored and read only after ready was seen true.
struct Inside {
  std::atomic<bool> ready{false};
  std::string name;
  uint32_t cycle = 0;
  uint32_t cycle_after_set = 0;
  bool woke_on_stop = false;
  size_t stack = 0;
  cpu_set_t cpus;
  int policy = -1;
};

void *look_inside(void *arg1, void *) {
  auto *in = static_cast<Inside *>(arg1);
  // The thread keeps making passes until it is stopped. Later ones must not touch the fields the
  // test is reading, nor raise the cycle again: 7 would become 8, then 9.
  if (in->ready.load()) return nullptr;
  const char *name = kivo_thread_get_name();
  in->name = name ? name : "(null)";
  in->cycle = kivo_thread_get_loop_cycle();
  kivo_thread_set_loop_cycle(in->cycle + 1);
  in->cycle_after_set = kivo_thread_get_loop_cycle();
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &in->stack);
  pthread_attr_destroy(&attr);
  sched_getaffinity(0, sizeof(in->cpus), &in->cpus);
  in->ready.store(true);
  return nullptr;
}

// Runs look_inside once in a managed thread and stops it.
void inspect(Inside *in, uint32_t stack_size, const char *name, uint32_t cycle = 5) {
  kivo_handle_t h = kivo_thread_start_ex(look_inside, in, nullptr, cycle, stack_size, name);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_until([&] { return in->ready.load(); }));
  // The thread holds a pointer to the caller's Inside, usually a local, so it has to end before
  // this returns.
  kivo_thread_stop(h);
}

TEST_F(Thread, ProcSeesItsNameAndCycleAndTheKernelSeesTheName) {
  Inside in;
  // Fifty characters exceed both limits. The library keeps the first 40, while the kernel keeps 15
  // plus the terminating zero, here "abcdefghijnnnnn".
  std::string long_name(50, 'n');
  long_name.replace(0, 10, "abcdefghij");
  kivo_handle_t h = kivo_thread_start_ex(look_inside, &in, nullptr, 7, 0, long_name.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_until([&] { return in.ready.load(); }));
  EXPECT_EQ(in.name, long_name.substr(0, 40));
  EXPECT_EQ(in.cycle, 7u);
  EXPECT_EQ(in.cycle_after_set, 8u);
  EXPECT_EQ(kivo_thread_get_thread_loop_cycle(h), 8u);
  kivo_thread_set_thread_loop_cycle(h, 9);
  EXPECT_EQ(kivo_thread_get_thread_loop_cycle(h), 9u);
  EXPECT_EQ(tasks_named(long_name.substr(0, 15)), 1);
  kivo_thread_stop(h);
  EXPECT_EQ(tasks_named(long_name.substr(0, 15)), 0);
}

TEST_F(Thread, MainThreadWaitsOnTheProcessExitEvent) {
  kivo_handle_t exit_event = kivo_event_create(true, false);
  ASSERT_NE(exit_event, nullptr);
  kivo_handle_t process_event = kivo::internal::process_exit_event();  // the process module's
  // The test's own event stands in for the real one, so setting it does not announce an exit to
  // the rest of the process. The old event goes back before this one is destroyed, which keeps the
  // library from holding a dead handle.
  kivo::internal::set_process_exit_event(exit_event);
  EXPECT_FALSE(kivo_thread_wait_for_stop(0));
  std::thread([exit_event] { kivo_event_set(exit_event); }).join();
  EXPECT_TRUE(kivo_thread_wait_for_stop(0));
  // A second success shows that the event stays set after a wait has seen it.
  EXPECT_TRUE(kivo_thread_wait_for_stop(1000));
  kivo::internal::set_process_exit_event(process_event);
  kivo_event_destroy(exit_event);
}

TEST_F(Thread, OutsideAManagedThreadThereIsNoCycleNameOrStop) {
  // The main thread waits on the process exit event, which is not set.
  EXPECT_FALSE(kivo_thread_wait_for_stop(0));
  EXPECT_EQ(kivo_thread_get_name(), nullptr);
  std::thread([] {
    EXPECT_EQ(kivo_thread_get_loop_cycle(), 0u);
    EXPECT_EQ(kivo_thread_get_name(), nullptr);
    EXPECT_FALSE(kivo_thread_wait_for_stop(0));
    // With no managed thread behind the caller there is nothing to store the cycle in, so the next
    // read still gives 0.
    kivo_thread_set_loop_cycle(5);
    EXPECT_EQ(kivo_thread_get_loop_cycle(), 0u);
  }).join();
}

// Starts one thread per stack size given and prints what the library logs.
KIVO_TEST_HELPER(stack_sizes) {
  if (!kivo_init()) return 1;
  for (int i = 0; i < argc; ++i) {
    Inside in;
    inspect(&in, (uint32_t)atol(argv[i]), "stack");
    // stack starts at 0, so a thread that never reported its size ends here too.
    if (in.stack < kivo::thread_internal::kMinStackSize) return 2;
  }
  kivo_uninit();
  return 0;
}

TEST_F(Thread, StackSizeIsRaisedToTheMinimumAndDefaultsTo2MiB) {
  // 1000 lies below the minimum and is raised, 0 selects the default of 2097152 bytes, and 1048576
  // is taken as given. A separate process lets the debug log be read as its output.
  auto r = kivo_test::run_helper("stack_sizes", {"1000", "0", "1048576"}, {"KIVO_LOG_LEVEL=DEBUG"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string minimum =
      "stacksize = [" + std::to_string(kivo::thread_internal::kMinStackSize) + "]";
  for (const std::string logged :
       {minimum, std::string("stacksize = [2097152]"), std::string("stacksize = [1048576]")})
    EXPECT_NE(r.output.find("thread_name = [stack], " + logged), std::string::npos) << r.output;
}

TEST_F(Thread, SuccessiveThreadsArePinnedToSuccessiveProcessorsOfTheMask) {
  // The processors counted are the ones this process may use, not the
  // machine's: a thread never goes where the process was not let.
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof(allowed), &allowed);
  std::vector<int> mask;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) mask.push_back(c);
  int n = kivo::thread_internal::cpu_count();
  ASSERT_EQ(n, (int)mask.size());
  if (n < 2) {
    Inside in;
    inspect(&in, 0, "pin");
    EXPECT_TRUE(CPU_EQUAL(&in.cpus, &allowed)) << "a single processor pins nothing";
    return;
  }
  std::vector<size_t> places;
  // One thread more than there are processors makes the sequence wrap. With four it could be 2, 3,
  // 0, 1, 2. Where it begins depends on threads started earlier, so only the step between
  // neighbours is checked.
  for (int i = 0; i < n + 1; ++i) {
    Inside in;
    inspect(&in, 0, "pin");
    ASSERT_EQ(CPU_COUNT(&in.cpus), 1) << "thread " << i;
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &in.cpus)) cpu = c;
    ASSERT_TRUE(CPU_ISSET(cpu, &allowed)) << "thread " << i << " on " << cpu;
    // Stores the position within the mask, not the processor number, because the mask may have
    // holes. In a mask of 0, 2 and 5, processor 5 is place 2 and the next thread belongs at place
    // 0.
    places.push_back(std::find(mask.begin(), mask.end(), cpu) - mask.begin());
  }
  for (size_t i = 1; i < places.size(); ++i)
    EXPECT_EQ(places[i], (places[i - 1] + 1) % (size_t)n) << "thread " << i;
}

void *report_policy(void *arg1, void *) {
  auto *in = static_cast<Inside *>(arg1);
  if (in->ready.load()) return nullptr;
  sched_param param;
  pthread_getschedparam(pthread_self(), &in->policy, &param);
  in->ready.store(true);
  return nullptr;
}

TEST_F(Thread, PriorityChangesThePolicyAndBadValuesChangeNothing) {
  // Idle and time-sharing need no privilege.
  struct Case {
    int32_t priority;
    int policy;
  };
  for (Case c : {Case{4, SCHED_IDLE}, Case{2, SCHED_OTHER}, Case{99, SCHED_OTHER}}) {
    Inside in;
    // Holds the proc back until the priority has been set, otherwise it could report the policy
    // from before the change.
    std::atomic<bool> go{false};
    kivo_handle_t h = kivo_thread_start(
        [](void *a1, void *a2) -> void * {
          while (!static_cast<std::atomic<bool> *>(a2)->load()) std::this_thread::yield();
          return report_policy(a1, nullptr);
        },
        &in, &go, 5, "prio");
    ASSERT_NE(h, nullptr);
    kivo_thread_set_priority(h, c.priority);
    go.store(true);
    ASSERT_TRUE(wait_until([&] { return in.ready.load(); }));
    EXPECT_EQ(in.policy, c.policy) << c.priority;
    kivo_thread_stop(h);
  }
  // The calling thread, through a null handle.
  std::thread([] {
    // Done in a throwaway thread because the policy stays with the thread that called, and the
    // test's main thread should keep its own.
    kivo_thread_set_priority(nullptr, 4);
    int policy;
    sched_param param;
    pthread_getschedparam(pthread_self(), &policy, &param);
    EXPECT_EQ(policy, SCHED_IDLE);
    if (geteuid() != 0) {
      kivo_test::CaptureStdout out;
      kivo_thread_set_priority(nullptr, 0);
      std::string text = out.finish();
      EXPECT_NE(text.find("!!!!!!!!!!!! pthread_setschedparam failed !!!!!!!!!!!!"),
                std::string::npos);
    }
  }).join();
}

void *wait_for_my_stop(void *arg1, void *) {
  auto *woke = static_cast<std::atomic<int> *>(arg1);
  woke->store(1);
  // 2 is stored only when the wait reports a stop. A wait that ran into its ten minute limit would
  // leave 1.
  if (kivo_thread_wait_for_stop(600000)) woke->store(2);
  return nullptr;
}

TEST_F(Thread, ProcWaitingForItsStopWakesWhenStopped) {
  std::atomic<int> woke{0};
  kivo_handle_t h = kivo_thread_start(wait_for_my_stop, &woke, nullptr, 0, "stop_waiter");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_until([&] { return woke.load() == 1; }));
  kivo_thread_stop(h);
  EXPECT_EQ(woke.load(), 2);
}

struct OneShot {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::string comm;
};

void *oneshot_body(void *arg) {
  auto *o = static_cast<OneShot *>(arg);
  char comm[16] = {0};
  pthread_getname_np(pthread_self(), comm, sizeof(comm));
  o->comm = comm;
  // Comes after comm is written: the test reads comm only once it has seen this count.
  o->runs.fetch_add(1);
  while (!o->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

TEST_F(Thread, OneShotRunsOnceAndAStopAfterItsEndIsRefused) {
  OneShot o;
  uint32_t before = kivo_thread_count();
  uint64_t id = kivo_thread_start_oneshot_thread(oneshot_body, &o);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(wait_until([&] { return o.runs.load() == 1; }));
  EXPECT_EQ(kivo_thread_count(), before + 1);
  o.release.store(true);
  // The body's return and the release of its record are separate steps, so the test waits for the
  // record to go before it expects the id to be refused.
  ASSERT_TRUE(wait_until([&] { return kivo::thread_internal::oneshot_count() == 0; }));
  EXPECT_EQ(o.runs.load(), 1);
  EXPECT_EQ(o.comm, "oneshot_proc");
  EXPECT_EQ(kivo_thread_count(), before);
  EXPECT_FALSE(kivo_thread_stop_oneshot_thread(id));
  EXPECT_FALSE(kivo_thread_stop_oneshot_thread(0));
  EXPECT_EQ(kivo_thread_start_oneshot_thread(nullptr, nullptr), 0u);
}

void *block_in_read(void *arg) {
  int fd = *static_cast<int *>(arg);
  char c;
  (void)!read(fd, &c, 1);  // a cancellation point that never returns
  return nullptr;
}

TEST_F(Thread, StoppingARunningOneShotCancelsItAndReleasesIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  uint32_t before = kivo_thread_count();
  uint64_t id = kivo_thread_start_oneshot_thread(block_in_read, &fds[0]);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(kivo_thread_stop_oneshot_thread(id));
  ASSERT_TRUE(wait_until([&] { return kivo::thread_internal::oneshot_count() == 0; }));
  EXPECT_EQ(kivo_thread_count(), before);
  EXPECT_FALSE(kivo_thread_stop_oneshot_thread(id));
  // The pipe is never written to, so only cancellation ends the read. Both ends stay open until
  // the one-shot has been released.
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Thread, FailedJoinCancelsAndTheObjectIsReleasedOnce) {
  for (int round = 0; round < 20; ++round) {
    Passes p;
    kivo_handle_t h = kivo_thread_start(record_pass, &p, nullptr, 1000, "join_fails");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_until([&] { return p.count() >= 1; }));
    // Armed after the thread is running and directly before the stop, so that the stop's join is
    // the one to fail.
    kivo::thread_internal::fail_next_join(EINVAL);
    kivo_thread_stop(h);
    // The thread ends by itself and releases its object; a second release
    // or a leak shows under the sanitizers.
    ASSERT_TRUE(wait_until([&] { return tasks_named("join_fails") == 0; }));
  }
}

TEST_F(Thread, CloseHandleStopsAThread) {
  Passes p;
  kivo_handle_t h = kivo_thread_start(record_pass, &p, nullptr, 1, "closed");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_until([&] { return p.count() >= 2; }));
  kivo_close_handle(h);
  EXPECT_EQ(tasks_named("closed"), 0);
}

TEST_F(Thread, NullHandlesAndBadArgumentsFailCleanly) {
  kivo_thread_stop(nullptr);
  EXPECT_FALSE(kivo_thread_wait_for_start(nullptr, 0));
  EXPECT_EQ(kivo_thread_get_thread_loop_cycle(nullptr), 0u);
  kivo_thread_set_thread_loop_cycle(nullptr, 5);
  EXPECT_EQ(kivo_thread_get_id(nullptr), -1);
  EXPECT_EQ(kivo_thread_get_last_active_tick(nullptr), 0u);
  EXPECT_EQ(kivo_thread_start(nullptr, nullptr, nullptr, 0, "x"), nullptr);
  EXPECT_EQ(kivo_thread_start(record_pass, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(kivo_thread_local_storage_create(nullptr), EINVAL);
}

TEST_F(Thread, StartFailsCleanlyWhenMemoryRunsOut) {
  uint32_t before = kivo_thread_count();
  // Fails the first, second and third allocation in turn. A start that made only two would succeed
  // at n = 3 and fail the test.
  for (long n = 1; n <= 3; ++n) {
    Passes p;
    kivo_testing_fail_alloc_nth(n);
    EXPECT_EQ(kivo_thread_start(record_pass, &p, nullptr, 0, "no_memory"), nullptr) << n;
    kivo_testing_fail_alloc_nth(0);
  }
  EXPECT_EQ(kivo_thread_count(), before);
}

TEST_F(Thread, IdsAreTheLowBitsOfThePlatformId) {
  std::atomic<int32_t> inside{0};
  kivo_handle_t h = kivo_thread_start(
      [](void *a1, void *) -> void * {
        static_cast<std::atomic<int32_t> *>(a1)->store(kivo_thread_get_self_id());
        return nullptr;
      },
      &inside, nullptr, 5, "ids");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(wait_until([&] { return inside.load() != 0; }));
  EXPECT_EQ(kivo_thread_get_id(h), inside.load());
  // The casts keep the low 32 bits: 0x7f1234567000 becomes 0x34567000.
  EXPECT_EQ(kivo_thread_get_self_id(), (int32_t)(uint32_t)(uint64_t)pthread_self());
  kivo_thread_stop(h);
}

TEST_F(Thread, LocalStorageKeepsOneValuePerThread) {
  uint32_t key = 0;
  ASSERT_EQ(kivo_thread_local_storage_create(&key), 0);
  int mine = 1, theirs = 2;
  EXPECT_EQ(kivo_thread_local_storage_set_value(key, &mine), 0);
  std::thread([&] {
    EXPECT_EQ(kivo_thread_local_storage_get_value(key), nullptr);
    EXPECT_EQ(kivo_thread_local_storage_set_value(key, &theirs), 0);
    EXPECT_EQ(kivo_thread_local_storage_get_value(key), &theirs);
  }).join();
  // The other thread's value under the same key must not have replaced this one.
  EXPECT_EQ(kivo_thread_local_storage_get_value(key), &mine);
  pthread_key_delete((pthread_key_t)key);
}

TEST(ThreadLifecycle, CountIsZeroWithoutInitAndASecondInitWorks) {
  EXPECT_EQ(kivo_thread_count(), 0u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(kivo_init());
    Passes p;
    kivo_handle_t h = kivo_thread_start(record_pass, &p, nullptr, 1, "rounds");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kivo_thread_count(), 1u);
    kivo_thread_stop(h);
    EXPECT_EQ(kivo_thread_count(), 0u);
    kivo_uninit();
    EXPECT_EQ(kivo_thread_count(), 0u);
  }
}

TEST(ThreadLifecycle, AThreadOutlivingUninitCanStillBeStopped) {
  ASSERT_TRUE(kivo_init());
  Passes p;
  kivo_handle_t h = kivo_thread_start(record_pass, &p, nullptr, 1, "outlives");
  ASSERT_NE(h, nullptr);
  // Uninit drops the thread from the count but does not end it, and the handle stays usable.
  kivo_uninit();
  EXPECT_EQ(kivo_thread_count(), 0u);
  ASSERT_TRUE(kivo_init());
  EXPECT_EQ(kivo_thread_count(), 0u);
  kivo_thread_stop(h);
  // The thread was never counted after the second init, so stopping it must not subtract. The
  // count is unsigned, and going below zero would show as 4294967295.
  EXPECT_EQ(kivo_thread_count(), 0u);
  kivo_uninit();
}

}  // namespace
