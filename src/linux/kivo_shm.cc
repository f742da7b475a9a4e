// Named shared memory segments: a System V segment whose key comes from a
// name file in the root directory. The creator holds an exclusive flock on
// that file for the segment's lifetime, which is how everybody else tells a
// live creator from a leftover of a crashed one.
#include "kivo_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_shared_path.h"
#include "kivo_shm_internal.h"
#include "kivo_shm_scan.h"
#include "kivo_sync_internal.h"

namespace ki = kivo::internal;

namespace {

constexpr int kProjectId = 'R';

struct Shm {
  kivo_handle_header_t header;
  int fd = -1;  // the name file
  key_t key = -1;
  int shmid = -1;
  uint8_t *addr;  // attach address, null when not attached
  uint8_t *data;  // addr + the record
  bool creator;
  char path[PATH_MAX];
};
static_assert(sizeof(Shm) <= UINT16_MAX, "the handle's size must fit its header");

ki::CriticalSection g_cs;
kivo_handle_t g_created KIVO_GUARDED_BY(g_cs) = KIVO_INVALID_HANDLE;  // path -> Shm*

// The name file only tells openers the segment's length. On tmpfs
// reserving it would cost as much memory as the segment itself, so there
// the length is only set; elsewhere it is reserved, so a full disk shows
// now and not later. Same results as posix_fallocate: 0 or an error number.
int reserve_default(int fd, off_t offset, off_t length) {
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC)
    return ftruncate(fd, offset + length) == 0 ? 0 : errno;
  return posix_fallocate(fd, offset, length);
}

// The length reservation, replaceable by the tests (a full /dev/shm).
std::atomic<ki::FallocateFn> g_fallocate{reserve_default};

std::once_flag g_root_once;
char g_root[16];
std::atomic<const char *> g_root_override{nullptr};

Shm *shm_alloc() { return ki::handle_new<Shm>(KIVO_HANDLE_TYPE_SHM); }

// True when `path` still names the file open at `fd`: a name is removed only
// when it is still ours.
bool path_is_fd(const char *path, int fd) {
  struct stat a, b;
  return fd >= 0 && fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// What a leftover name file told us before it went: the key of its segment
// and whether its lock was free (its creator gone).
struct Leftover {
  key_t key = -1;
  bool unheld = false;
};

// Removes what is at `path` before a fresh name file is made there: a
// crashed creator's leftover (nobody holds its lock), our own or another
// user's (root may delete in the sticky root directory). A file whose
// creator is alive, a link or anything but a regular file is refused.
// False (logged) when the name cannot be used.
bool leftover_remove(const char *path, Leftover *left) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) {
    KIVO_ERROR("the share memory object [%s] is not a file we may use, errno = %d (%s).", path,
               S_ISLNK(st.st_mode) ? ELOOP : EPERM, strerror(S_ISLNK(st.st_mode) ? ELOOP : EPERM));
    return false;
  }
  // Never hangs: a regular file, opened without following a link.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat fst;
    bool same = fstat(fd, &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino;
    if (same && flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      KIVO_ERROR("the share memory object [%s] is held by a live creator.", path);
      return false;
    }
    if (same) {
      left->key = ftok(path, kProjectId);
      left->unheld = true;
    }
  }
  bool gone = (fd < 0 || path_is_fd(path, fd)) && unlink(path) == 0;
  int err = errno;
  if (fd >= 0) close(fd);
  if (!gone && err != ENOENT) {
    KIVO_WARN("Could not create share memory object [%s], errno = [%d] (%s).", path, err,
              strerror(err));
    return false;
  }
  if (st.st_uid != geteuid())
    KIVO_WARN("the share memory object [%s] of user %u was left over: made anew.", path,
              static_cast<unsigned>(st.st_uid));
  return true;
}

