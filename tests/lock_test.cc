// Critical sections, mutexes and read-write locks with real threads.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_critical_section.h"
#include "kivo_mutex.h"
#include "kivo_rwlock.h"
#include "kivo_sync_internal.h"
#include "kivo_testing.h"
#include "sync_test_util.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using Locks = kivo_test::DebugLogTest;
using kivo_test::contains;

// Runs `fn` on a thread and waits for its answer (bounded).
template <typename Fn>
auto on_other_thread(Fn fn) {
  // The async policy forces a new thread. With the default policy the function might run on the
  // calling thread inside get(), and a recursive lock would then let the caller in.
  auto f = std::async(std::launch::async, fn);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return f.get();
}

// Many threads increment a plain counter under `lock`/`unlock`: a lock that
// does not exclude loses increments (and TSan reports the race).
template <typename Lock, typename Unlock>
void expect_exclusion(Lock lock, Unlock unlock) {
  constexpr int kThreads = 4, kRounds = 20000;
  // Deliberately not atomic: the lock under test is the only thing that protects it.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock();
        ++counter;
        unlock();
      }
    });
  // After the joins no thread writes the counter any more, so it can be read without the lock. The
  // expected total is 4 * 20000 = 80000.
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// --- critical sections ------------------------------------------------------

TEST_F(Locks, CriticalSectionIsRecursiveAndFreeAfterAsManyLeaves) {
  kivo_handle_t cs = kivo_critical_section_create();
  ASSERT_NE(cs, KIVO_INVALID_HANDLE);
  auto *h = static_cast<kivo_handle_header_t *>(cs);
  EXPECT_EQ(h->handle_type, KIVO_HANDLE_TYPE_CRITICAL_SECTION);
  // cb has to cover at least the common header and the native mutex kept with it.
  EXPECT_GE(h->cb, sizeof(kivo_handle_header_t) + sizeof(pthread_mutex_t));

  // Has to ask from another thread, because the owner would always get in. If the try succeeds the
  // section is left at once, so that the probe changes nothing.
  auto try_elsewhere = [cs] {
    return on_other_thread([cs] {
      bool got = kivo_critical_section_try(cs);
      if (got) kivo_critical_section_leave(cs);
      return got;
    });
  };
  kivo_critical_section_enter(cs);
  kivo_critical_section_enter(cs);
  // A successful try counts like an enter. The section is now held three times: two leaves bring
  // it to one, where others are still shut out, and the third frees it.
  EXPECT_TRUE(kivo_critical_section_try(cs));  // the owner may take it again
  kivo_critical_section_leave(cs);
  kivo_critical_section_leave(cs);
  EXPECT_FALSE(try_elsewhere());  // still held once
  kivo_critical_section_leave(cs);
  EXPECT_TRUE(try_elsewhere());
  kivo_close_handle(cs);
}

TEST_F(Locks, CriticalSectionExcludesOtherThreadsAlsoThroughTheGuard) {
  kivo_handle_t cs = kivo_critical_section_create();
  ASSERT_NE(cs, KIVO_INVALID_HANDLE);
  expect_exclusion([cs] { kivo_critical_section_enter(cs); },
                   [cs] { kivo_critical_section_leave(cs); });
  kivo_critical_section_destroy(cs);

  // The second half runs the same kind of count through the C++ wrapper and its scope guards.
  kivo::internal::CriticalSection section;
  ASSERT_TRUE(section.create());
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        kivo::internal::CriticalSectionLock guard(&section);
        // Takes the section a second time on the same thread, by handle instead of by object. The
        // guards are released in reverse order at the end of each round, so the section is fully
        // free again before the next one.
        kivo::internal::CriticalSectionHandleLock again(section.handle());  // recursive
        ++counter;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  // Succeeds only if the guards gave back every hold they took.
  ASSERT_TRUE(section.try_enter());
  section.leave();
  section.destroy();
  // destroy() also resets the stored handle, so the wrapper no longer points to the closed
  // section.
  EXPECT_EQ(section.handle(), KIVO_INVALID_HANDLE);
}

