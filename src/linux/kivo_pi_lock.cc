/*
 * Takes and releases futex locks whose 32-bit word may start at any of the first four bytes of the
 * record's buffer. pi_lock_init must run first, because the other calls find the word through the
 * distance it stores and give up when that is out of range. Locking goes through the kernel even
 * when the lock is free. When an attempt fails and the owner recorded in the word no longer
 * exists, the word is cleared and the attempt repeated.
 */
#include "kivo_pi_lock.h"

#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "kivo.h"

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
constexpr long kSliceNs = 50 * 1000 * 1000;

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

// Clears a word whose recorded owner no longer exists; only the very value
// we saw is replaced, so two takers never both succeed.
void take_over(uint32_t *word) {
  std::atomic_ref<uint32_t> w(*word);
  uint32_t seen = w.load(std::memory_order_acquire);
  if (seen != 0 && !owner_alive(seen))
    w.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

}  // namespace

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
  for (;;) {
    // FUTEX_LOCK_PI takes an absolute CLOCK_REALTIME deadline, so it is computed anew each round;
    // a reused one would already have passed.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kSliceNs;
    // The kernel rejects nanoseconds of a full second or more: 980,000,000 + 50,000,000 becomes
    // one more second and 30,000,000.
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (futex(word, FUTEX_LOCK_PI, &until) == 0) {
      KIVO_PI_ACQUIRED(word);
      return true;
    }
    int err = errno;
    switch (err) {
      case ESRCH:  // the recorded owner is gone
      case ETIMEDOUT:
        take_over(word);
        break;
      case EINTR:
        break;
      case EAGAIN:  // the owner is exiting: soon gone
        usleep(1000);
        break;
      default:
        KIVO_ERROR("futex_call FUTEX_LOCK_PI failed, errno = [%d](%s)", err, strerror(err));
        return false;
    }
  }
}

bool pi_trylock(ShmxPiLock *lock) {
  uint32_t *word = word_of(lock);
  if (word == nullptr) return false;
  // The first try may find a dead owner and clear the word; the second then competes for the freed
  // lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (futex(word, FUTEX_TRYLOCK_PI, nullptr) == 0) {
      KIVO_PI_ACQUIRED(word);
      return true;
    }
    int err = errno;
    if (err != ESRCH && err != EAGAIN && err != EDEADLK) {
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
  // Announced before the system call, since another thread can own the lock before that call
  // returns.
  KIVO_PI_RELEASING(word);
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
  if ((seen & FUTEX_TID_MASK) == static_cast<uint32_t>(gettid()) || (seen & FUTEX_WAITERS) != 0) {
    pi_unlock(lock);
    return;
  }
  KIVO_PI_RELEASING(word);
  // The kernel refuses FUTEX_UNLOCK_PI from a thread whose id is not in the word, so another
  // thread's lock is released by swapping the value seen for 0.
  w.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
}

}  // namespace kivo::internal
