// The handle shared by mutexes and read-write locks: the POSIX lock lives in
// a private allocation, or inside the shared segment of a named lock.
#ifndef KIVO_LOCK_HANDLE_H_
#define KIVO_LOCK_HANDLE_H_

#include <pthread.h>
#include <string.h>

#include <atomic>

#include "kivo.h"
#include "kivo_handle.h"
#include "kivo_mem.h"
#include "kivo_shm.h"
#include "kivo_str.h"

namespace kivo::internal {

template <typename Lock>
struct LockHandle {
  kivo_handle_header_t header;
  kivo_handle_t segment;  // null for a private lock
  Lock *lock;             // never null in a live object
  bool creator;           // made the lock object: the one to destroy it
  void *holders;          // a named read-write lock: who holds it (kivo_rwlock.cc)
};

// The record of a named lock in its segment: an 8-byte magic, then the
// platform's lock. The layout is shared with every process that opens it.
template <typename Lock>
struct NamedLockRecord {
  char magic[8];
  Lock lock;
};
static_assert(sizeof(pthread_mutex_t) == 40 && sizeof(NamedLockRecord<pthread_mutex_t>) == 48,
              "the named mutex record is 48 bytes");
static_assert(sizeof(pthread_rwlock_t) == 56 && sizeof(NamedLockRecord<pthread_rwlock_t>) == 64,
              "the named read-write lock record is 64 bytes");
static_assert(offsetof(NamedLockRecord<pthread_mutex_t>, lock) == 8 &&
              offsetof(NamedLockRecord<pthread_rwlock_t>, lock) == 8);

// What tells a mutex from a read-write lock in the shared code below.
template <typename Lock>
struct NamedLockKind {
  const char *pattern;  // segment name
  const char *magic;    // 8 characters
  const char *what;     // "mutex" or "rwlock" in messages
  // Initialises the lock in place with the process-shared attribute (and,
  // for mutexes, robustness); logs its own failures.
  bool (*init_shared)(Lock *lock, const char *segment_name);
};

template <typename Lock>
LockHandle<Lock> *lock_handle_alloc(uint16_t handle_type) {
  return handle_new<LockHandle<Lock>>(handle_type);
}

// A private lock made with default attributes by `init`; null on failure,
// with nothing left allocated.
template <typename Lock, typename Attr>
kivo_handle_t private_lock_create(uint16_t handle_type, int (*init)(Lock *, const Attr *)) {
  LockHandle<Lock> *p = lock_handle_alloc<Lock>(handle_type);
  RVON(p, KIVO_INVALID_HANDLE);
  p->creator = true;
  p->lock = static_cast<Lock *>(kivo_mem_alloc(sizeof(Lock)));
  if (p->lock == nullptr || init(p->lock, nullptr) != 0) {
    kivo_mem_free(p->lock);
    handle_delete(p);
    return KIVO_INVALID_HANDLE;
  }
  return p;
}

// The segment name of a named lock. A name that does not fit fails rather
// than being cut, so two long names never share one lock.
inline bool named_lock_segment_name(char (&buf)[KIVO_NAME_MAX], const char *pattern,
                                    const char *name) {
  int n = kivo_str_printf(buf, sizeof buf, pattern, name);
  return n > 0 && n < KIVO_NAME_MAX;
}

inline std::atomic_ref<uint64_t> magic_word(void *record) {
  return std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(record));
}

inline uint64_t magic_value(const char *magic) {
  uint64_t v;
  memcpy(&v, magic, sizeof v);
  return v;
}

