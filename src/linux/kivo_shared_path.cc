// Make-or-check of shared directories and link-safe opens inside them.
#include "kivo_shared_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kivo.h"

namespace kivo::internal {

namespace {

// A name removed and re-made by someone else between our two opens sends
// us round again; more rounds than this is somebody playing games.
constexpr int kOpenAttempts = 8;

std::atomic<void (*)(const char *)> g_after_mkdir{nullptr};
std::atomic<void (*)(const char *)> g_before_set_mode{nullptr};

int fail_with(int err) {
  errno = err;
  return -1;
}

// The /proc name of a descriptor: it reaches the very inode the descriptor
// holds (also for O_PATH descriptors, which fchmod refuses), never the name
// it was opened by.
struct ProcName {
  explicit ProcName(int fd) { snprintf(text, sizeof(text), "/proc/self/fd/%d", fd); }
  char text[32];
};

const char *kind_of(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFLNK:
      return "a symbolic link";
    case S_IFDIR:
      return "a directory";
    case S_IFREG:
      return "a regular file";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    default:
      return "a device";
  }
}

// Checks the directory just opened, adds the sticky bit to one of ours that
// lacks it.
int check_dir_fd(const char *dir, int fd, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    KIVO_ERROR("shared directory %s is %s, not a directory", dir, kind_of(st.st_mode));
    return fail_with(ENOTDIR);
  }
  if (owned_by_us_or_root(st)) {
    if (st.st_uid == geteuid() && (mode & S_ISVTX) && !(st.st_mode & S_ISVTX))
      (void)fchmod(fd, (st.st_mode & 07777) | S_ISVTX);
    return 0;
  }
  if (st.st_mode & S_ISVTX) {
    KIVO_WARN("shared directory %s belongs to user %u; used because it is sticky", dir,
              (unsigned)st.st_uid);
    return 0;
  }
  KIVO_ERROR("shared directory %s belongs to user %u and is not sticky; refused", dir,
             (unsigned)st.st_uid);
  return fail_with(EPERM);
}

}  // namespace

void testing_set_after_mkdir_hook(void (*hook)(const char *path)) {
  g_after_mkdir.store(hook, std::memory_order_release);
}

void testing_set_before_set_mode_hook(void (*hook)(const char *path)) {
  g_before_set_mode.store(hook, std::memory_order_release);
}

bool owned_by_us_or_root(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

int dir_make_exact(const char *path, mode_t mode) {
  // 0700 first: nobody else can enter or fill it before its mode is set.
  if (mkdir(path, 0700) != 0) return -1;
  if (auto hook = g_after_mkdir.load(std::memory_order_acquire)) hook(path);
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for a link or a file between the two calls.
    int e = errno == ELOOP ? ENOTDIR : errno;
    KIVO_ERROR("directory %s was replaced while being made", path);
    return fail_with(e);
  }
  struct stat st;
  int rc = -1;
  if (fstat(fd, &st) != 0) {
    rc = -1;
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    KIVO_ERROR("directory %s was replaced while being made", path);
    errno = EPERM;
  } else {
    rc = fchmod(fd, mode & 07777);
  }
  int e = errno;
  close(fd);
  errno = e;
  return rc;
}

int shared_dir_make(const char *dir, mode_t mode) {
  if (dir == nullptr || *dir == '\0') return fail_with(EINVAL);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (dir_make_exact(dir, mode) == 0) return 0;
    if (errno != EEXIST) {
      int e = errno;
      KIVO_ERROR("cannot make shared directory %s, error = %d (%s)", dir, e, strerror(e));
      return fail_with(e);
    }
    struct stat st;
    if (lstat(dir, &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: make it again
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      KIVO_ERROR("shared directory %s is %s, not a directory", dir, kind_of(st.st_mode));
      return fail_with(ENOTDIR);
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      int e = errno == ELOOP ? ENOTDIR : errno;
      KIVO_ERROR("shared directory %s cannot be opened, error = %d (%s)", dir, e, strerror(e));
      return fail_with(e);
    }
    int rc = check_dir_fd(dir, fd, mode);
    int e = errno;
    close(fd);
    errno = e;
    return rc;
  }
  KIVO_ERROR("shared directory %s keeps changing; refused", dir);
  return fail_with(EAGAIN);
}

