// Writing a whole buffer to a file. Where nobody can tell the difference, a
// regular file is replaced atomically: the bytes go to a temporary file in
// the same directory, which is synced and renamed over the old one, so a
// failed write leaves the old content intact. Everywhere else (a file of
// another owner, one with several links, a device, a directory that takes no
// new file) the file is truncated and written in place, as callers expect:
// its owner, links and identity stay.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "kivo_dir.h"
#include "kivo_file.h"
#include "kivo_internal.h"

namespace {

constexpr int kTempAttempts = 16;
constexpr size_t kTempBaseMax = 200;  // keeps ".<base>.<suffix>" under NAME_MAX

std::atomic<unsigned> temp_counter{0};

// Writes, syncs and closes; the first error wins.
int finish_file(int fd, const void *buffer, size_t size, bool sync) {
  int err = kivo::internal::write_all(fd, buffer, size);
  if (err == 0 && sync && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

// The file a symbolic link names, so the link itself is kept. False for a
// link that names nothing yet: writing through it creates its file.
bool resolve_target(const char *path, std::string *target) {
  struct stat st;
  *target = path;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  char *real = realpath(path, nullptr);
  if (real == nullptr) return false;
  *target = real;
  free(real);
  return true;
}

std::string temp_path_for(const std::string &target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > kTempBaseMax) base.resize(kTempBaseMax);
  unsigned random = 0;
  if (getrandom(&random, sizeof(random), GRND_NONBLOCK) != sizeof(random)) random = 0;
  char suffix[32];
  snprintf(suffix, sizeof(suffix), ".%x%x%x", static_cast<unsigned>(getpid()), random,
           temp_counter.fetch_add(1, std::memory_order_relaxed));
  return dir + "." + base + suffix;
}

// Creates a fresh temporary file beside `target`; mode 0666 lets the umask
// apply as it would to the file itself. -1 with errno set on failure.
int create_temp(const std::string &target, std::string *temp) {
  for (int i = 0; i < kTempAttempts; ++i) {
    *temp = temp_path_for(target);
    int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void sync_directory_of(const std::string &target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

void log_write_failure(const char *path, int err) {
  KIVO_ERROR("write %s failed, error = %d (%s)", path, err, strerror(err));
}

// Room for `size` bytes from the start of a regular file, reserved before
// any old byte is overwritten, without changing what the file shows: 0, or
// the errno that says the space cannot be had. A file system that reserves
// nothing this way gets the plain write.
int reserve_in_place(int fd, size_t size, off_t old_size) {
  if (size == 0) return 0;
  if (size > (size_t)INT64_MAX) return EFBIG;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)size) == 0) return 0;
  int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return 0;
  // Blocks that a failed reservation took past the end are given back.
  (void)ftruncate(fd, old_size);
  return err;
}

// In place: the new length is reserved first, so a full disk fails the call
// with the old content intact; then write from the start, cut what is left
// of a longer old content, sync (regular files only; devices and FIFOs have
// nothing to reserve, cut or sync).
bool write_in_place(const char *path, const std::string &target, const void *buffer, size_t size) {
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    KIVO_ERROR("fail to open %s for write", path);
    return false;
  }
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  int err = 0;
  if (regular) {
    err = reserve_in_place(fd, size, st.st_size);
    if (err != 0) {
      close(fd);
      log_write_failure(path, err);
      return false;
    }
    err = kivo::internal::write_all(fd, buffer, size);
    if (err == 0 && ftruncate(fd, (off_t)size) != 0) err = errno;
    if (err != 0) {
      close(fd);
      log_write_failure(path, err);
      return false;
    }
    err = finish_file(fd, nullptr, 0, true);
  } else {
    // A device or FIFO: no truncation to ask for, the bytes just go.
    err = finish_file(fd, buffer, size, false);
  }
  if (err != 0) log_write_failure(path, err);
  return err == 0 && size > 0;
}

// A rename leaves a new file in the old one's place. That is invisible only
// for a regular file of ours with no other link: anything else would change
// its owner or cut its links.
bool replace_is_invisible(const struct stat &old) {
  return S_ISREG(old.st_mode) && old.st_uid == geteuid() && old.st_nlink == 1;
}

bool write_buffer(const char *path, const void *buffer, size_t size) {
  std::string target;
  if (!resolve_target(path, &target)) return write_in_place(path, target, buffer, size);
  struct stat old;
  bool exists = stat(target.c_str(), &old) == 0;
  // A file we may not write stays refused, though its directory would let
  // us replace it.
  if (exists && S_ISREG(old.st_mode) && access(target.c_str(), W_OK) != 0) {
    KIVO_ERROR("fail to open %s for write", path);
    return false;
  }
  if (exists && !replace_is_invisible(old)) return write_in_place(path, target, buffer, size);

  std::string temp;
  int fd = create_temp(target, &temp);
  if (fd < 0 && errno == ENOENT && kivo_dir_create_for_file(target.c_str()) == 0) {
    fd = create_temp(target, &temp);
  }
  if (fd < 0) {
    // The directory takes no new file (read-only, not ours): in place.
    if (exists) return write_in_place(path, target, buffer, size);
    KIVO_ERROR("fail to open %s for write", path);
    return false;
  }
  if (exists) {
    // The new file takes the old one's place with its group and permissions
    // (group first: a change of group clears the set-id bits). Where they
    // cannot be given, the replacement would show: write in place.
    bool same = old.st_gid == getegid() || fchown(fd, (uid_t)-1, old.st_gid) == 0;
    same = same && fchmod(fd, old.st_mode & 07777) == 0;
    if (!same) {
      close(fd);
      unlink(temp.c_str());
      return write_in_place(path, target, buffer, size);
    }
  }
  int err = finish_file(fd, buffer, size, true);
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    log_write_failure(path, err);
    return false;
  }
  sync_directory_of(target);
  // No whole item of zero bytes is written: false, but the file is empty now.
  return size > 0;
}

}  // namespace

namespace kivo::internal {

int write_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t put = write(fd, p, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += put;
    size -= static_cast<size_t>(put);
  }
  return 0;
}

}  // namespace kivo::internal

extern "C" bool kivo_file_write_buffer(const char *path, const void *buffer, size_t size) try {
  RVON(path, false);
  RVOT(buffer == NULL && size > 0, false);
  try {
    return write_buffer(path, buffer, size);
  } catch (const std::bad_alloc &) {
    KIVO_ERROR("fail to open %s for write", path);
    return false;
  }
}
KIVO_CATCH_ALL(false)