// Makes the name file anew (exclusively, so nothing planted in between is
// used) and takes the creator's lock on it. -1 on failure (logged).
int name_file_create(const char *path, Leftover *left) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!leftover_remove(path, left)) return -1;
    // Every user's processes open it: the mode is set through the
    // descriptor, whatever our creation mask.
    int fd = ki::shared_file_open(path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
    if (fd < 0) {
      int err = errno;
      if (err == EEXIST) continue;  // somebody made one meanwhile: look again
      if (err == ELOOP || err == EPERM)
        KIVO_ERROR("the share memory object [%s] is not a file we may use, errno = %d (%s).", path,
                   err, strerror(err));
      else
        KIVO_WARN("Could not create share memory object [%s], errno = [%d] (%s).", path, err,
                  strerror(err));
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int err = errno;
    KIVO_WARN("failed to lock the share memory object %s, errno = %d (%s).", path, err,
              strerror(err));
    if (path_is_fd(path, fd)) unlink(path);
    close(fd);
    return -1;
  }
  KIVO_WARN("Could not create share memory object [%s], errno = [%d] (%s).", path, EEXIST,
            strerror(EEXIST));
  return -1;
}

// A crashed creator's segment that its new name file no longer reaches (a
// new file, a new key): nobody attached and the old file's lock free, so
// nobody uses it. Removed, or it would stay for ever.
void orphan_remove(const Leftover &left, key_t now, const char *path) {
  if (!left.unheld || left.key == -1 || left.key == now) return;
  int id = shmget(left.key, 0, 0);
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 0) return;
  if (shmctl(id, IPC_RMID, nullptr) == 0)
    KIVO_WARN("removed segment %d (%zu bytes) left behind by the crashed creator of [%s].", id,
              static_cast<size_t>(ds.shm_segsz), path);
}

void clean_unused() {
  ki::shm_clean_unheld(ki::shm_root(), [](const std::string &path) {
    std::string line = "rm -f " + path;
    ki::syslog_send(5, line.c_str());
    fprintf(stderr, "%s\n", line.c_str());
  });
}

// Reserves the file's length, the length openers learn the segment's from.
bool reserve_length(Shm *s, const char *name, uint32_t size, off_t length) {
  int rc = g_fallocate.load()(s->fd, 0, length);
  if (rc == 0) return true;
  KIVO_ERROR("Could not set the size to %u for shm [%s], file = [%s], fd = [%d], errno = %d (%s).",
             size, name, s->path, s->fd, rc, strerror(rc));
  if (rc != ENOSPC && rc != ENOENT) return false;
  KIVO_WARN("remove unused share memory files.");
  clean_unused();
  rc = g_fallocate.load()(s->fd, 0, length);
  if (rc == 0) return true;
  KIVO_ERROR("Could not set the size to %u for shm [%s], file = [%s], fd = [%d], errno = %d (%s).",
             size, name, s->path, s->fd, rc, strerror(rc));
  return false;
}

// The segment of the creator's key: a leftover nobody has attached is reused
// (with its contents when large enough); one that others have attached is
// never taken over, since re-initialising it would pull it from under them.
bool segment_get(Shm *s, size_t length) {
  int id = shmget(s->key, 0, 0);
  if (id >= 0) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
      int err = errno;
      KIVO_ERROR("shmget(%s) failed, errno = %d (%s).", s->path, err, strerror(err));
      return false;
    }
    if (ds.shm_nattch > 0) {
      KIVO_ERROR("the segment of [%s] is attached by %lu processes, it is not taken over.", s->path,
                 static_cast<unsigned long>(ds.shm_nattch));
      return false;
    }
    if (ds.shm_segsz >= length) {
      s->shmid = id;
      return true;
    }
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
      int err = errno;
      KIVO_ERROR("shmget(%s) failed and IPC_RMID failed, errno = %d (%s).", s->path, err,
                 strerror(err));
      return false;
    }
  }
  id = shmget(s->key, length, IPC_CREAT | IPC_EXCL | SHM_NORESERVE | 0666);
  if (id < 0) {
    int err = errno;
    KIVO_ERROR("shmget(%s) failed, errno = %d (%s).", s->path, err, strerror(err));
    return false;
  }
  s->shmid = id;
  return true;
}