TEST_F(Locks, CriticalSectionNullIsIgnoredAndTryFails) {
  kivo_critical_section_enter(KIVO_INVALID_HANDLE);
  kivo_critical_section_leave(KIVO_INVALID_HANDLE);
  kivo_critical_section_destroy(KIVO_INVALID_HANDLE);
  EXPECT_FALSE(kivo_critical_section_try(KIVO_INVALID_HANDLE));
  { kivo::internal::CriticalSectionHandleLock guard(KIVO_INVALID_HANDLE); }
  // create() was never called on it, so the guard has nothing to lock and the try must fail rather
  // than crash.
  kivo::internal::CriticalSection none;
  { kivo::internal::CriticalSectionLock guard(&none); }
  EXPECT_FALSE(none.try_enter());
}

TEST_F(Locks, CriticalSectionDebugTwinsLogAroundTheCall) {
  kivo_handle_t cs = kivo_critical_section_create();
  ASSERT_NE(cs, KIVO_INVALID_HANDLE);
  char ptr[32];
  // The expected log lines contain the handle as printed with %p, so it is formatted the same way
  // here.
  snprintf(ptr, sizeof ptr, "%p", cs);
  kivo_test::CaptureStdout out;
  // Called directly with an invented position, which shows that the logged position comes from the
  // arguments. The line ending in 0 and the one ending in +++ are both expected from this single
  // enter.
  kivo_critical_section_enter_dbg("caller.c", 12, "work", cs);
  // The macro logs the line where it stands, so it has to remain directly below this one.
  const int leave_line = __LINE__ + 1;
  KIVO_CRITICAL_SECTION_LEAVE_DBG(cs);
  std::string text = out.finish();
  EXPECT_TRUE(contains(text, std::string("caller.c 12 work: crit_sect_enter ") + ptr + " 0\n"))
      << text;
  EXPECT_TRUE(contains(text, std::string("caller.c 12 work: crit_sect_enter ") + ptr + " +++\n"))
      << text;
  // The function name is TestBody because googletest compiles the body of a TEST_F into a method
  // of that name.
  EXPECT_TRUE(contains(text, std::string("lock_test.cc ") + std::to_string(leave_line) +
                                 " TestBody: crit_sect_leave " + ptr + " ---\n"))
      << text;
  EXPECT_TRUE(contains(text, ".debug [kivo_critical_section.cc:")) << text;
  kivo_close_handle(cs);
}

// --- mutexes ----------------------------------------------------------------

TEST_F(Locks, MutexExcludesAndIsAHandleOfItsType) {
  // Whatever the first argument is, the mutex has to exclude other threads and carry the mutex
  // handle type.
  for (bool flag : {false, true}) {
    kivo_handle_t m = kivo_mutex_create(flag, nullptr);
    ASSERT_NE(m, KIVO_INVALID_HANDLE);
    EXPECT_EQ(static_cast<kivo_handle_header_t *>(m)->handle_type, KIVO_HANDLE_TYPE_MUTEX);
    // ASSERT_EQ returns from the lambda only, so after a failed lock the thread goes on counting
    // and the test still runs to its end.
    expect_exclusion([m] { ASSERT_EQ(kivo_mutex_lock(m), 0); },
                     [m] { ASSERT_EQ(kivo_mutex_unlock(m), 0); });
    kivo_close_handle(m);
  }
}

TEST_F(Locks, MutexNullHandleGivesMinusOne) {
  EXPECT_EQ(kivo_mutex_lock(KIVO_INVALID_HANDLE), -1);
  EXPECT_EQ(kivo_mutex_unlock(KIVO_INVALID_HANDLE), -1);
  kivo_mutex_destroy(KIVO_INVALID_HANDLE);
  kivo_test::CaptureStdout out;
  // Opening needs a name. Without one the call logs a failed check and gives the invalid handle.
  EXPECT_EQ(kivo_mutex_open(nullptr), KIVO_INVALID_HANDLE);
  EXPECT_TRUE(contains(out.finish(), "RVON(name,KIVO_INVALID_HANDLE) failed\n"));
}

