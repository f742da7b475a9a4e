// Internal lock helpers shared by the modules: thread-safety annotations,
// a capability wrapper around a plain POSIX mutex, and RAII guards. Timed
// waits use kivo_deadline.h. Not installed.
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
#define KIVO_PT_GUARDED_BY(x) KIVO_TSA_(pt_guarded_by(x))
#define KIVO_REQUIRES(...) KIVO_TSA_(requires_capability(__VA_ARGS__))
#define KIVO_ACQUIRE(...) KIVO_TSA_(acquire_capability(__VA_ARGS__))
#define KIVO_RELEASE(...) KIVO_TSA_(release_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE(...) KIVO_TSA_(try_acquire_capability(__VA_ARGS__))
#define KIVO_NO_TSA KIVO_TSA_(no_thread_safety_analysis)

namespace kivo::internal {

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

class KIVO_SCOPED_CAPABILITY PosixMutexLock {
 public:
  explicit PosixMutexLock(PosixMutex *m) KIVO_ACQUIRE(m) : m_(m) { m_->lock(); }
  ~PosixMutexLock() KIVO_RELEASE() { m_->unlock(); }
  PosixMutexLock(const PosixMutexLock &) = delete;
  PosixMutexLock &operator=(const PosixMutexLock &) = delete;

 private:
  PosixMutex *m_;
};

// The same for a recursive mutex, for a module whose locked helpers may be
// reached again from inside its own lock. Ready without init().
class KIVO_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() KIVO_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() KIVO_RELEASE() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

class KIVO_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex *m) KIVO_ACQUIRE(m) : m_(m) { m_->lock(); }
  ~RecursiveMutexLock() KIVO_RELEASE() { m_->unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock &) = delete;
  RecursiveMutexLock &operator=(const RecursiveMutexLock &) = delete;

 private:
  RecursiveMutex *m_;
};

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
