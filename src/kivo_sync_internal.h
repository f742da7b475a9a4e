// Internal lock helpers shared by the modules: thread-safety annotations,
// a capability wrapper around a plain POSIX mutex, RAII guards, and the
// monotonic millisecond clock that time-outs are measured with. Not installed.
#ifndef KIVO_SYNC_INTERNAL_H_
#define KIVO_SYNC_INTERNAL_H_

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "kivo.h"
#include "kivo_critical_section.h"

// Clang's thread-safety analysis; other compilers see nothing.
#if defined(__clang__)
#define KIVO_TSA_(x) __attribute__((x))
#else
#define KIVO_TSA_(x)
#endif
#define KIVO_CAPABILITY(x) KIVO_TSA_(capability(x))
#define KIVO_SCOPED_CAPABILITY KIVO_TSA_(scoped_lockable)
#define KIVO_GUARDED_BY(x) KIVO_TSA_(guarded_by(x))
#define KIVO_REQUIRES(...) KIVO_TSA_(requires_capability(__VA_ARGS__))
#define KIVO_ACQUIRE(...) KIVO_TSA_(acquire_capability(__VA_ARGS__))
#define KIVO_RELEASE(...) KIVO_TSA_(release_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE(...) KIVO_TSA_(try_acquire_capability(__VA_ARGS__))
#define KIVO_NO_TSA KIVO_TSA_(no_thread_safety_analysis)

namespace kivo::internal {

// A plain (default attribute) POSIX mutex the analysis can follow. Standard
// layout: it occupies exactly a pthread_mutex_t inside handle objects.
class KIVO_CAPABILITY("mutex") PosixMutex {
 public:
  int init() { return pthread_mutex_init(&m_, nullptr); }
  int destroy() { return pthread_mutex_destroy(&m_); }
  void lock() KIVO_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() KIVO_RELEASE() { pthread_mutex_unlock(&m_); }
  bool try_lock() KIVO_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&m_) == 0; }
  // For condition waits, which release and retake it inside the call.
  pthread_mutex_t *native() { return &m_; }

 private:
  pthread_mutex_t m_;
};

class KIVO_SCOPED_CAPABILITY PosixMutexLock {
 public:
  explicit PosixMutexLock(PosixMutex *m) KIVO_ACQUIRE(m) : m_(m) { m_->lock(); }
  ~PosixMutexLock() KIVO_RELEASE() { m_->unlock(); }
  PosixMutexLock(const PosixMutexLock &) = delete;
  PosixMutexLock &operator=(const PosixMutexLock &) = delete;

 private:
  PosixMutex *m_;
};

// Holds a critical section handle for a scope. A null handle is ignored, as
// by kivo_critical_section_enter and _leave.
class KIVO_SCOPED_CAPABILITY CriticalSectionLock {
 public:
  explicit CriticalSectionLock(kivo_handle_t cs) KIVO_ACQUIRE() : cs_(cs) {
    kivo_critical_section_enter(cs_);
  }
  ~CriticalSectionLock() KIVO_RELEASE() { kivo_critical_section_leave(cs_); }
  CriticalSectionLock(const CriticalSectionLock &) = delete;
  CriticalSectionLock &operator=(const CriticalSectionLock &) = delete;

 private:
  kivo_handle_t cs_;
};

// Milliseconds of the monotonic clock, wrapping modulo 2^32; compare only
// through differences.
inline uint32_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// Text for "%s" from a caller's position argument, which may be null.
inline const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// Sleeps `ms` milliseconds, resuming after signals.
void sleep_ms(uint32_t ms);

// The absolute monotonic time `ms` milliseconds from now, for timed waits
// on conditions made with the monotonic clock.
timespec monotonic_deadline_ms(uint32_t ms);

}  // namespace kivo::internal

#endif  // KIVO_SYNC_INTERNAL_H_