// Each allocation of a create may fail; nothing is left allocated (ASan
// reports a leak otherwise).
TEST_F(Locks, CreationFailsCleanlyWhenMemoryRunsOut) {
  // n selects which allocation inside the create call fails, the first or the second. The second
  // case is the one where an earlier allocation has to be given back.
  for (long n : {1, 2}) {
    kivo_test::CaptureStdout out;
    kivo_testing_fail_alloc_nth(n);
    EXPECT_EQ(kivo_mutex_create(false, nullptr), KIVO_INVALID_HANDLE) << n;
    // The failure applies to one allocation, so it has to be armed again for each create.
    kivo_testing_fail_alloc_nth(n);
    EXPECT_EQ(kivo_rwlock_create(nullptr), KIVO_INVALID_HANDLE) << n;
    std::string text = out.finish();
    // The check text is only expected when the very first allocation fails.
    if (n == 1) EXPECT_TRUE(contains(text, "RVON(p,KIVO_INVALID_HANDLE) failed\n")) << text;
  }
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_critical_section_create(), KIVO_INVALID_HANDLE);
}

// --- read-write locks -------------------------------------------------------

// Holds a read or write lock on a thread of its own until released.
class Holder {
 public:
  // Returns once the thread has reported whether it got the lock, so code after the constructor
  // can count on the lock being held. The lock and the mode are captured by value because the
  // thread outlives the constructor's parameters.
  Holder(kivo_handle_t lock, bool write) {
    std::promise<bool> taken;
    auto got = taken.get_future();
    thread_ = std::thread([this, lock, write, &taken] {
      bool ok =
          write ? kivo_rwlock_wrlock(lock, 0xFFFFFFFFu) : kivo_rwlock_rdlock(lock, 0xFFFFFFFFu);
      taken.set_value(ok);
      // The thread parks here so that the same thread that took the lock also unlocks it, as POSIX
      // requires for read-write locks.
      release_.get_future().wait();
      if (ok) kivo_rwlock_unlock(lock);
    });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(got.get());
  }
  // Gives the lock back at the end of the scope, even when a failed ASSERT leaves the test early.
  ~Holder() { release(); }
  void release() {
    // Makes a second call harmless. After the join the thread is no longer joinable, so an
    // explicit release() followed by the destructor does not set the promise twice, which would
    // throw.
    if (!thread_.joinable()) return;
    release_.set_value();
    // Once the join returns the unlock has happened, so callers may rely on the lock being free.
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

TEST_F(Locks, RwlockUncontendedSucceedsForEveryTimeout) {
  kivo_handle_t rw = kivo_rwlock_create(nullptr);
  ASSERT_NE(rw, KIVO_INVALID_HANDLE);
  EXPECT_EQ(static_cast<kivo_handle_header_t *>(rw)->handle_type, KIVO_HANDLE_TYPE_RWLOCK);
  // Each round needs as many unlocks as locks. The two read locks take two, or the write lock of
  // the next round would find a reader left over.
  for (uint32_t t : {0u, 1u, 50u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(kivo_rwlock_wrlock(rw, t)) << t;
    kivo_rwlock_unlock(rw);
    EXPECT_TRUE(kivo_rwlock_rdlock(rw, t)) << t;
    EXPECT_TRUE(kivo_rwlock_rdlock(rw, t)) << t;  // readers share
    kivo_rwlock_unlock(rw);
    kivo_rwlock_unlock(rw);
  }
  kivo_close_handle(rw);
}

TEST_F(Locks, RwlockTryAgainstAHolderFailsAtOnceAndLogsByKind) {
  kivo_handle_t rw = kivo_rwlock_create(nullptr);
  ASSERT_NE(rw, KIVO_INVALID_HANDLE);
  char ptr[32];
  snprintf(ptr, sizeof ptr, "%p", rw);
  {
    // The holder is created before the capture, so the captured text belongs to the attempts made
    // here. Its destructor frees the lock at the end of the block, before the writer of the next
    // block needs it.
    Holder reader(rw, false);
    kivo_test::CaptureStdout out;
    EXPECT_FALSE(kivo_rwlock_wrlock(rw, 0));
    EXPECT_TRUE(kivo_rwlock_rdlock(rw, 0));  // another reader is welcome
    kivo_rwlock_unlock(rw);
    std::string text = out.finish();
    // A failed write attempt is logged as a warning. In the next block a failed read attempt must
    // appear at debug level only, with the same wording after it.
    EXPECT_TRUE(contains(text, std::string(".warn [kivo_rwlock.cc:")) && contains(text, ptr))
        << text;
    EXPECT_TRUE(contains(text, std::string("rwlock = ") + ptr + ", rc = 16, error = ")) << text;
  }
  {
    Holder writer(rw, true);
    kivo_test::CaptureStdout out;
    EXPECT_FALSE(kivo_rwlock_rdlock(rw, 0));
    std::string text = out.finish();
    EXPECT_FALSE(contains(text, ".warn")) << text;
    EXPECT_TRUE(contains(text, std::string(".debug [kivo_rwlock.cc:"))) << text;
    EXPECT_TRUE(contains(text, std::string("rwlock = ") + ptr + ", rc = 16, error = ")) << text;
  }
  kivo_close_handle(rw);
}

TEST_F(Locks, RwlockTimedWriteLockGivesUpAfterTheTimeout) {
  kivo_handle_t rw = kivo_rwlock_create(nullptr);
  ASSERT_NE(rw, KIVO_INVALID_HANDLE);
  Holder reader(rw, false);
  auto start = Clock::now();
  EXPECT_FALSE(kivo_rwlock_wrlock(rw, 50));
  // Only the lower bound is checked, since a busy machine may wake the thread much later. The
  // steady clock keeps changes of the system time out of the measurement.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  // Released by hand because the destructor would only run after kivo_close_handle() below.
  reader.release();
  EXPECT_TRUE(kivo_rwlock_wrlock(rw, 50));
  kivo_rwlock_unlock(rw);
  kivo_close_handle(rw);
}

// A timed wait succeeds once the holder lets go, whichever comes first.
TEST_F(Locks, RwlockTimedWaitTakesTheLockWhenReleased) {
  kivo_handle_t rw = kivo_rwlock_create(nullptr);
  ASSERT_NE(rw, KIVO_INVALID_HANDLE);
  for (bool write : {false, true}) {
    Holder writer(rw, true);
    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
      // Shows that the thread is running, not that it is already waiting for the lock. The release
      // may therefore come before or after the lock call, and both orders must succeed.
      started.set_value();
      // The limit of 20000 ms is shorter than the 30 s the test waits for the answer, so a lock
      // that is never granted is reported as false.
      bool ok = write ? kivo_rwlock_wrlock(rw, 20000) : kivo_rwlock_rdlock(rw, 20000);
      if (ok) kivo_rwlock_unlock(rw);
      return ok;
    });
    started.get_future().wait();
    writer.release();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiter.get()) << write;
  }
  kivo_close_handle(rw);
}

