#include "kivo_pi_lock.h"

#include <errno.h>
#include <pthread.h>
#include <linux/futex.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "kivo.h"
#include "kivo_deadline.h"

#if defined(__SANITIZE_THREAD__)
#define KIVO_PI_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIVO_PI_TSAN 1
#endif
#endif
#if defined(KIVO_PI_TSAN)
// The kernel hands the lock over, out of the race detector's sight.
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define KIVO_PI_ACQUIRED(p) __tsan_acquire(p)
#define KIVO_PI_RELEASING(p) __tsan_release(p)
#else
#define KIVO_PI_ACQUIRED(p) ((void)0)
#define KIVO_PI_RELEASING(p) ((void)0)
#endif

namespace kivo::internal {

namespace {

// How long one wait lasts before we look whether the owner still lives.
constexpr uint64_t kSliceNs = 50 * 1000 * 1000;
// EINVAL with a live recorded owner: the kernel and the word disagree for a
// moment (another process is taking over); beyond this many tries it is a
// word somebody wrote.
constexpr int kInvalRetries = 100;
constexpr int kSpinRounds = 4000;

// A live owner that holds a lock longer than this is reported (once per
// lock and owner): a peer stuck, or one that wrote our word.
std::atomic<uint32_t> g_hold_limit_ms{30000};
std::atomic<uintptr_t> g_reported_word{0};
std::atomic<uint32_t> g_reported_owner{0};

uint64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void report_long_hold(uint32_t *word, uint64_t waited_ms) {
  uint32_t owner =
      std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed) & FUTEX_TID_MASK;
  if (owner == 0) return;
  uintptr_t at = reinterpret_cast<uintptr_t>(word);
  if (g_reported_word.exchange(at) == at && g_reported_owner.exchange(owner) == owner) return;
  g_reported_owner.store(owner);
  KIVO_ERROR("lock %p is held by thread %u, alive, for more than %llu ms",
             static_cast<void *>(word), owner, static_cast<unsigned long long>(waited_ms));
}

// The calling thread's id, cached: the fast path's compare-and-swap needs it
// on every take and release. A forked child starts with a fresh cache.
thread_local uint32_t cached_tid = 0;
std::atomic<bool> atfork_set{false};

uint32_t my_tid() {
  if (cached_tid == 0) {
    if (!atfork_set.exchange(true)) pthread_atfork(nullptr, nullptr, [] { cached_tid = 0; });
    cached_tid = static_cast<uint32_t>(gettid());
  }
  return cached_tid;
}

uint32_t *word_of(ShmxPiLock *lock) {
  uint32_t d = std::atomic_ref<uint32_t>(lock->distance).load(std::memory_order_relaxed);
  if (d > 3) {
    KIVO_ERROR("lock record %p holds distance %u", static_cast<void *>(lock), d);
    return nullptr;
  }
  return reinterpret_cast<uint32_t *>(lock->bytes + d);
}

// The operations are passed without FUTEX_PRIVATE_FLAG, so the kernel matches waiters across
// processes that map the same memory.
long futex(uint32_t *word, int op, const timespec *timeout) {
  return syscall(SYS_futex, word, op, 0, timeout, nullptr, 0);
}

// Signal 0 delivers nothing and only tests existence; EPERM still means alive, just owned by
// another user.
bool owner_alive(uint32_t value) {
  pid_t tid = static_cast<pid_t>(value & FUTEX_TID_MASK);
  if (tid == 0) return true;  // nobody to take over from
  return kill(tid, 0) == 0 || errno == EPERM;
}

// Takes over a word whose recorded owner no longer exists. Our locks are on
// no robust list, so the kernel never marks a dead owner in the word: it
// only gives the lock to the first thread queued on it, which then writes
// its own id. Until then the word names a dead thread while the kernel's
// state has no owner, and a new locker gets EINVAL; clearing the word to 0
// meanwhile gives the same answer. The word the kernel accepts in every
// such state is the owner-died mark without a thread id (the waiters bit
// kept): a locker then queues behind the one being woken, or takes the lock
// when nobody is queued. Only the very value we saw is replaced, so two
// takers never both succeed.
void take_over(uint32_t *word) {
  std::atomic_ref<uint32_t> w(*word);
  uint32_t seen = w.load(std::memory_order_acquire);
  if ((seen & FUTEX_TID_MASK) != 0 && !owner_alive(seen))
    w.compare_exchange_strong(seen, FUTEX_OWNER_DIED | (seen & FUTEX_WAITERS),
                              std::memory_order_acq_rel);
}

// Uncontended: 0 becomes our id without a system call, the kernel's own
// protocol for PI futexes, so peers on the system calls keep working.
bool fast_take(uint32_t *word) {
  uint32_t expect = 0;
  return std::atomic_ref<uint32_t>(*word).compare_exchange_strong(
      expect, my_tid(), std::memory_order_acquire, std::memory_order_relaxed);
}

}  // namespace

void pi_lock_set_hold_limit_for_testing(uint32_t ms) {
  g_hold_limit_ms.store(ms != 0 ? ms : 30000);
}