namespace {

int open_shared(const char *path, int flags, mode_t mode, bool *created, bool any_owner) {
  if (created != nullptr) *created = false;
  if (path == nullptr || *path == '\0') return fail_with(EINVAL);
  const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (flags & O_CREAT) {
      int fd = open(path, base | O_CREAT | O_EXCL, mode & 0777);
      if (fd >= 0) {
        if (fchmod(fd, mode & 07777) != 0) {
          int e = errno;
          close(fd);
          unlink(path);
          return fail_with(e);
        }
        if (created != nullptr) *created = true;
        return fd;
      }
      if (errno != EEXIST || (flags & O_EXCL)) return -1;
    }
    // Look before opening for use: opening a planted FIFO or device could
    // block or act; the checked entry is then reopened through its /proc
    // name, which reaches that very inode whatever the name now holds.
    int pfd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
      if (errno == ENOENT && (flags & O_CREAT)) continue;  // removed meanwhile
      return -1;
    }
    struct stat st;
    int err = 0;
    if (fstat(pfd, &st) != 0) {
      err = errno;
    } else if (S_ISLNK(st.st_mode)) {
      KIVO_ERROR("%s is a symbolic link; refused", path);
      err = ELOOP;
    } else if (!S_ISREG(st.st_mode)) {
      KIVO_ERROR("%s is %s, not a regular file; refused", path, kind_of(st.st_mode));
      err = EPERM;
    } else if (!any_owner && !owned_by_us_or_root(st)) {
      KIVO_ERROR("%s belongs to user %u; refused", path, (unsigned)st.st_uid);
      err = EPERM;
    }
    int fd = -1;
    if (err == 0) {
      fd = open(ProcName(pfd).text, base & ~O_NOFOLLOW);
      // A lock file we may not write is locked through a read-only open.
      if (fd < 0 && errno == EACCES && any_owner && (base & O_ACCMODE) != O_RDONLY)
        fd = open(ProcName(pfd).text, (base & ~(O_NOFOLLOW | O_ACCMODE)) | O_RDONLY);
      if (fd < 0) err = errno;
    }
    close(pfd);
    if (err == 0 && (flags & O_TRUNC) && ftruncate(fd, 0) != 0) err = errno;
    if (err == 0) return fd;
    if (fd >= 0) close(fd);
    return fail_with(err);
  }
  return fail_with(EAGAIN);
}

}  // namespace

int shared_file_open(const char *path, int flags, mode_t mode, bool *created) {
  return open_shared(path, flags, mode, created, false);
}

int shared_lock_file_open(const char *path, int flags, mode_t mode) {
  return open_shared(path, (flags & ~O_TRUNC) | O_CREAT, mode, nullptr, true);
}

int shared_entry_open(const char *path, int flags, struct stat *st) {
  if (path == nullptr || *path == '\0') return fail_with(EINVAL);
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    int e = errno;
    close(fd);
    return fail_with(e);
  }
  return fd;
}

int shared_path_set_mode(const char *path, mode_t type, mode_t mode) {
  if (path == nullptr || *path == '\0') return fail_with(EINVAL);
  if (auto hook = g_before_set_mode.load(std::memory_order_acquire)) hook(path);
  struct stat st;
  int fd = shared_entry_open(path, O_PATH, &st);
  if (fd < 0) return -1;
  int err = 0;
  if ((st.st_mode & S_IFMT) != (type & S_IFMT) || st.st_uid != geteuid()) {
    KIVO_ERROR("%s is %s of user %u, not the one we made; mode left alone", path,
               kind_of(st.st_mode), (unsigned)st.st_uid);
    err = EPERM;
  } else if (chmod(ProcName(fd).text, mode & 07777) != 0) {
    err = errno;
  }
  close(fd);
  if (err != 0) return fail_with(err);
  return 0;
}

}  // namespace kivo::internal