TEST_F(Locks, RwlockExcludesWritersFromEachOtherAndFromReaders) {
  kivo_handle_t rw = kivo_rwlock_create(nullptr);
  ASSERT_NE(rw, KIVO_INVALID_HANDLE);
  expect_exclusion([rw] { ASSERT_TRUE(kivo_rwlock_wrlock(rw, 0xFFFFFFFFu)); },
                   [rw] { kivo_rwlock_unlock(rw); });
  // Writers keep two values equal; readers must never see them apart.
  long a = 0, b = 0;
  // Atomic because two readers may hold the lock together and both count a mismatch.
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // Threads 0 and 2 write, 1 and 3 read. Two writers with 5000 rounds each give the 10000
        // expected for a.
        if (t % 2 == 0) {
          // A failed ASSERT ends this thread's function, so the unlock below is never reached
          // without the lock.
          ASSERT_TRUE(kivo_rwlock_wrlock(rw, 10000));
          ++a;
          ++b;
        } else {
          ASSERT_TRUE(kivo_rwlock_rdlock(rw, 10000));
          if (a != b) ++torn;
        }
        kivo_rwlock_unlock(rw);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 10000);
  kivo_close_handle(rw);
}

TEST_F(Locks, RwlockNullHandleFailsWithAnError) {
  kivo_test::CaptureStdout out;
  EXPECT_FALSE(kivo_rwlock_wrlock(KIVO_INVALID_HANDLE, 0));
  EXPECT_FALSE(kivo_rwlock_rdlock(KIVO_INVALID_HANDLE, 10));
  kivo_rwlock_unlock(KIVO_INVALID_HANDLE);
  kivo_rwlock_destroy(KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_rwlock_open(nullptr), KIVO_INVALID_HANDLE);
  std::string text = out.finish();
  size_t n = 0;
  // Moving on by one after each hit finds the next one, so this counts the error lines. The five
  // calls above must produce exactly three.
  for (size_t at = 0; (at = text.find(".error [kivo_rwlock.cc:", at)) != std::string::npos; ++at)
    ++n;
  EXPECT_EQ(n, 3u) << text;
  EXPECT_TRUE(contains(text, "] invalid rwlock handle!\n")) << text;
  EXPECT_TRUE(contains(text, ", rc = -1, error = ")) << text;
}

