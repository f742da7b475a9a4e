// File handles over buffered streams, and the path tests.
#include "kivo_file.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo_handle.h"
#include "kivo_internal.h"
#include "kivo_mem.h"

namespace {

// Wraps a C stream in a typed handle and offers path checks that need no handle. The two open
// functions create the handle first and then the stream, deleting the handle again if the stream
// cannot be opened. The stream calls check the handle's type before they reach the stream, and
// kivo_file_destroy closes the stream before deleting the handle.
struct FileHandle {
  kivo_handle_header_t header;
  FILE *stream;
};

FileHandle *new_handle() { return kivo::internal::handle_new<FileHandle>(KIVO_HANDLE_TYPE_FILE); }

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_FILE, kivo_file_destroy);
KIVO_TRACE_ONLY_MODULE(file)

extern "C" {

kivo_handle_t kivo_file_open(const char *path, const char *mode) {
  RVON(path, KIVO_INVALID_HANDLE);
  RVON(mode, KIVO_INVALID_HANDLE);
  FileHandle *f = new_handle();
  RVON(f, KIVO_INVALID_HANDLE);
  f->stream = fopen(path, mode);
  if (f->stream == nullptr) {
    KIVO_ERROR("fail to open %s with mode %s", path, mode);
    kivo::internal::handle_delete(f);
    return KIVO_INVALID_HANDLE;
  }
  return f;
}

kivo_handle_t kivo_file_open_tmpfile(void) {
  FileHandle *f = new_handle();
  RVON(f, KIVO_INVALID_HANDLE);
  // The temporary file has no path to delete: it disappears once its stream is closed.
  f->stream = tmpfile();
  if (f->stream == nullptr) {
    KIVO_ERROR("fail to open tmpfile");
    kivo::internal::handle_delete(f);
    return KIVO_INVALID_HANDLE;
  }
  return f;
}

void kivo_file_destroy(kivo_handle_t file) {
  RON(file);
  KIVO_HANDLE_CHECK(FileHandle, f, file, KIVO_HANDLE_TYPE_FILE);
  // Closing also writes out what the stream still buffers, so it has to come before the handle is
  // deleted.
  if (f->stream != nullptr) fclose(f->stream);
  kivo::internal::handle_delete(f);
}

FILE *kivo_file_fd(kivo_handle_t file) {
  RVON(file, NULL);
  KIVO_HANDLE_CHECK(FileHandle, f, file, KIVO_HANDLE_TYPE_FILE, NULL);
  // This is the stream, not a descriptor number. The handle keeps ownership, so a caller must not
  // close it.
  return f->stream;
}

int kivo_file_seek(kivo_handle_t file, int64_t offset, int whence) {
  RVON(file, -1);
  KIVO_HANDLE_CHECK(FileHandle, f, file, KIVO_HANDLE_TYPE_FILE, -1);
  return fseeko(f->stream, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

bool kivo_file_read(kivo_handle_t file, void *buffer, size_t size, size_t *read_count) {
  RVON(file, false);
  KIVO_HANDLE_CHECK(FileHandle, f, file, KIVO_HANDLE_TYPE_FILE, false);
  RVON(buffer, false);
  // With an element size of 1 the result is a byte count. A short read succeeds: with 10 bytes
  // left and a size of 64, the call returns true and reports 10.
  size_t got = fread(buffer, 1, size, f->stream);
  // End of file, an error and a size of 0 all end here, with *read_count left untouched.
  if (got == 0) return false;
  if (read_count != nullptr) *read_count = got;
  return true;
}

bool kivo_file_write(kivo_handle_t file, const void *buffer, size_t size, size_t *written_count) {
  RVON(file, false);
  KIVO_HANDLE_CHECK(FileHandle, f, file, KIVO_HANDLE_TYPE_FILE, false);
  RVON(buffer, false);
  size_t put = fwrite(buffer, 1, size, f->stream);
  // A partial write counts as success, so callers compare *written_count with size. Success may
  // mean that the bytes are merely in the stream's buffer.
  if (put == 0) return false;
  if (written_count != nullptr) *written_count = put;
  return true;
}

int kivo_file_scanf(kivo_handle_t file, const char *format, ...) {
  RVON(file, EOF);
  KIVO_HANDLE_CHECK(FileHandle, f, file, KIVO_HANDLE_TYPE_FILE, EOF);
  RVON(format, EOF);
  va_list args;
  va_start(args, format);
  int n = vfscanf(f->stream, format, args);
  va_end(args);
  // The number of items converted, which can be fewer than the format asks for, or EOF if input
  // ends before the first.
  return n;
}

int kivo_file_printf(kivo_handle_t file, const char *format, ...) {
  RVON(file, -1);
  KIVO_HANDLE_CHECK(FileHandle, f, file, KIVO_HANDLE_TYPE_FILE, -1);
  RVON(format, -1);
  va_list args;
  va_start(args, format);
  int n = vfprintf(f->stream, format, args);
  va_end(args);
  return n;
}

bool kivo_file_is_exist(const char *path) { return kivo_file_access(path, F_OK) == 0; }

bool kivo_file_is_readable(const char *path) { return kivo_file_access(path, R_OK) == 0; }

bool kivo_file_is_writable(const char *path) { return kivo_file_access(path, W_OK) == 0; }

int kivo_file_access(const char *path, int mode) {
  RVON(path, -1);
  // Permissions are tested for the real user and group IDs, not the effective ones.
  return access(path, mode);
}

bool kivo_file_delete(const char *path) {
  RVON(path, false);
  if (remove(path) != 0) {
    // Saved at once, because later calls may change errno before it is logged.
    int err = errno;
    KIVO_ERROR("delete %s failed, error = %d (%s)", path, err, strerror(err));
    return false;
  }
  return true;
}

uint64_t kivo_file_size(const char *path) {
  RVON(path, 0);
  struct stat st;
  // A failed lookup gives 0, the same result as an empty file. Symbolic links are followed.
  if (stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Asks the kernel to write out its caches for the whole system; data still in a stream's own
// buffer is not included.
void kivo_file_sync(void) { sync(); }

}  // extern "C"
