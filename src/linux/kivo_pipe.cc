// Named pipes: two FIFOs in /tmp used crosswise by the two sides.
#include "kivo_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "kivo_handle.h"
#include "kivo_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_shared_path.h"
#include "kivo_str.h"
#include "kivo_handle.h"

namespace {

struct Pipe {
  kivo_handle_header_t header;
  int rd_fd = -1;
  int wr_fd = -1;
  char *made_rd = nullptr;  // paths of the FIFOs this handle made, else null
  char *made_wr = nullptr;
  char wr_path[KIVO_NAME_MAX] = {};  // for opening the write end later
};

Pipe *as_pipe(kivo_handle_t h) {
  return kivo::internal::handle_is(h, KIVO_HANDLE_TYPE_PIPE) ? static_cast<Pipe *>(h) : nullptr;
}

// Opens a FIFO we may use: a real FIFO (opened without following a link)
// owned by us or by root.
int open_fifo(const char *path, int flags) {
  struct stat st;
  int fd = kivo::internal::shared_entry_open(path, flags | O_NONBLOCK, &st);
  if (fd < 0) return -1;
  if (!S_ISFIFO(st.st_mode) || !kivo::internal::owned_by_us_or_root(st)) {
    KIVO_ERROR("%s is not a FIFO of this user or root", path);
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Makes the FIFO, or accepts an existing one; the path is recorded when
// this call made it.
bool make_fifo(const char *path, char **made) {
  if (mkfifo(path, 0777) == 0) {
    size_t n = strlen(path) + 1;
    *made = static_cast<char *>(kivo_mem_alloc(n));
    if (*made == nullptr) {
      unlink(path);
      return false;
    }
    memcpy(*made, path, n);
    return true;
  }
  if (errno == EEXIST) return true;
  KIVO_ERROR("mkfifo %s failed, error = %d", path, errno);
  return false;
}

// Opens the write end once some process reads the other side.
bool open_write_end(Pipe *p) {
  if (p->wr_fd >= 0) return true;
  p->wr_fd = open_fifo(p->wr_path, O_WRONLY);
  return p->wr_fd >= 0;
}

kivo_handle_t pipe_create(const char *path_rd, const char *path_wr) {
  Pipe *p = kivo::internal::handle_new<Pipe>(KIVO_HANDLE_TYPE_PIPE);
  RVON(p, KIVO_INVALID_HANDLE);
  memcpy(p->wr_path, path_wr, strlen(path_wr) + 1);
  do {
    if (!make_fifo(path_wr, &p->made_wr) || !make_fifo(path_rd, &p->made_rd)) break;
    // The read end first: it opens at once, and its existence is what lets
    // the peer open its write end, whichever side comes first.
    p->rd_fd = open_fifo(path_rd, O_RDONLY);
    if (p->rd_fd < 0) {
      KIVO_ERROR("cannot open pipe %s for read, error = %d", path_rd, errno);
      break;
    }
    if (!open_write_end(p) && errno != ENXIO) {
      KIVO_ERROR("cannot open pipe %s for write, error = %d", path_wr, errno);
      break;
    }
    return p;
  } while (false);
  kivo_pipe_destroy(p);
  return KIVO_INVALID_HANDLE;
}

// Both paths of `name`, refused when the name holds '/' or when a path
// would be cut (two cut paths could name the same FIFO).
bool pipe_paths(const char *name, char *rd, char *wr) {
  RVON(name, false);
  RVOF(kivo_str_len(name) > 0, false);
  RVOF(strchr(name, '/') == nullptr, false);
  int n = kivo_str_printf(rd, KIVO_NAME_MAX, "/tmp/kivo_pipe_%s_rd", name);
  RVOF(n > 0 && n < KIVO_NAME_MAX, false);
  n = kivo_str_printf(wr, KIVO_NAME_MAX, "/tmp/kivo_pipe_%s_wr", name);
  RVOF(n > 0 && n < KIVO_NAME_MAX, false);
  return true;
}

// write(2) without SIGPIPE: a reader that went away is an error result.
ssize_t write_no_sigpipe(int fd, const void *buf, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = write(fd, buf, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !was_pending) {
    timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(pipe)

kivo_handle_t kivo_pipe_create(const char *name) {
  char rd[KIVO_NAME_MAX];
  char wr[KIVO_NAME_MAX];
  if (!pipe_paths(name, rd, wr)) return KIVO_INVALID_HANDLE;
  return pipe_create(rd, wr);
}

kivo_handle_t kivo_pipe_open(const char *name) {
  char rd[KIVO_NAME_MAX];
  char wr[KIVO_NAME_MAX];
  if (!pipe_paths(name, rd, wr)) return KIVO_INVALID_HANDLE;
  return pipe_create(wr, rd);
}

int kivo_pipe_read(kivo_handle_t handle, void *buffer, uint32_t size, uint32_t *read_count) {
  Pipe *p = as_pipe(handle);
  if (p == nullptr) return KIVO_PIPE_BAD_HANDLE;
  if (buffer == nullptr && size > 0) return KIVO_PIPE_ERROR;
  ssize_t n = read(p->rd_fd, buffer, size);
  if (n > 0) {
    if (read_count) *read_count = (uint32_t)n;
    return 0;
  }
  return n == 0 ? KIVO_PIPE_END : KIVO_PIPE_ERROR;
}

int kivo_pipe_write(kivo_handle_t handle, const void *buffer, uint32_t size,
                    uint32_t *written_count) {
  Pipe *p = as_pipe(handle);
  if (p == nullptr) return KIVO_PIPE_BAD_HANDLE;
  if (buffer == nullptr && size > 0) return KIVO_PIPE_ERROR;
  if (!open_write_end(p)) {
    // The peer has not opened its side yet: the write cannot be done now.
    if (errno == ENXIO) errno = EAGAIN;
    return KIVO_PIPE_ERROR;
  }
  ssize_t n = write_no_sigpipe(p->wr_fd, buffer, size);
  if (n > 0) {
    if (written_count) *written_count = (uint32_t)n;
    return 0;
  }
  return n == 0 ? KIVO_PIPE_END : KIVO_PIPE_ERROR;
}

void kivo_pipe_destroy(kivo_handle_t handle) {
  Pipe *p = as_pipe(handle);
  if (p == nullptr) return;
  if (p->rd_fd >= 0) close(p->rd_fd);
  if (p->wr_fd >= 0) close(p->wr_fd);
  for (char *made : {p->made_rd, p->made_wr}) {
    if (made == nullptr) continue;
    unlink(made);
    kivo_mem_free(made);
  }
  kivo::internal::handle_delete(p);
}

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_PIPE, kivo_pipe_destroy);
