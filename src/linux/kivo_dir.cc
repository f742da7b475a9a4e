// Directory creation, tests and path splitting.
#include "kivo_dir.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "kivo_mem.h"
#include "kivo_handle.h"
#include "kivo_shared_path.h"

namespace {

constexpr size_t kWorkPathMax = 4096;
constexpr uint32_t kDefaultMode = 0775;

// A string owned by the library for one thread until the same function runs
// again in that thread; freed when the thread ends.
class ThreadText {
 public:
  ~ThreadText() { kivo_mem_free(text_); }
  const char *replace(char *text) {
    kivo_mem_free(text_);
    text_ = text;
    return text;
  }

 private:
  char *text_ = nullptr;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Position of the last separator, scanning down to (not including) the
// first character, or -1.
long last_separator(const char *path, size_t length) {
  for (size_t i = length; i > 1; --i) {
    if (is_separator(path[i - 1])) return static_cast<long>(i - 1);
  }
  return -1;
}

char *copy_text(const char *text, size_t length) {
  auto *copy = static_cast<char *>(kivo_mem_alloc(length + 1));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

// Creates one directory of the walk. A directory that exists already is
// fine; anything else under that name (a regular file) is not. The mode is
// set through a descriptor of the directory just made, never by name (a
// link swapped in would be followed), and not by clearing the process-wide
// umask, which would race with files other threads create meanwhile.
int make_one_dir(const char *path, mode_t mode) {
  if (kivo::internal::dir_make_exact(path, mode) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(dir)

int kivo_dir_create(const char *dir_path, uint32_t mode) {
  RVON(dir_path, -1);
  mode = (mode == 0 ? kDefaultMode : mode) & 07777;
  char work[kWorkPathMax];
  size_t length = strlen(dir_path);
  int err = 0;
  if (length == 0) {
    err = ENOENT;
  } else if (length + 2 > sizeof(work)) {
    err = ENAMETOOLONG;  // no room for the path, a '/' and the terminator
  } else {
    memcpy(work, dir_path, length);
    if (work[length - 1] != '/') work[length++] = '/';
    work[length] = '\0';
    // From the second character, so a leading '/' is never made on its own.
    for (char *p = work + 1; *p != '\0' && err == 0; ++p) {
      if (*p != '/') continue;
      *p = '\0';
      err = make_one_dir(work, mode);
      *p = '/';
    }
  }
  if (err != 0) {
    KIVO_ERROR("create directory %s failed, error = %d (%s)", dir_path, err, strerror(err));
    return -1;
  }
  return 0;
}

int kivo_dir_create_for_file(const char *file_path) {
  return kivo_dir_create(kivo_dir_get_dirname(file_path), 0);
}

bool kivo_dir_is_exist(const char *dir_path) {
  RVON(dir_path, false);
  struct stat st;
  int rc = stat(dir_path, &st);
  RVOF(0 == rc, false);
  return S_ISDIR(st.st_mode);
}

const char *kivo_dir_get_dirname(const char *path) {
  thread_local ThreadText slot;
  slot.replace(nullptr);
  RVON(path, NULL);
  long cut = last_separator(path, strlen(path));
  char *result = cut < 0 ? copy_text(".", 1) : copy_text(path, static_cast<size_t>(cut));
  RVON(result, NULL);
  return slot.replace(result);
}

const char *kivo_dir_get_basename(const char *path) {
  thread_local ThreadText slot;
  slot.replace(nullptr);
  RVON(path, NULL);
  size_t length = strlen(path);
  long cut = last_separator(path, length);
  size_t from = cut < 0 ? length : static_cast<size_t>(cut) + 1;
  char *result = copy_text(path + from, length - from);
  RVON(result, NULL);
  return slot.replace(result);
}

char kivo_dir_symbol_char(void) { return '/'; }

uint64_t kivo_dir_free_space_size(const char *path) {
  RVON(path, 0);
  struct statfs fs;
  if (statfs(path, &fs) != 0) {
    int err = errno;
    KIVO_ERROR("statfs failed, error = %d (%s)", err, strerror(err));
    return 0;
  }
  return static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_bsize);
}

}  // extern "C"
