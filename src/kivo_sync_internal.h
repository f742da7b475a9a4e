// Internal lock helpers shared by the modules: thread-safety annotations,
// capability wrappers around POSIX mutexes (plain, recursive, and one whose
// taking can give up at a deadline), and RAII guards. Timed waits use
// kivo_deadline.h. Not installed.
#ifndef KIVO_SYNC_INTERNAL_H_
#define KIVO_SYNC_INTERNAL_H_

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "kivo.h"
#include "kivo_critical_section.h"
#include "kivo_deadline.h"

// Clang's thread-safety analysis; other compilers see nothing.
#if defined(__clang__)
#define KIVO_TSA_(x) __attribute__((x))
#else
#define KIVO_TSA_(x)
#endif
#define KIVO_CAPABILITY(x) KIVO_TSA_(capability(x))
#define KIVO_SCOPED_CAPABILITY KIVO_TSA_(scoped_lockable)
#define KIVO_GUARDED_BY(x) KIVO_TSA_(guarded_by(x))
#define KIVO_PT_GUARDED_BY(x) KIVO_TSA_(pt_guarded_by(x))
#define KIVO_REQUIRES(...) KIVO_TSA_(requires_capability(__VA_ARGS__))
#define KIVO_ACQUIRE(...) KIVO_TSA_(acquire_capability(__VA_ARGS__))
#define KIVO_RELEASE(...) KIVO_TSA_(release_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE(...) KIVO_TSA_(try_acquire_capability(__VA_ARGS__))
#define KIVO_NO_TSA KIVO_TSA_(no_thread_safety_analysis)

namespace kivo::internal {

// Holds one of the mutexes below for a scope.
template <typename Mutex>
class KIVO_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Mutex *m) KIVO_ACQUIRE(m) : m_(m) { m_->lock(); }
  ~ScopedLock() KIVO_RELEASE() { m_->unlock(); }
  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

 private:
  Mutex *m_;
};

// A plain (default attribute) POSIX mutex the analysis can follow. Standard
// layout: it occupies exactly a pthread_mutex_t inside handle objects. A
// static one is ready without init(), before any constructor has run.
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
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

using PosixMutexLock = ScopedLock<PosixMutex>;

// The same for a recursive mutex, for a module whose locked helpers may be
// reached again from inside its own lock. Ready without init().
class KIVO_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() KIVO_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() KIVO_RELEASE() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

// A lock whose taker can give up at a deadline (another holder is stuck on
// a peer that does not read, say). A flag under a plain mutex, waited for
// on a condition that runs on the monotonic clock. Needs init().
class KIVO_CAPABILITY("mutex") TimedMutex {
 public:
  void init() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cv_, &a);
    pthread_condattr_destroy(&a);
    m_.init();
  }
  void destroy() {
    pthread_cond_destroy(&cv_);
    m_.destroy();
  }
  // The analysis cannot see that these take the lock (it is the flag
  // below): the steps that touch the flag are checked on their own.
  void lock() KIVO_ACQUIRE() KIVO_NO_TSA { take(); }
  bool lock_until(const Deadline &dl) KIVO_TRY_ACQUIRE(true) KIVO_NO_TSA {
    if (dl.is_forever()) {
      take();
      return true;
    }
    return take_until(dl.monotonic_timespec());
  }
  void unlock() KIVO_RELEASE() KIVO_NO_TSA { give(); }

 private:
  void take() {
    PosixMutexLock g(&m_);
    while (busy_) pthread_cond_wait(&cv_, m_.native());
    busy_ = true;
  }
  bool take_until(const timespec &ts) {
    PosixMutexLock g(&m_);
    while (busy_)
      if (pthread_cond_timedwait(&cv_, m_.native(), &ts) == ETIMEDOUT && busy_) return false;
    busy_ = true;
    return true;
  }
  void give() {
    PosixMutexLock g(&m_);
    busy_ = false;
    pthread_cond_signal(&cv_);
  }

  PosixMutex m_;
  pthread_cond_t cv_;
  bool busy_ KIVO_GUARDED_BY(m_) = false;
};

using TimedMutexLock = ScopedLock<TimedMutex>;

// A critical section handle seen as a capability, so data can be declared
// KIVO_GUARDED_BY the section that guards it. Does not own the handle.
class KIVO_CAPABILITY("critical_section") CriticalSection {
 public:
  explicit CriticalSection(kivo_handle_t handle = KIVO_INVALID_HANDLE) : h_(handle) {}
  // Makes a new section; false when memory is exhausted.
  bool create() {
    h_ = kivo_critical_section_create();
    return h_ != KIVO_INVALID_HANDLE;
  }
  void destroy() {
    kivo_critical_section_destroy(h_);
    h_ = KIVO_INVALID_HANDLE;
  }
  void enter() KIVO_ACQUIRE() { kivo_critical_section_enter(h_); }
  void leave() KIVO_RELEASE() { kivo_critical_section_leave(h_); }
  bool try_enter() KIVO_TRY_ACQUIRE(true) { return kivo_critical_section_try(h_); }
  kivo_handle_t handle() const { return h_; }

 private:
  kivo_handle_t h_;
};

// Holds a critical section for a scope. A null handle is ignored, as by
// kivo_critical_section_enter and _leave.
class KIVO_SCOPED_CAPABILITY CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection *cs) KIVO_ACQUIRE(cs) : cs_(cs->handle()) {
    kivo_critical_section_enter(cs_);
  }
  ~CriticalSectionLock() KIVO_RELEASE() { kivo_critical_section_leave(cs_); }
  CriticalSectionLock(const CriticalSectionLock &) = delete;
  CriticalSectionLock &operator=(const CriticalSectionLock &) = delete;

 private:
  kivo_handle_t cs_;
};

// The same for a bare handle, which the analysis cannot follow.
class CriticalSectionHandleLock {
 public:
  explicit CriticalSectionHandleLock(kivo_handle_t cs) : cs_(cs) {
    kivo_critical_section_enter(cs_);
  }
  ~CriticalSectionHandleLock() { kivo_critical_section_leave(cs_); }
  CriticalSectionHandleLock(const CriticalSectionHandleLock &) = delete;
  CriticalSectionHandleLock &operator=(const CriticalSectionHandleLock &) = delete;

 private:
  kivo_handle_t cs_;
};

// Text for "%s" from a caller's position argument, which may be null.
inline const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// The condition of an event, so tests can wake its waiters spuriously.
pthread_cond_t *event_condition(kivo_handle_t event);

}  // namespace kivo::internal

#endif  // KIVO_SYNC_INTERNAL_H_