TEST_F(Locks, RwlockDebugTwinsLogAtInfoBeforeAndAfter) {
  kivo_handle_t rw = kivo_rwlock_create(nullptr);
  ASSERT_NE(rw, KIVO_INVALID_HANDLE);
  char ptr[32];
  snprintf(ptr, sizeof ptr, "%p", rw);
  std::string p = ptr;
  kivo_test::CaptureStdout out;
  // This thread now holds the write lock, so its own read attempt with a timeout of 0 must fail,
  // and the lines for it end in RRR=0.
  EXPECT_TRUE(kivo_rwlock_wrlock_dbg("a.c", 7, "f", rw, 0));
  EXPECT_FALSE(kivo_rwlock_rdlock_dbg("a.c", 8, "g", rw, 0));  // the writer is us
  kivo_rwlock_unlock_dbg("a.c", 9, "h", rw);
  // The macros fill in the position themselves. The read lock has to be given back before the
  // write lock below, because both are taken by the same thread.
  EXPECT_TRUE(KIVO_RWLOCK_RDLOCK_DBG(rw, 0xFFFFFFFFu));
  KIVO_RWLOCK_UNLOCK_DBG(rw);
  EXPECT_TRUE(KIVO_RWLOCK_WRLOCK_DBG(rw, 5));
  kivo_rwlock_unlock(rw);
  std::string text = out.finish();
  // Each lock call logs one line before, ending in a minus sign, and one after with the result, =1
  // or =0. Unlock has neither a timeout nor a result, so its second line ends in a bare equals
  // sign. 4294967295 is 0xFFFFFFFF printed as an unsigned number.
  for (const std::string &line :
       {"[a.c:7:f] " + p + " 0 WWW-\n", "[a.c:7:f] " + p + " 0 WWW=1\n",
        "[a.c:8:g] " + p + " 0 RRR-\n", "[a.c:8:g] " + p + " 0 RRR=0\n",
        "[a.c:9:h] " + p + " UUU-\n", "[a.c:9:h] " + p + " UUU=\n",
        ":TestBody] " + p + " 4294967295 RRR=1\n", ":TestBody] " + p + " 5 WWW=1\n"})
    EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
  EXPECT_TRUE(contains(text, ".info [kivo_rwlock.cc:")) << text;
  kivo_close_handle(rw);
}

}  // namespace
