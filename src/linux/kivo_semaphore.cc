// Semaphores: a POSIX semaphore behind a handle, private (sem_init) or named
// (sem_open). Timed waits poll with a growing sleep instead of a timed
// platform wait, measured on the monotonic clock.
#include "kivo_semaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo_internal.h"
#include "kivo_deadline.h"
#include "kivo_semaphore_internal.h"
#include "kivo_shared_path.h"
#include "kivo_mem.h"
#include "kivo_systick.h"
#include "kivo_handle.h"
#include "kivo_deadline.h"

namespace ki = kivo::internal;

namespace {

struct Semaphore {
  kivo_handle_header_t header;
  sem_t *semaphore;  // never null in a live object
  bool named;
  bool owner;  // created the name and removes it on destroy
  bool known;  // the identity of the created name's file is known
  dev_t dev;
  ino_t ino;
  char name[KIVO_NAME_MAX + 1];
};

// Where the C library keeps named semaphores: "/dev/shm/sem.<name>".
struct SystemFile {
  explicit SystemFile(const char *system_name) {
    snprintf(path, sizeof(path), "/dev/shm/sem.%s", system_name + 1);
  }
  char path[KIVO_NAME_MAX + 16];
};

// The file just created under the name: given mode 0666 through its own
// descriptor (the process-wide umask is left alone, so files other threads
// create meanwhile keep theirs), and its identity noted so that destroy
// removes the name only while it is still this semaphore's.
void claim_file(Semaphore *s) {
  SystemFile file(s->name);
  const char *path = file.path;
  struct stat st;
  int fd = ki::shared_entry_open(path, O_PATH, &st);
  if (fd < 0 || !S_ISREG(st.st_mode)) {
    KIVO_DEBUG("cannot examine %s, error = %d", path, errno);
  } else {
    s->known = true;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    char proc[32];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    if ((st.st_mode & 0777) != 0666 && chmod(proc, 0666) != 0)
      KIVO_DEBUG("chmod %s failed, error = %d", path, errno);
  }
  if (fd >= 0) close(fd);
}

// True while the name still refers to the semaphore this handle created
// (another create of the same name replaces it).
bool name_is_ours(const Semaphore *s) {
  if (!s->known) return true;
  struct stat st;
  if (lstat(SystemFile(s->name).path, &st) != 0) return false;
  return st.st_dev == s->dev && st.st_ino == s->ino;
}

Semaphore *semaphore_alloc() { return ki::handle_new<Semaphore>(KIVO_HANDLE_TYPE_SEMAPHORE); }

kivo_handle_t private_create(uint32_t initial_count) {
  Semaphore *s = semaphore_alloc();
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  s->semaphore = static_cast<sem_t *>(kivo_mem_alloc(sizeof(sem_t)));
  if (s->semaphore == nullptr || sem_init(s->semaphore, 0, initial_count) != 0) {
    kivo_mem_free(s->semaphore);
    ki::handle_delete(s);
    return KIVO_INVALID_HANDLE;
  }
  return s;
}

// A named handle with its system name "/<name>"; null when the name does
// not fit (logged at `too_long_level`) or memory is exhausted.
Semaphore *named_alloc(const char *name, int too_long_level) {
  if (strlen(name) >= KIVO_NAME_MAX) {
    KIVO_LOG(too_long_level, "The name for the semaphore object is too long.");
    return nullptr;
  }
  Semaphore *s = semaphore_alloc();
  if (s == nullptr) return nullptr;
  snprintf(s->name, sizeof s->name, "/%s", name);
  s->named = true;
  return s;
}

kivo_handle_t named_create(const char *name, uint32_t initial_count) {
  Semaphore *s = named_alloc(name, KIVO_LOG_LEVEL_ERROR);
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  sem_unlink(s->name);
  s->semaphore = sem_open(s->name, O_CREAT | O_EXCL, 0666, initial_count);
  int err = errno;
  if (s->semaphore == SEM_FAILED) {
    KIVO_ERROR("couldn't open the semaphore object %s, errno = %d (%s).", s->name, err,
               strerror(err));
    ki::handle_delete(s);
    return KIVO_INVALID_HANDLE;
  }
  // Other users' processes open it too: the mode must not be cut by our mask.
  claim_file(s);
  s->owner = true;
  return s;
}

// Sleep before the next try of a timed wait: 11 sleeps of 1 ms, then 12 each
// of 2, 4, ... 64 ms, then 100 ms.
uint32_t backoff_ms(uint32_t sleeps_done) {
  if (sleeps_done < 11) return 1;
  uint32_t step = (sleeps_done - 11) / 12;
  return step < 6 ? 2u << step : 100u;
}

}  // namespace