bool attach(Shm *s) {
  void *addr = shmat(s->shmid, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    int err = errno;
    KIVO_ERROR("shmat(%d) failed, errno = %d (%s).", s->shmid, err, strerror(err));
    return false;
  }
  s->addr = static_cast<uint8_t *>(addr);
  s->data = s->addr + ki::kShmRecordSize;
  return true;
}

std::atomic_ref<uint32_t> tag_of(uint8_t *addr) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(addr));
}

uint32_t &recorded_size(uint8_t *addr) { return *reinterpret_cast<uint32_t *>(addr + 4); }

// Releases everything the handle holds; the creator's segment and name file
// go with it.
void shm_release(Shm *s) {
  if (s->addr != nullptr && shmdt(s->addr) != 0) {
    int err = errno;
    KIVO_ERROR("shmdt(%p) failed, errno = %d (%s).", s->addr, err, strerror(err));
  }
  s->addr = s->data = nullptr;
  if (s->creator) {
    if (s->shmid >= 0 && shmctl(s->shmid, IPC_RMID, nullptr) != 0) {
      int err = errno;
      KIVO_ERROR("shmctl(%d, IPC_RMID, NULL) failed, errno = %d (%s).", s->shmid, err,
                 strerror(err));
    }
    if (s->path[0] != '\0' && path_is_fd(s->path, s->fd) && unlink(s->path) != 0) {
      int err = errno;
      KIVO_ERROR("remove(%s) failed, errno = %d (%s).", s->path, err, strerror(err));
    }
  }
  if (s->fd >= 0) close(s->fd);
  ki::handle_delete(s);
}

// A new segment object holding the path of its name file, or null (logged).
Shm *shm_alloc_named(const char *name) {
  Shm *s = shm_alloc();
  if (s == nullptr) {
    KIVO_ERROR("cannot allocate memory for share memory item!");
    return nullptr;
  }
  if (!ki::shm_name_path(name, s->path, sizeof s->path)) {
    KIVO_ERROR("fail to copy name for share memory!");
    ki::handle_delete(s);
    return nullptr;
  }
  return s;
}

kivo_handle_t shm_create(const char *name, uint32_t size) KIVO_REQUIRES(g_cs) {
  Shm *s = shm_alloc_named(name);
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  if (g_created != nullptr && kivo_hash_find(g_created, s->path, nullptr)) {
    KIVO_ERROR("the share memory object [%s] already been created previously.", name);
    ki::handle_delete(s);
    return KIVO_INVALID_HANDLE;
  }
  const size_t length = static_cast<size_t>(size) + ki::kShmRecordSize;
  Leftover left;
  s->fd = name_file_create(s->path, &left);
  // From here on the handle is the creator's: releasing it removes what it
  // made, name file included.
  s->creator = s->fd >= 0;
  bool ok = s->fd >= 0 && reserve_length(s, name, size, static_cast<off_t>(length));
  if (ok) {
    s->key = ftok(s->path, kProjectId);
    if (s->key == -1) {
      int err = errno;
      KIVO_ERROR("ftok(%s) failed, errno = %d (%s).", s->path, err, strerror(err));
      ok = false;
    } else {
      orphan_remove(left, s->key, s->path);
    }
  }
  ok = ok && segment_get(s, length) && attach(s);
  if (ok && g_created != nullptr && kivo_hash_add(g_created, s->path, s) == nullptr) {
    KIVO_ERROR("cannot allocate memory for share memory item!");
    ok = false;
  }
  if (!ok) {
    shm_release(s);
    return KIVO_INVALID_HANDLE;
  }
  recorded_size(s->addr) = size;
  // Openers trust the record once they see the tag.
  tag_of(s->addr).store(ki::kShmTag, std::memory_order_release);
  return s;
}

}  // namespace