void pi_lock_init(ShmxPiLock *lock) {
  memset(lock->bytes, 0, sizeof lock->bytes);
  uintptr_t at = reinterpret_cast<uintptr_t>(lock->bytes);
  // An address with remainder 1 gives (4 - 1) & 3 = 3 bytes to skip; for an aligned one the outer
  // mask turns 4 into 0.
  lock->distance = static_cast<uint32_t>((4 - (at & 3)) & 3);
}

bool pi_lock(ShmxPiLock *lock) {
  uint32_t *word = word_of(lock);
  if (word == nullptr) return false;
  if (fast_take(word)) {
    KIVO_PI_ACQUIRED(word);
    return true;
  }
  // Held for a moment (the heap's lists are changed in a few hundred
  // nanoseconds): a spin of some microseconds saves the system calls. We
  // spin on while others wait in the kernel too: the kernel hands the lock
  // from one sleeper to the next, and every locker that joined that queue
  // would keep it going, a wake-up per take; spinning lets it drain, and
  // the word comes back to the fast path.
  for (int i = 0; i < kSpinRounds; ++i) {
    uint32_t v = std::atomic_ref<uint32_t>(*word).load(std::memory_order_relaxed);
    if (v == 0 && fast_take(word)) {
      KIVO_PI_ACQUIRED(word);
      return true;
    }
    if ((v & FUTEX_OWNER_DIED) != 0) break;
    __builtin_ia32_pause();
  }
  int inval = 0;
  const uint64_t since = monotonic_ms();
  bool reported = false;
  for (;;) {
    timespec until = realtime_timespec_after_ns(kSliceNs);
    if (futex(word, FUTEX_LOCK_PI, &until) == 0) {
      KIVO_PI_ACQUIRED(word);
      return true;
    }
    int err = errno;
    switch (err) {
      case ETIMEDOUT:
        if (!reported && monotonic_ms() - since > g_hold_limit_ms.load()) {
          uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
          if (owner_alive(seen)) {
            report_long_hold(word, monotonic_ms() - since);
            reported = true;
          }
        }
        take_over(word);
        break;
      case ESRCH:  // the recorded owner is gone
        take_over(word);
        break;
      case EINTR:
        break;
      case EAGAIN:  // the owner is exiting: soon gone
        usleep(1000);
        break;
      case EINVAL: {
        // A dead owner still named in the word: mark it as the kernel
        // expects and queue again.
        uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
        if ((seen & FUTEX_TID_MASK) != 0 && !owner_alive(seen)) {
          take_over(word);
          break;
        }
        if (++inval <= kInvalRetries) {
          usleep(100);
          break;
        }
      }
        [[fallthrough]];
      default:
        KIVO_ERROR("futex_call FUTEX_LOCK_PI failed, errno = [%d](%s)", err, strerror(err));
        return false;
    }
  }
}

bool pi_trylock(ShmxPiLock *lock) {
  uint32_t *word = word_of(lock);
  if (word == nullptr) return false;
  if (fast_take(word)) {
    KIVO_PI_ACQUIRED(word);
    return true;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (futex(word, FUTEX_TRYLOCK_PI, nullptr) == 0) {
      KIVO_PI_ACQUIRED(word);
      return true;
    }
    int err = errno;
    if (err != ESRCH && err != EAGAIN && err != EDEADLK && err != EINVAL) {
      KIVO_ERROR("futex_call FUTEX_TRYLOCK_PI failed, errno = [%d](%s)", err, strerror(err));
      return false;
    }
    if (err == EDEADLK) return false;  // ours already
    uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
    if (owner_alive(seen)) return false;
    take_over(word);
  }
  return false;
}

void pi_unlock(ShmxPiLock *lock) {
  uint32_t *word = word_of(lock);
  if (word == nullptr) return;
  KIVO_PI_RELEASING(word);
  // Nobody queued (no waiters bit, no owner-died mark): back to 0 without
  // a system call; otherwise the kernel hands the lock on.
  uint32_t expect = my_tid();
  if (std::atomic_ref<uint32_t>(*word).compare_exchange_strong(expect, 0, std::memory_order_release,
                                                               std::memory_order_relaxed))
    return;
  if (futex(word, FUTEX_UNLOCK_PI, nullptr) != 0) {
    int err = errno;
    KIVO_ERROR("futex_call FUTEX_UNLOCK_PI failed, errno = [%d](%s)", err, strerror(err));
  }
}

}  // namespace kivo::internal

namespace kivo::internal {

void pi_unlock_from_any_thread(ShmxPiLock *lock) {
  uint32_t *word = word_of(lock);
  if (word == nullptr) return;
  std::atomic_ref<uint32_t> w(*word);
  uint32_t seen = w.load(std::memory_order_acquire);
  if ((seen & FUTEX_TID_MASK) == my_tid() || (seen & FUTEX_WAITERS) != 0) {
    pi_unlock(lock);
    return;
  }
  KIVO_PI_RELEASING(word);
  w.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

}  // namespace kivo::internal
