// The priority-inheritance locks of the shared heap between real processes:
// a process that only uses the system calls and one on the user-space fast
// path exclude each other, and lockers killed at random never make the
// others fail or wait.
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kivo.h"
#include "kivo_shm.h"
#include "linux/kivo_pi_lock.h"
#include "test_support.h"

namespace {

namespace ki = kivo::internal;
using kivo_test::ChildProcess;
using kivo_test::tell_parent;
using Clock = std::chrono::steady_clock;

struct Shared {
  ki::ShmxPiLock lock;
  uint32_t pad;
  uint64_t counter;  // plain: only the lock keeps it right
  uint32_t failures;
  uint32_t stop;
  uint64_t rounds;
};

template <typename T>
std::atomic_ref<T> at(T &f) {
  return std::atomic_ref<T>(f);
}

uint32_t *word_of(ki::ShmxPiLock *l) {
  return reinterpret_cast<uint32_t *>(l->bytes + l->distance);
}

long futex(uint32_t *w, int op) { return syscall(SYS_futex, w, op, 0, nullptr, nullptr, 0); }

Shared *open_shared(const char *name, kivo_handle_t *seg) {
  *seg = kivo_shm_open(name);
  return *seg != nullptr ? static_cast<Shared *>(kivo_shm_ptr(*seg)) : nullptr;
}

// Increments the counter n times under the lock, either with the kernel's
// calls only (as a peer without the fast path does) or through the library.
KIVO_TEST_HELPER(pi_count) {
  kivo_init();
  kivo_handle_t seg = nullptr;
  Shared *s = open_shared(argv[0], &seg);
  if (s == nullptr) return 1;
  bool raw = std::string(argv[1]) == "syscall";
  long n = atol(argv[2]);
  tell_parent("ready");
  while (at(s->stop).load() == 0) usleep(100);  // start together
  uint32_t *w = word_of(&s->lock);
  for (long i = 0; i < n; ++i) {
    if (raw) {
      while (futex(w, FUTEX_LOCK_PI) != 0)
        if (errno != EINTR && errno != EAGAIN) return 2;
    } else if (!ki::pi_lock(&s->lock)) {
      return 3;
    }
    volatile uint64_t *c = &s->counter;
    *c = *c + 1;
    if (raw) {
      if (futex(w, FUTEX_UNLOCK_PI) != 0) return 4;
    } else {
      ki::pi_unlock(&s->lock);
    }
  }
  tell_parent("done");
  kivo_close_handle(seg);
  return 0;
}

class PiLock : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_init();
    name_ = kivo_test::unique_name("pilock");
    seg_ = kivo_shm_create(name_.c_str(), sizeof(Shared));
    ASSERT_NE(seg_, nullptr);
    s_ = static_cast<Shared *>(kivo_shm_ptr(seg_));
    memset(s_, 0, sizeof *s_);
    ki::pi_lock_init(&s_->lock);
  }
  void TearDown() override {
    if (seg_ != nullptr) kivo_close_handle(seg_);
    kivo_uninit();
  }
  std::string name_;
  kivo_handle_t seg_ = nullptr;
  Shared *s_ = nullptr;
};

TEST_F(PiLock, SystemCallsAndTheFastPathExcludeEachOther) {
  const long n = 50000;
  ChildProcess raw("pi_count", {name_, "syscall", std::to_string(n)});
  ChildProcess fast("pi_count", {name_, "library", std::to_string(n)});
  ASSERT_EQ(raw.line(), "ready");
  ASSERT_EQ(fast.line(), "ready");
  at(s_->stop).store(1);
  EXPECT_EQ(raw.line(120000), "done");
  EXPECT_EQ(fast.line(120000), "done");
  EXPECT_EQ(raw.exit_code(), 0);
  EXPECT_EQ(fast.exit_code(), 0);
  EXPECT_EQ(at(s_->counter).load(), 2u * n);
  EXPECT_EQ(at(*word_of(&s_->lock)).load(), 0u);  // free at the end
}

// Takes and releases the lock as fast as it can until told to stop,
// counting every failed take.
KIVO_TEST_HELPER(pi_contend) {
  kivo_init();
  kivo_log_level_set(2);  // a flood of lines would fill the parent's pipe
  kivo_handle_t seg = nullptr;
  Shared *s = open_shared(argv[0], &seg);
  if (s == nullptr) return 1;
  tell_parent("ready");
  while (at(s->stop).load() == 0) {
    if (!ki::pi_lock(&s->lock)) {
      at(s->failures).fetch_add(1);
      continue;
    }
    volatile uint64_t *c = &s->counter;
    *c = *c + 1;
    for (int i = 0; i < 8000; ++i) __builtin_ia32_pause();  // held past their spin: they queue
    ki::pi_unlock(&s->lock);
    at(s->rounds).fetch_add(1);
  }
  kivo_close_handle(seg);
  return 0;
}

// Four processes contend for one lock; one of them, chosen at random, is
// killed again and again (often while it holds the lock with the others
// queued in the kernel) and replaced.
TEST_F(PiLock, LockersKilledAtRandomNeverMakeTheOthersFail) {
  const int kills = kivo_test::kSanitized ? 15 : 60;
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::vector<std::unique_ptr<ChildProcess>> procs;
  auto spawn = [&] {
    auto c = std::make_unique<ChildProcess>("pi_contend", std::vector<std::string>{name_});
    EXPECT_EQ(c->line(), "ready");
    return c;
  };
  for (int i = 0; i < 4; ++i) procs.push_back(spawn());
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    int victim = static_cast<int>(rng() % procs.size());
    procs[victim]->kill_hard();
    // The survivors go on within a second.
    uint64_t before = at(s_->rounds).load();
    auto t0 = Clock::now();
    while (at(s_->rounds).load() == before && Clock::now() - t0 < std::chrono::seconds(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(at(s_->rounds).load(), before) << "kill " << k << ": nobody took the lock";
    procs[victim] = spawn();
  }
  at(s_->stop).store(1);
  for (auto &p : procs) EXPECT_EQ(p->exit_code(20000), 0);
  EXPECT_EQ(at(s_->failures).load(), 0u);
  // Free again, and ours at once.
  EXPECT_TRUE(ki::pi_trylock(&s_->lock));
  ki::pi_unlock(&s_->lock);
}

}  // namespace