namespace kivo::internal {

const char *shm_root() {
  if (const char *dir = g_root_override.load(std::memory_order_acquire)) return dir;
  std::call_once(g_root_once, [] {
    struct stat st;
    snprintf(g_root, sizeof g_root, "%s",
             stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
    KIVO_TRACE("shm_root_path = [%s]", g_root);
  });
  return g_root;
}

void shm_set_root_for_testing(const char *dir) {
  static std::string saved;
  if (dir == nullptr) {
    g_root_override.store(nullptr, std::memory_order_release);
    return;
  }
  g_root_override.store(nullptr, std::memory_order_release);
  saved = dir;
  g_root_override.store(saved.c_str(), std::memory_order_release);
}

void shm_set_fallocate_for_testing(FallocateFn fn) {
  g_fallocate.store(fn != nullptr ? fn : reserve_default);
}

bool shm_creator_gone(void *shm) {
  Shm *s = KIVO_HANDLE_AS(Shm, shm, KIVO_HANDLE_TYPE_SHM);
  if (s == nullptr || s->creator || s->fd < 0) return false;
  if (flock(s->fd, LOCK_SH | LOCK_NB) != 0) return false;
  flock(s->fd, LOCK_UN);
  return true;
}

bool shm_name_path(const char *name, char *buf, size_t size) {
  if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) return false;
  int n = snprintf(buf, size, "%s/%s%s", shm_root(), kShmFilePrefix, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace kivo::internal

extern "C" {

bool kivo_shm_init(void) try {
  KIVO_TRACE("");
  ki::shm_root();
  if (g_cs.handle() == KIVO_INVALID_HANDLE && !g_cs.create()) {
    KIVO_DEBUG("RVOF(htbl_shm_created_cs != ((void*)0),false) failed");
    return false;
  }
  g_cs.enter();
  bool had = g_created != nullptr;
  if (!had) g_created = kivo_hash_create(0);
  bool ok = g_created != nullptr;
  g_cs.leave();
  if (!ok) {
    KIVO_DEBUG("RVOF(htbl_shm_created != ((void*)0),false) failed");
    return false;
  }
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_shm_uninit(void) try {
  KIVO_TRACE("");
  g_cs.enter();
  kivo_hash_destroy(g_created);
  g_created = KIVO_INVALID_HANDLE;
  g_cs.leave();
  g_cs.destroy();
}
KIVO_CATCH_ALL()

kivo_handle_t kivo_shm_create(const char *name, uint32_t size) try {
  KIVO_DEBUG("name = %s, size = %u", name != nullptr ? name : "(null)", size);
  if (name == nullptr) return KIVO_INVALID_HANDLE;
  if (strlen(name) >= KIVO_NAME_MAX) {
    KIVO_ERROR("name = %s is too long ", name);
    return KIVO_INVALID_HANDLE;
  }
  if (name[0] == '\0' || strchr(name, '/') != nullptr) {
    KIVO_ERROR("name = [%s] is not a file name", name);
    return KIVO_INVALID_HANDLE;
  }
  g_cs.enter();
  kivo_handle_t h = shm_create(name, size);
  g_cs.leave();
  return h;
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_share_memory_create(const char *name, uint32_t size) try {
  return kivo_shm_create(name, size);
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_shm_open(const char *name) try {
  RVON(name, KIVO_INVALID_HANDLE);
  KIVO_DEBUG("name = [%s]", name);
  if (strlen(name) >= KIVO_NAME_MAX) {
    KIVO_ERROR("The name of the share memory object is too long.");
    return KIVO_INVALID_HANDLE;
  }
  Shm *s = shm_alloc_named(name);
  if (s == nullptr) return KIVO_INVALID_HANDLE;
  bool ok = false;
  do {
    // Never through a link, and never hanging on a planted FIFO.
    s->fd = open(s->path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
      int err = errno;
      KIVO_TRACE("Could not open the share memory object %s, error = %d (%s).", s->path, err,
                 strerror(err));
      break;
    }
    struct stat st;
    if (fstat(s->fd, &st) != 0) {
      int err = errno;
      KIVO_ERROR("Could not get file status for share memory object %s, error = %d (%s).", s->path,
                 err, strerror(err));
      break;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(ki::kShmRecordSize) ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX + uint64_t{ki::kShmRecordSize}) {
      KIVO_ERROR("share memory object %s records no segment (mode 0%o, %lld bytes).", s->path,
                 static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size));
      break;
    }
    s->key = ftok(s->path, kProjectId);
    if (s->key == -1) {
      int err = errno;
      KIVO_ERROR("ftok(%s) failed, errno = %d (%s).", s->path, err, strerror(err));
      break;
    }
    s->shmid = shmget(s->key, static_cast<size_t>(st.st_size), 0);
    if (s->shmid < 0) {
      int err = errno;
      KIVO_ERROR("shmget(%s) failed, errno = %d (%s).", s->path, err, strerror(err));
      break;
    }
    struct shmid_ds ds;
    if (shmctl(s->shmid, IPC_STAT, &ds) != 0) {
      int err = errno;
      KIVO_ERROR("shmget(%s) failed, errno = %d (%s).", s->path, err, strerror(err));
      break;
    }
    BOF(attach(s));
    uint32_t tag = tag_of(s->addr).load(std::memory_order_acquire);
    if (tag != ki::kShmTag) {
      KIVO_ERROR("invalid share memory flag %x!", tag);
      break;
    }
    uint64_t recorded = recorded_size(s->addr);
    if (recorded + ki::kShmRecordSize > ds.shm_segsz) {
      KIVO_ERROR("share memory object %s records %llu bytes in a segment of %zu bytes.", s->path,
                 static_cast<unsigned long long>(recorded), static_cast<size_t>(ds.shm_segsz));
      break;
    }
    ok = true;
  } while (false);
  if (!ok) {
    shm_release(s);
    return KIVO_INVALID_HANDLE;
  }
  return s;
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_share_memory_open(const char *name) try { return kivo_shm_open(name); }
KIVO_CATCH_ALL(nullptr)

bool kivo_shm_destroy(kivo_handle_t shm_handle) try {
  void *shm = shm_handle;
  RVON(shm, false);
  KIVO_HANDLE_CHECK(Shm, s, shm_handle, KIVO_HANDLE_TYPE_SHM, false);
  if (s->creator) {
    g_cs.enter();
    void *found = nullptr;
    if (g_created != nullptr && kivo_hash_find(g_created, s->path, &found) && found == s)
      kivo_hash_remove_ex(g_created, s->path, strlen(s->path));
    g_cs.leave();
  }
  shm_release(s);
  return true;
}
KIVO_CATCH_ALL(false)

bool kivo_shm_delete(const char *name) try {
  char path[PATH_MAX];
  RVOF(ki::shm_name_path(name, path, sizeof path), false);
  return kivo_file_delete(path);
}
KIVO_CATCH_ALL(false)

void *kivo_shm_ptr(kivo_handle_t handle) try {
  Shm *s = KIVO_HANDLE_AS(Shm, handle, KIVO_HANDLE_TYPE_SHM);
  return s != nullptr ? s->data : nullptr;
}
KIVO_CATCH_ALL(nullptr)

void *kivo_share_memory_get_buffer(kivo_handle_t handle) try { return kivo_shm_ptr(handle); }
KIVO_CATCH_ALL(nullptr)

uint32_t kivo_shm_size(kivo_handle_t handle) try {
  Shm *s = KIVO_HANDLE_AS(Shm, handle, KIVO_HANDLE_TYPE_SHM);
  return s != nullptr && s->addr != nullptr ? recorded_size(s->addr) : 0;
}
KIVO_CATCH_ALL(0)

uint32_t kivo_share_memory_size(kivo_handle_t handle) try { return kivo_shm_size(handle); }
KIVO_CATCH_ALL(0)

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_SHM, kivo_shm_destroy);
