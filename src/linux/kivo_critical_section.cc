// Critical sections: a recursive POSIX mutex behind a handle. Enter and leave
// are one platform call each: the library takes them on every table access.
#include "kivo_critical_section.h"

#include <pthread.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_sync_internal.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;
using ki::or_empty;

namespace {

// Create builds the mutex with its attribute object and returns the structure itself as the
// handle; destroy takes both apart again. Enter, leave and try look the structure up from the
// handle on each call and do nothing to a mutex when that gives null. The debug variants wrap
// enter and leave with log lines that carry the caller's position.
struct CriticalSection {
  kivo_handle_header_t header;
  pthread_mutex_t mutex;
  pthread_mutexattr_t attr;  // kept until destroy
};

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(critical_section)

kivo_handle_t kivo_critical_section_create(void) {
  CriticalSection *cs = ki::handle_new<CriticalSection>(KIVO_HANDLE_TYPE_CRITICAL_SECTION);
  if (cs == nullptr) return KIVO_INVALID_HANDLE;
  // Nothing but the handle exists yet, so it is all that has to be released here.
  if (pthread_mutexattr_init(&cs->attr) != 0) {
    ki::handle_delete(cs);
    return KIVO_INVALID_HANDLE;
  }
  // From here on the attribute object is initialised, so a failure of either call must destroy it
  // before the handle goes.
  if (pthread_mutexattr_settype(&cs->attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
      pthread_mutex_init(&cs->mutex, &cs->attr) != 0) {
    pthread_mutexattr_destroy(&cs->attr);
    ki::handle_delete(cs);
    return KIVO_INVALID_HANDLE;
  }
  return cs;
}

void kivo_critical_section_destroy(kivo_handle_t handle) {
  if (handle == nullptr) return;
  KIVO_HANDLE_CHECK(CriticalSection, cs, handle, KIVO_HANDLE_TYPE_CRITICAL_SECTION);
  // No thread may hold or wait for the mutex at this point, as POSIX leaves destroying a locked
  // mutex undefined.
  pthread_mutex_destroy(&cs->mutex);
  pthread_mutexattr_destroy(&cs->attr);
  ki::handle_delete(cs);
}

void kivo_critical_section_enter(kivo_handle_t handle) {
  // A null handle is ignored; another kind of handle is refused.
  auto *cs = KIVO_HANDLE_PEEK(CriticalSection, handle, KIVO_HANDLE_TYPE_CRITICAL_SECTION);
  if (cs != nullptr) pthread_mutex_lock(&cs->mutex);
}

// Must run on the thread that entered, once for each enter or successful try; after two enters the
// first leave still keeps other threads out.
void kivo_critical_section_leave(kivo_handle_t handle) {
  auto *cs = KIVO_HANDLE_PEEK(CriticalSection, handle, KIVO_HANDLE_TYPE_CRITICAL_SECTION);
  if (cs != nullptr) pthread_mutex_unlock(&cs->mutex);
}

// False means either that another thread holds the mutex or that the handle gave no critical
// section. The owning thread succeeds again and owes one more leave.
bool kivo_critical_section_try(kivo_handle_t handle) {
  auto *cs = KIVO_HANDLE_PEEK(CriticalSection, handle, KIVO_HANDLE_TYPE_CRITICAL_SECTION);
  return cs != nullptr && pthread_mutex_trylock(&cs->mutex) == 0;
}

void kivo_critical_section_enter_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle) {
  // Logged before the call that may block, so a "0" line with no "+++" line after it shows a
  // thread still waiting.
  KIVO_DEBUG("%s %d %s: crit_sect_enter %p 0", or_empty(file), (int)line, or_empty(func), handle);
  kivo_critical_section_enter(handle);
  KIVO_DEBUG("%s %d %s: crit_sect_enter %p +++", or_empty(file), (int)line, or_empty(func), handle);
}

void kivo_critical_section_leave_dbg(const char *file, int32_t line, const char *func,
                                     kivo_handle_t handle) {
  kivo_critical_section_leave(handle);
  // Logged after the unlock, so another thread's "+++" line can appear ahead of this one.
  KIVO_DEBUG("%s %d %s: crit_sect_leave %p ---", or_empty(file), (int)line, or_empty(func), handle);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_CRITICAL_SECTION, kivo_critical_section_destroy);
