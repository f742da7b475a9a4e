/*
 * Creates files and directories in places other users can write, or vets the ones already there.
 * Both functions turn to an existing entry only when they did not make one themselves, and both
 * judge it by its type and owner. Results are 0 or a descriptor, else -1 with errno set after any
 * logging or closing.
 */
#include "kivo_proc_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo.h"
#include "kivo_log.h"

namespace kivo::internal::proc_files {

namespace {

bool ours_or_root(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

}  // namespace

int make_dir(const char *dir, mode_t mode) {
  // The umask can cut the mode given to mkdir, but not the one given to fchmod: 0777 under umask
  // 022 would end as 0755. Until then the directory is closed to others.
  if (mkdir(dir, 0700) == 0) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        fchmod(fd, mode) != 0) {
      // Once the open has worked, any failed check is reported as EPERM. The new directory stays
      // in place.
      int e = fd < 0 ? errno : EPERM;
      if (fd >= 0) close(fd);
      KIVO_ERROR("cannot set up directory %s", dir);
      errno = e;
      return -1;
    }
    close(fd);
    return 0;
  }
  if (errno != EEXIST) return -1;
  struct stat st;
  if (lstat(dir, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    KIVO_ERROR("%s is not a directory (a link or another file): refused", dir);
    errno = ENOTDIR;
    return -1;
  }
  if (ours_or_root(st)) return 0;
  if ((st.st_mode & S_ISVTX) != 0) {
    KIVO_WARN("%s belongs to user %u; used since it is sticky", dir, (unsigned)st.st_uid);
    return 0;
  }
  KIVO_ERROR("%s belongs to user %u: refused", dir, (unsigned)st.st_uid);
  errno = EPERM;
  return -1;
}

int open_file(const char *path, int access, bool create, mode_t mode, bool *created) {
  if (created != nullptr) *created = false;
  if (create) {
    int fd = open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (fchmod(fd, mode) != 0) {
        int e = errno;
        close(fd);
        unlink(path);
        errno = e;
        return -1;
      }
      if (created != nullptr) *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  // With O_PATH, O_NOFOLLOW yields a descriptor of the link itself, so fstat can see S_ISLNK
  // below.
  int pfd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return -1;
  struct stat st;
  if (fstat(pfd, &st) != 0) {
    int e = errno;
    close(pfd);
    errno = e;
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    close(pfd);
    KIVO_ERROR("%s is a link: refused", path);
    errno = ELOOP;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || !ours_or_root(st)) {
    close(pfd);
    KIVO_ERROR("%s is not a regular file of ours: refused", path);
    errno = EPERM;
    return -1;
  }
  // Reopen what was checked, not whatever the name points at by now.
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", pfd);
  // No O_NOFOLLOW here: the /proc entry is itself a link.
  int fd = open(self, access | O_CLOEXEC);
  int e = errno;
  close(pfd);
  errno = e;
  return fd;
}

}  // namespace kivo::internal::proc_files