template <typename Lock>
kivo_handle_t named_lock_create(uint16_t handle_type, const NamedLockKind<Lock> &kind,
                                const char *name, const char *empty_check,
                                const char *format_check) {
  char segment_name[KIVO_NAME_MAX];
  if (kivo_str_len(name) == 0) {
    KIVO_DEBUG("%s", empty_check);
    return KIVO_INVALID_HANDLE;
  }
  if (!named_lock_segment_name(segment_name, kind.pattern, name)) {
    KIVO_DEBUG("%s", format_check);
    return KIVO_INVALID_HANDLE;
  }
  LockHandle<Lock> *p = lock_handle_alloc<Lock>(handle_type);
  RVON(p, KIVO_INVALID_HANDLE);
  p->segment = kivo_shm_create(segment_name, sizeof(NamedLockRecord<Lock>));
  void *data = nullptr;
  bool ok = false;
  do {
    if (p->segment == KIVO_INVALID_HANDLE) {
      KIVO_ERROR("cannot create share memory object %s", segment_name);
      break;
    }
    data = kivo_shm_ptr(p->segment);
    if (data == nullptr) {
      KIVO_ERROR("cannot get share memory buffer of %s", segment_name);
      break;
    }
    auto *record = static_cast<NamedLockRecord<Lock> *>(data);
    // A reused segment may still carry the magic of an earlier life: clear
    // it first, and write it again only once the lock is ready, so an opener
    // never finds a magic in front of a lock being built.
    magic_word(record).store(0, std::memory_order_relaxed);
    BOF(kind.init_shared(&record->lock, segment_name));
    magic_word(record).store(magic_value(kind.magic), std::memory_order_release);
    p->lock = &record->lock;
    p->creator = true;
    ok = true;
  } while (false);
  if (!ok) {
    if (p->segment != KIVO_INVALID_HANDLE) kivo_close_handle(p->segment);
    kivo_mem_free(p);
    return KIVO_INVALID_HANDLE;
  }
  return p;
}

template <typename Lock>
kivo_handle_t named_lock_open(uint16_t handle_type, const NamedLockKind<Lock> &kind,
                              const char *name, const char *empty_check, const char *format_check) {
  RVON(name, KIVO_INVALID_HANDLE);
  char segment_name[KIVO_NAME_MAX];
  if (kivo_str_len(name) == 0) {
    KIVO_DEBUG("%s", empty_check);
    return KIVO_INVALID_HANDLE;
  }
  if (!named_lock_segment_name(segment_name, kind.pattern, name)) {
    KIVO_DEBUG("%s", format_check);
    return KIVO_INVALID_HANDLE;
  }
  LockHandle<Lock> *p = lock_handle_alloc<Lock>(handle_type);
  RVON(p, KIVO_INVALID_HANDLE);
  bool ok = false;
  do {
    p->segment = kivo_shm_open(segment_name);
    if (p->segment == KIVO_INVALID_HANDLE) {
      KIVO_ERROR("fail to open share memory object %s", segment_name);
      break;
    }
    if (kivo_shm_size(p->segment) != sizeof(NamedLockRecord<Lock>)) {
      KIVO_ERROR("mismatch size on share memory object %s", segment_name);
      break;
    }
    void *data = kivo_shm_ptr(p->segment);
    if (data == nullptr) {
      KIVO_ERROR("fail to get buffer of share memory object %s", segment_name);
      break;
    }
    if (magic_word(data).load(std::memory_order_acquire) != magic_value(kind.magic)) {
      KIVO_ERROR("tag mismatch on share memory object %s", segment_name);
      break;
    }
    p->lock = &static_cast<NamedLockRecord<Lock> *>(data)->lock;
    ok = true;
  } while (false);
  if (!ok) {
    if (p->segment != KIVO_INVALID_HANDLE) kivo_close_handle(p->segment);
    kivo_mem_free(p);
    return KIVO_INVALID_HANDLE;
  }
  return p;
}

// The creator destroys the POSIX lock (openers only detach, since the others
// still lock it), then the segment or the allocation goes.
template <typename Lock>
void lock_handle_destroy(kivo_handle_t handle, uint16_t handle_type, int (*destroy)(Lock *)) {
  auto *p = KIVO_HANDLE_PEEK(LockHandle<Lock>, handle, handle_type);
  if (p == nullptr) return;
  if (p->creator) destroy(p->lock);
  if (p->segment != nullptr)
    kivo_close_handle(p->segment);
  else
    kivo_mem_free(p->lock);
  handle_delete(p);
}

// The POSIX lock of a handle of kind `handle_type`; null for a null handle
// (silently: callers report it in their own words) or another kind.
template <typename Lock>
Lock *lock_of(kivo_handle_t handle, uint16_t handle_type, const char *file = __builtin_FILE(),
              int line = __builtin_LINE(), const char *func = __builtin_FUNCTION()) {
  auto *p = handle_peek<LockHandle<Lock>>(handle, handle_type, file, line, func);
  return p != nullptr ? p->lock : nullptr;
}

}  // namespace kivo::internal

#endif  // KIVO_LOCK_HANDLE_H_
