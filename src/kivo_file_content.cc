// Reading a whole file into one zero-terminated buffer.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo_file.h"
#include "kivo_mem.h"

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kMaxSlack = 64 * 1024;  // more unused room than this is given back

// A buffer that grows geometrically, so reading n bytes costs O(n) however
// the bytes arrive, and always keeps room for the terminating zero.
class GrowingBuffer {
 public:
  GrowingBuffer() = default;
  GrowingBuffer(const GrowingBuffer &) = delete;
  GrowingBuffer &operator=(const GrowingBuffer &) = delete;
  ~GrowingBuffer() { kivo_mem_free(data_); }

  // Makes room for at least `room` more bytes and the terminator.
  bool reserve(size_t room) {
    if (capacity_ - length_ > room) return true;
    if (room > SIZE_MAX - length_ - 1) return false;
    size_t want = length_ + room + 1;
    if (capacity_ > 0 && capacity_ <= SIZE_MAX / 2 && capacity_ * 2 > want) want = capacity_ * 2;
    auto *grown = static_cast<char *>(kivo_mem_realloc(data_, want));
    if (grown == nullptr) return false;
    data_ = grown;
    capacity_ = want;
    return true;
  }
  char *tail() { return data_ + length_; }
  size_t room() const { return capacity_ - length_ - 1; }
  void grew(size_t n) { length_ += n; }

  // Hands the terminated buffer to the caller.
  void *release(size_t *size) {
    if (!reserve(0)) return nullptr;
    data_[length_] = '\0';
    if (capacity_ - length_ - 1 > kMaxSlack) {
      auto *fitted = static_cast<char *>(kivo_mem_realloc(data_, length_ + 1));
      if (fitted != nullptr) data_ = fitted;
    }
    if (size != nullptr) *size = length_;
    void *out = data_;
    data_ = nullptr;
    length_ = capacity_ = 0;
    return out;
  }

 private:
  char *data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// Fills `buf` from `read_some(dst, n)` (bytes read, 0 at the end, negative on
// an error) until the end. An error is a failure, never a shorter success.
template <typename ReadSome>
bool read_until_end(GrowingBuffer &buf, size_t expected, ReadSome read_some) {
  // Room for the expected bytes and one more chunk, so an exact-size file
  // needs no growth to see its end.
  if (!buf.reserve(expected <= SIZE_MAX - kChunk ? expected + kChunk : expected)) return false;
  for (;;) {
    if (buf.room() < kChunk && !buf.reserve(kChunk)) return false;
    long got = read_some(buf.tail(), buf.room());
    if (got < 0) return false;
    if (got == 0) return true;
    buf.grew(static_cast<size_t>(got));
  }
}

}  // namespace

extern "C" {

void *kivo_file_get_content(kivo_handle_t file, size_t *size) {
  RVON(file, NULL);
  FILE *stream = kivo_file_fd(file);
  // Only a regular file has a length to measure by seeking (a directory's
  // end offset is a huge cookie, a pipe has none): the others give what is
  // left of them.
  struct stat st;
  bool regular = fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
  off_t position = regular ? ftello(stream) : -1;
  off_t end = -1;
  if (position >= 0 && fseeko(stream, 0, SEEK_END) == 0) end = ftello(stream);
  if (end < 0 || static_cast<uint64_t>(end) >= SIZE_MAX / 2) {
    clearerr(stream);
    GrowingBuffer buf;
    bool ok = read_until_end(buf, 0, [stream](char *dst, size_t n) -> long {
      size_t got = fread(dst, 1, n, stream);
      return got == 0 && ferror(stream) ? -1 : static_cast<long>(got);
    });
    return ok ? buf.release(size) : nullptr;
  }
  size_t length = static_cast<size_t>(end);
  auto *file_buf = static_cast<char *>(kivo_mem_alloc(length + 1));
  if (file_buf == nullptr) {
    fseeko(stream, position, SEEK_SET);
    KIVO_DEBUG("%s", "RVON(file_buf,NULL) failed");
    return nullptr;
  }
  size_t got = 0;
  bool failed = false;
  if (length > 0) {
    if (fseeko(stream, 0, SEEK_SET) == 0) {
      got = fread(file_buf, 1, length, stream);
      failed = got < length && ferror(stream);
    } else {
      failed = true;
    }
  }
  fseeko(stream, position, SEEK_SET);
  if (failed) {
    kivo_mem_free(file_buf);
    return nullptr;
  }
  file_buf[got] = '\0';  // the file may have shrunk meanwhile
  if (size != nullptr) *size = got;
  return file_buf;
}

void *kivo_file_read_to_buffer(const char *path, size_t *size) {
  RVON(path, NULL);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The size is only a hint (files in /proc report 0, others may grow).
  struct stat st;
  size_t expected = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) < SIZE_MAX / 2) {
    expected = static_cast<size_t>(st.st_size);
  }
  void *out = nullptr;
  {
    GrowingBuffer buf;
    bool ok = read_until_end(buf, expected, [fd](char *dst, size_t n) -> long {
      for (;;) {
        ssize_t got = read(fd, dst, n);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
      }
    });
    if (ok) out = buf.release(size);
  }
  close(fd);
  return out;
}

}  // extern "C"