namespace kivo::internal {

bool semaphore_wait_promptly(kivo_handle_t handle, uint32_t timeout_ms) {
  auto *s = KIVO_HANDLE_PEEK(Semaphore, handle, KIVO_HANDLE_TYPE_SEMAPHORE);
  if (s == nullptr) return false;
  const Deadline deadline = Deadline::after_ms(timeout_ms);
  for (;;) {
    int rc;
    if (deadline.is_forever()) {
      rc = sem_wait(s->semaphore);
    } else {
      timespec until = deadline.monotonic_timespec();
      rc = sem_clockwait(s->semaphore, CLOCK_MONOTONIC, &until);
    }
    if (rc == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace kivo::internal

extern "C" {

KIVO_TRACE_ONLY_MODULE(semaphore)

kivo_handle_t kivo_semaphore_create(const char *name, uint32_t initial_count) {
  return name == nullptr ? private_create(initial_count) : named_create(name, initial_count);
}

kivo_handle_t kivo_semaphore_open(const char *name) {
  RVON(name, KIVO_INVALID_HANDLE);
  Semaphore *s = named_alloc(name, KIVO_LOG_LEVEL_TRACE);
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  s->semaphore = sem_open(s->name, O_RDWR);
  if (s->semaphore == SEM_FAILED) {
    KIVO_TRACE("coundn't open semaphore object %s, errno = %d.", s->name, errno);
    ki::handle_delete(s);
    return KIVO_INVALID_HANDLE;
  }
  return s;
}

void kivo_semaphore_destroy(kivo_handle_t handle) {
  if (handle == nullptr) return;
  KIVO_HANDLE_CHECK(Semaphore, s, handle, KIVO_HANDLE_TYPE_SEMAPHORE);
  if (s->named) {
    sem_close(s->semaphore);
    if (s->owner && name_is_ours(s)) sem_unlink(s->name);
  } else {
    sem_destroy(s->semaphore);
    kivo_mem_free(s->semaphore);
  }
  ki::handle_delete(s);
}

bool kivo_semaphore_wait(kivo_handle_t handle, uint32_t timeout_ms) {
  KIVO_HANDLE_CHECK(Semaphore, s, handle, KIVO_HANDLE_TYPE_SEMAPHORE, false);
  if (timeout_ms == KIVO_WAIT_FOREVER) {
    // A signal does not end a wait without limit.
    while (sem_wait(s->semaphore) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // Polled on the monotonic clock: 0 is a single try.
  const ki::Deadline deadline = ki::Deadline::after_ms(timeout_ms);
  for (uint32_t sleeps = 0;; ++sleeps) {
    if (sem_trywait(s->semaphore) == 0) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
    if (deadline.expired()) return false;
    // Never sleep past the deadline: the last try comes at it.
    kivo_systick_sleep(deadline.sleep_ms(backoff_ms(sleeps)));
  }
}

void kivo_semaphore_release(kivo_handle_t handle, uint32_t count, int32_t *previous) {
  KIVO_HANDLE_CHECK(Semaphore, s, handle, KIVO_HANDLE_TYPE_SEMAPHORE);
  int value = 0;
  sem_getvalue(s->semaphore, &value);
  if (previous != nullptr) *previous = value;
  for (uint32_t i = 0; i < count; ++i) {
    if (sem_post(s->semaphore) != 0) break;  // at the platform's maximum
  }
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_SEMAPHORE, kivo_semaphore_destroy);
