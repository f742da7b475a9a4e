// Directory handles and iteration over their entries.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "kivo_dir.h"
#include "kivo_dir_testing.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

constexpr size_t kPathNameMax = 4096;

std::atomic<bool> ignore_entry_types{false};

struct DirHandle {
  kivo_handle_header_t header;
  DIR *stream;
  char *path;
};

// Type of a d_type-less entry (some file systems report DT_UNKNOWN), without
// following a symbolic link, so the answer matches what d_type would say.
unsigned char entry_type(DIR *stream, const struct dirent *dent) {
  if (dent->d_type != DT_UNKNOWN && !ignore_entry_types.load(std::memory_order_relaxed)) {
    return dent->d_type;
  }
  struct stat st;
  if (fstatat(dirfd(stream), dent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return IFTODT(st.st_mode);
}

bool is_dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

struct kivo_dir_itor {
  DirHandle *dir;
  struct dirent *dent;  // owned by the stream, valid until its next read
  unsigned char type;   // DT_* of the entry, resolved when the stream did not say
};

namespace {

// Moves to the next entry other than "." and ".."; frees the iterator and
// returns null at the end of the stream.
kivo_dir_itor_t *advance(kivo_dir_itor_t *itor) {
  for (;;) {
    struct dirent *dent = readdir(itor->dir->stream);
    if (dent == nullptr) break;
    if (is_dot_or_dot_dot(dent->d_name)) continue;
    itor->dent = dent;
    itor->type = entry_type(itor->dir->stream, dent);
    return itor;
  }
  kivo_mem_free(itor);
  return nullptr;
}

}  // namespace

void kivo::internal::testing_dir_ignore_entry_types(bool ignore) { ignore_entry_types = ignore; }

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_DIR, kivo_dir_destroy);

extern "C" {

kivo_handle_t kivo_dir_open(const char *dir_path) {
  RVON(dir_path, KIVO_INVALID_HANDLE);
  DirHandle *d = ki::handle_new<DirHandle>(KIVO_HANDLE_TYPE_DIR);
  RVON(d, KIVO_INVALID_HANDLE);
  size_t length = strlen(dir_path);
  d->path = static_cast<char *>(kivo_mem_alloc(length + 1));
  if (d->path == nullptr) {
    KIVO_DEBUG("%s", "RVON(d->path,KIVO_INVALID_HANDLE) failed");
    ki::handle_delete(d);
    return KIVO_INVALID_HANDLE;
  }
  memcpy(d->path, dir_path, length);
  d->stream = opendir(dir_path);
  if (d->stream == nullptr) {
    int err = errno;
    KIVO_ERROR("fail to open dir %s, error = %d (%s)", dir_path, err, strerror(err));
    kivo_mem_free(d->path);
    ki::handle_delete(d);
    return KIVO_INVALID_HANDLE;
  }
  return d;
}

void kivo_dir_destroy(kivo_handle_t dir) {
  RON(dir);
  KIVO_HANDLE_CHECK(DirHandle, d, dir, KIVO_HANDLE_TYPE_DIR);
  kivo_mem_free(d->path);
  if (d->stream != nullptr) closedir(d->stream);
  ki::handle_delete(d);
}

kivo_dir_itor_t *kivo_dir_read_begin(kivo_handle_t dir) {
  RVON(dir, NULL);
  KIVO_HANDLE_CHECK(DirHandle, d, dir, KIVO_HANDLE_TYPE_DIR, nullptr);
  auto *itor = static_cast<kivo_dir_itor_t *>(kivo_mem_alloc(sizeof(kivo_dir_itor_t)));
  RVON(itor, NULL);
  itor->dir = d;
  rewinddir(itor->dir->stream);
  return advance(itor);
}

kivo_dir_itor_t *kivo_dir_read_next(kivo_handle_t dir, kivo_dir_itor_t *itor) {
  RVON(itor, NULL);
  if (itor->dir != dir) {
    KIVO_WARN("dir handle mismatch!");
    return nullptr;
  }
  return advance(itor);
}

void kivo_dir_read_end(kivo_handle_t dir, kivo_dir_itor_t *itor) {
  RON(itor);
  if (itor->dir != dir) {
    KIVO_WARN("dir handle mismatch!");
    return;
  }
  kivo_mem_free(itor);
}

bool kivo_dir_itor_is_directory(const kivo_dir_itor_t *itor) {
  RVON(itor, false);
  RVON(itor->dent, false);
  return itor->type == DT_DIR;
}

bool kivo_dir_itor_is_file(const kivo_dir_itor_t *itor) {
  RVON(itor, false);
  RVON(itor->dent, false);
  return itor->type == DT_REG;
}

// The name getters log the same trace as the predicates above.
const char *kivo_dir_itor_name(const kivo_dir_itor_t *itor) {
  if (itor == nullptr || itor->dent == nullptr) {
    KIVO_DEBUG("%s", itor == nullptr ? "RVON(itor,false) failed" : "RVON(itor->dent,false) failed");
    return nullptr;
  }
  return itor->dent->d_name;
}

const char *kivo_dir_itor_path_name(const kivo_dir_itor_t *itor) {
  thread_local char buffer[kPathNameMax];
  const char *name = kivo_dir_itor_name(itor);
  if (name == nullptr) return nullptr;
  snprintf(buffer, sizeof(buffer), "%s/%s", itor->dir->path, name);
  return buffer;
}

}  // extern "C"
