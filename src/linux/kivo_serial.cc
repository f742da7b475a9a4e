// Serial ports on terminal devices. One port is open at most once on the
// machine: a lock file per device node guards it across processes, the list
// of open handles within the process.
#include "kivo_serial.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_internal.h"
#include "kivo_list.h"
#include "kivo_mem.h"
#include "kivo_serial_internal.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"

using kivo::internal::kSerialNameMax;
using kivo::internal::serial_lock_port;
using kivo::internal::serial_unlock_port;

namespace {

// The most bytes one read takes from the device into a port's own buffer; kivo_serial_read hands
// them out from there, so a caller asking for more than 30 still gets at most 30 per call.
constexpr uint32_t kReadAhead = 30;
constexpr uint32_t kListCapacity = 100;
constexpr uint32_t kDefaultWriteBudgetMs = 60000;
// Link chains longer than this are loops (the kernel's own limit).
constexpr int kMaxLinkHops = 40;

// One open port. `port_name` is the name the caller gave, used for opening and in log lines;
// `node` is the resolved device path, and two ports count as the same device when their nodes are
// equal. `fd` is -1 while no device is open. The unread input is the `rx_count` bytes starting at
// rx[rx_index]. `lock_fd` holds the lock on the node until the port is closed, and a reopen leaves
// it alone. `baudrate` is kept because the setters for byte size, stop bits and parity pass it
// along too.
struct SerialPort {
  kivo_handle_header_t header;
  int fd;
  uint32_t baudrate;
  uint8_t rx[kReadAhead];
  uint32_t rx_index;
  uint32_t rx_count;
  char port_name[kSerialNameMax];
  char node[kSerialNameMax];
  int lock_fd;
  uint32_t event_mask;
};

// Guards the list in g_ports and nothing else: the fields of an open port are read and written
// without it.
kivo::internal::CriticalSection g_lock;
// The open ports of this process. The invalid handle means there is no list, before
// kivo_serial_init or after kivo_serial_uninit; searches then find nothing and kivo_serial_open
// fails.
kivo_handle_t g_ports KIVO_GUARDED_BY(g_lock) = KIVO_INVALID_HANDLE;
std::atomic<bool> g_trace{false};
std::atomic<kivo_testing_serial_ioctl_t> g_ioctl{nullptr};
std::atomic<const char *> g_by_id_dir{nullptr};
std::atomic<uint32_t> g_write_budget_ms{kDefaultWriteBudgetMs};

#define as_port(handle) KIVO_HANDLE_AS(SerialPort, handle, KIVO_HANDLE_TYPE_SERIAL)

// Each modem line and break request goes through here, so a test can stand in for a device that
// has no such lines. With no replacement set, the real ioctl runs.
int modem_ioctl(int fd, unsigned long request, void *arg) {
  kivo_testing_serial_ioctl_t fn = g_ioctl.load(std::memory_order_acquire);
  return fn != nullptr ? fn(fd, request, arg) : ioctl(fd, request, arg);
}

// Copies the text with its terminator or leaves `dst` untouched; it never cuts a name short, since
// a shortened path could name another device.
bool copy_text(char *dst, size_t size, const char *src) {
  size_t n = strlen(src);
  if (n >= size) return false;
  memcpy(dst, src, n + 1);
  return true;
}

// The device node behind `port_name`: links followed hop by hop (an absolute
// target replaces the path, a relative one its last component), then the
// path made canonical, so two names of one device give one node. Lives in a
// per-thread buffer; null when a name does not fit or the links loop.
const char *resolve_node(const char *port_name) {
  // The next call on the same thread overwrites this buffer, so callers copy the result before
  // doing anything that might resolve another name.
  thread_local char node[kSerialNameMax];
  char path[kSerialNameMax];
  if (!copy_text(path, sizeof(path), port_name)) return nullptr;
  for (int hop = 0;; ++hop) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // Up to 40 links are followed; finding a 41st link in the chain gives up.
    if (hop == kMaxLinkHops) return nullptr;
    char target[kSerialNameMax];
    ssize_t n = readlink(path, target, sizeof(target));
    if (n < 0) break;
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // is treated as a cut one. This also leaves room for the terminator.
    if (static_cast<size_t>(n) >= sizeof(target)) return nullptr;  // cut short
    target[n] = '\0';
    if (target[0] == '/') {
      memcpy(path, target, static_cast<size_t>(n) + 1);
      continue;
    }
    char *slash = strrchr(path, '/');
    if (slash == nullptr) {
      // A relative link in the working directory: the name itself.
      if (!copy_text(path, sizeof(path), port_name)) return nullptr;
      break;
    }
    // The length includes the slash, so the target lands right after it: "/dev/serial/by-id/x"
    // with the target "../../ttyUSB0" becomes "/dev/serial/by-id/../../ttyUSB0", which realpath
    // below turns into "/dev/ttyUSB0".
    size_t dir_len = static_cast<size_t>(slash - path) + 1;
    if (dir_len + static_cast<size_t>(n) >= sizeof(path)) return nullptr;
    memcpy(path + dir_len, target, static_cast<size_t>(n) + 1);
  }
  char real[PATH_MAX];
  // When realpath fails, for instance because the device does not exist, the path followed so far
  // is used as it is, and the failure shows up later, when the device is opened.
  const char *result = realpath(path, real) != nullptr ? real : path;
  if (!copy_text(node, sizeof(node), result)) return nullptr;
  return node;
}

int open_device(const char *port_name) {
  // O_NONBLOCK keeps the open from waiting for a carrier and makes later reads and writes return
  // EAGAIN instead of blocking, which the read and write loops count on. O_NOCTTY keeps the port
  // from becoming the controlling terminal, and O_CLOEXEC keeps it out of programs started by this
  // process.
  return open(port_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Logs the bytes of one read or write when the trace switch is on. The two level checks are
// independent, so a level that passes both logs the same bytes twice, once as text and once as a
// buffer.
void trace_traffic(const SerialPort *p, const void *data, uint32_t len) {
  if (!g_trace.load(std::memory_order_relaxed) || len == 0) return;
  if (KIVO_LOG_LEVEL_NOW() >= KIVO_LOG_LEVEL_DEBUG) {
    // The data has no terminator, so the precision sets its limit; the text form still ends at the
    // first zero byte.
    kivo_log(_kivo_default_logger_, KIVO_LOG_LEVEL_DEBUG, KIVO_FILE_NAME, __LINE__, __func__,
             "[%s] buf_len = [%u], str = [%.*s]", p->port_name, len, static_cast<int>(len),
             static_cast<const char *>(data));
  }
  if (KIVO_LOG_LEVEL_NOW() >= KIVO_LOG_LEVEL_INFO) {
    char title[kSerialNameMax + 3];
    snprintf(title, sizeof(title), "[%s]", p->port_name);
    kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_INFO, KIVO_FILE_NAME, __LINE__, __func__,
                 title, data, len);
  }
}

bool list_has_node(void *item, void *node, void *) {
  return strcmp(static_cast<SerialPort *>(item)->node, static_cast<const char *>(node)) == 0;
}

// The caller must already hold g_lock, which lets kivo_serial_open check and add under one lock.
SerialPort *listed_port(const char *node) KIVO_REQUIRES(g_lock) {
  if (g_ports == KIVO_INVALID_HANDLE) return nullptr;
  return static_cast<SerialPort *>(
      kivo_list_find_if(g_ports, list_has_node, const_cast<char *>(node), nullptr));
}

// The answer is only a snapshot, as the lock is released on return. That is why kivo_serial_open
// searches again before it adds its port.
SerialPort *find_open(const char *node) {
  kivo::internal::CriticalSectionLock guard(&g_lock);
  return listed_port(node);
}

// One poll of the device; hang-ups and errors count as failures, not as
// "nothing to read", so callers do not spin on a vanished device.
int poll_once(int fd, short events, int timeout_ms, short *revents) {
  struct pollfd pfd = {fd, events, 0};
  // Returns what poll returns: negative on failure with errno set, 0 when the time ran out,
  // positive when `revents` holds something. A signal restarts the poll with the full timeout.
  int rc;
  do {
    rc = poll(&pfd, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  *revents = rc > 0 ? pfd.revents : 0;
  return rc;
}

// poll reports these three conditions even when they were not asked for, so this check works
// whatever events the caller requested.
bool hung_up(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace

// if_close depends on this registration: it passes the handle to kivo_close_handle without saying
// that it is a serial port.
KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_SERIAL, kivo_serial_close);

namespace {
// "-t" on a command line and SIGUSR1/SIGUSR2 reach the trace switch through
// the process module; the setter is one atomic store, safe in a handler.
const bool g_switch_registered =
    (kivo::internal::set_traffic_trace_switch(kivo_serial_set_trace_traffic), true);
}  // namespace

extern "C" {

void kivo_testing_serial_set_ioctl(kivo_testing_serial_ioctl_t fn) {
  g_ioctl.store(fn, std::memory_order_release);
}

// Only the pointer is kept, so the string must outlive its use. Null brings back the standard
// directory.
void kivo_testing_serial_set_by_id_dir(const char *dir) {
  g_by_id_dir.store(dir, std::memory_order_release);
}

// Zero restores the default budget. A write already running keeps the deadline it started with.
void kivo_testing_serial_set_write_budget(uint32_t msec) {
  g_write_budget_ms.store(msec == 0 ? kDefaultWriteBudgetMs : msec, std::memory_order_relaxed);
}

// The descriptor still belongs to the port, so the caller must not close it. The result is -1 for
// a handle that is not a serial port and for a port whose device is not open.
int kivo_testing_serial_fd(void *handle) {
  SerialPort *p = as_port(handle);
  return p != nullptr ? p->fd : -1;
}

bool kivo_serial_init(void) try {
  KIVO_TRACE("");
  // The lock must exist before the guard below can take it. If the list cannot be made, the lock
  // is destroyed again, so a failed call leaves nothing behind.
  if (!g_lock.create()) return false;
  kivo_handle_t list = kivo_list_create(kListCapacity);
  if (list == KIVO_INVALID_HANDLE) {
    g_lock.destroy();
    return false;
  }
  kivo::internal::CriticalSectionLock guard(&g_lock);
  g_ports = list;
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_serial_uninit(void) try {
  KIVO_TRACE("");
  kivo_handle_t list;
  {
    // The list is detached under the lock and destroyed after the lock is released, so no search
    // can start on a list that is being destroyed.
    kivo::internal::CriticalSectionLock guard(&g_lock);
    list = g_ports;
    g_ports = KIVO_INVALID_HANDLE;
  }
  kivo_list_destroy(list);
  g_lock.destroy();
}
KIVO_CATCH_ALL()

kivo_handle_t kivo_serial_open(const char *port_name, uint32_t baudrate, int32_t bytesize,
                               int32_t stopbits, int32_t parity) {
  RVON(port_name, KIVO_INVALID_HANDLE);
  const char *resolved = resolve_node(port_name);
  if (resolved == nullptr) {
    KIVO_ERROR("failed to open port %s", port_name);
    return KIVO_INVALID_HANDLE;
  }
  char node[kSerialNameMax];
  // The result cannot be too long: resolve_node's buffer has the same size.
  copy_text(node, sizeof(node), resolved);
  KIVO_DEBUG("port = %s, file_node == %s, baudrate = %d, byte = %d, stop = %d, parity = %d",
             port_name, node, static_cast<int>(baudrate), bytesize, stopbits, parity);
  // A second open in this process is refused here, before the lock file is touched. The lock file
  // then keeps out other processes, and only after that is the device itself opened.
  if (find_open(node) != nullptr) {
    KIVO_WARN("serial port %s has been opened!", node);
    return KIVO_INVALID_HANDLE;
  }
  int lock_fd = serial_lock_port(node);
  if (lock_fd < 0) return KIVO_INVALID_HANDLE;

  auto *p = kivo::internal::handle_new<SerialPort>(KIVO_HANDLE_TYPE_SERIAL);
  if (p == nullptr) {
    serial_unlock_port(lock_fd);
    return KIVO_INVALID_HANDLE;
  }
  p->baudrate = baudrate;
  p->lock_fd = lock_fd;
  // The cleanup at `fail` closes any descriptor from 0 up, so the field must say "not open" before
  // the first jump there.
  p->fd = -1;
  if (!copy_text(p->port_name, sizeof(p->port_name), port_name)) {
    KIVO_ERROR("failed to open port %s", port_name);
    goto fail;
  }
  copy_text(p->node, sizeof(p->node), node);
  p->fd = open_device(port_name);
  if (p->fd < 0) {
    KIVO_ERROR("failed to open port %s", port_name);
    goto fail;
  }
  // Any path can be opened, even a plain file; only a terminal accepts the line settings applied
  // next.
  if (!isatty(p->fd)) {
    KIVO_ERROR("fd is not a tty on port %s", port_name);
    goto fail;
  }
  if (!kivo::internal::serial_configure(p->fd, p->port_name, p->baudrate, bytesize, stopbits,
                                        parity))
    goto fail;
  {
    kivo::internal::CriticalSectionLock guard(&g_lock);
    // Checked again under the lock: another thread may have won the race.
    if (g_ports == KIVO_INVALID_HANDLE || listed_port(node) != nullptr ||
        !kivo_list_push_back(g_ports, p)) {
      // One message covers three causes: there is no list, the node was listed in the meantime, or
      // the list refused the entry.
      KIVO_ERROR("fail to add to list");
      // Jumping out of the block releases g_lock first, so the cleanup runs without it.
      goto fail;
    }
  }
  return p;

// Undoes whatever was done so far. The device is closed before the port lock is released, so
// another process that gets the lock does not find the device still open here.
fail:
  if (p->fd >= 0) close(p->fd);
  serial_unlock_port(p->lock_fd);
  kivo::internal::handle_delete(p);
  return KIVO_INVALID_HANDLE;
}

// The order matters: the port leaves the list first, so no search can return it while it is torn
// down; then the device is closed, and only then is the port lock released. A handle that is not a
// serial port is ignored.
void kivo_serial_close(kivo_handle_t handle) {
  SerialPort *p = as_port(handle);
  if (p == nullptr) return;
  KIVO_DEBUG("port = [%s]", p->port_name);
  {
    kivo::internal::CriticalSectionLock guard(&g_lock);
    if (g_ports != KIVO_INVALID_HANDLE) kivo_list_remove(g_ports, p);
  }
  if (p->fd >= 0) close(p->fd);
  serial_unlock_port(p->lock_fd);
  p->header.handle_type = 0;
  kivo::internal::handle_delete(p);
}

// Returns the handle that is already open, not a new one, so the caller must not close it as a
// second reference. Only this process's list is searched; a port held by another process gives the
// invalid handle.
kivo_handle_t kivo_serial_is_opened(const char *port_name) {
  RVON(port_name, KIVO_INVALID_HANDLE);
  const char *node = resolve_node(port_name);
  if (node == nullptr) return KIVO_INVALID_HANDLE;
  char copy[kSerialNameMax];
  copy_text(copy, sizeof(copy), node);
  return find_open(copy);
}

// Opens the device anew under the same handle, keeping its list entry and port lock. Returns 0, -1
// when the handle is bad or the open fails, and -2 when the device is not a terminal. After a
// failure `fd` is -1, so reads and writes fail with EBADF until another reopen succeeds.
int32_t kivo_serial_reopen(kivo_handle_t handle) {
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  if (p->fd >= 0) close(p->fd);
  p->fd = open_device(p->port_name);
  if (p->fd < 0) {
    KIVO_ERROR("failed to open port %s", p->port_name);
    return -1;
  }
  if (!isatty(p->fd)) {
    KIVO_ERROR("fd is not a tty on port %s", p->port_name);
    close(p->fd);
    p->fd = -1;
    return -2;
  }
  return 0;
}

int32_t kivo_serial_set_baudrate(kivo_handle_t handle, uint32_t baudrate) {
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  // Remembered here because the other line setters pass this rate along with their own setting.
  p->baudrate = baudrate;
  return kivo::internal::serial_set_line_rate(p->fd, p->port_name, baudrate);
}

int32_t kivo_serial_set_bytesize(kivo_handle_t handle, int32_t bytesize) {
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  return kivo::internal::serial_set_line_bytesize(p->fd, p->port_name, p->baudrate, bytesize);
}

int32_t kivo_serial_set_stopbits(kivo_handle_t handle, int32_t stopbits) {
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  return kivo::internal::serial_set_line_stopbits(p->fd, p->port_name, p->baudrate, stopbits);
}

int32_t kivo_serial_set_parity(kivo_handle_t handle, int32_t parity) {
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  return kivo::internal::serial_set_line_parity(p->fd, p->port_name, p->baudrate, parity);
}

// Never waits. Returns 1 when this call fetched bytes from the device, 0 when it served buffered
// bytes or found none, and -1 on failure. `read_count` is what tells how much was delivered: with
// 30 bytes fetched and a `size` of 20, the first call returns 1 with 20 bytes and the second
// returns 0 with the remaining 10.
int32_t kivo_serial_read(kivo_handle_t handle, void *buffer, uint32_t size, uint32_t *read_count) {
  if (read_count != nullptr) *read_count = 0;
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  RVOT(buffer == nullptr && size > 0, -1);
  int result = 0;
  // The device is asked only once the buffer is empty, so a buffered rest is delivered alone even
  // when more input is waiting.
  if (p->rx_count == 0) {
    p->rx_index = 0;
    if (p->fd < 0) {
      KIVO_ERROR("[%s] read failed, error = %d", p->port_name, EBADF);
      return -1;
    }
    short revents;
    int rc = poll_once(p->fd, POLLIN, 0, &revents);
    if (rc < 0) {
      KIVO_ERROR("[%s] select failed, error = %d", p->port_name, errno);
      return -1;
    }
    // Input is checked before a hang-up: when both are reported, the bytes that are still there
    // are read first.
    if (rc > 0 && (revents & POLLIN) != 0) {
      ssize_t n;
      do {
        n = ::read(p->fd, p->rx, kReadAhead);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        p->rx_count = static_cast<uint32_t>(n);
        result = 1;
      } else if (n < 0 && errno == EAGAIN) {
        result = 0;  // another reader of the device took the bytes
      } else {
        // End of file or an error: the device is gone (unplugged, hung up).
        KIVO_ERROR("[%s] read failed, error = %d", p->port_name, n == 0 ? EIO : errno);
        return -1;
      }
    } else if (rc > 0 && hung_up(revents)) {
      KIVO_ERROR("[%s] read failed, error = %d", p->port_name,
                 (revents & POLLNVAL) != 0 ? EBADF : EIO);
      return -1;
    }
  }
  uint32_t n = p->rx_count < size ? p->rx_count : size;
  if (n > 0) {
    memcpy(buffer, p->rx + p->rx_index, n);
    p->rx_index += n;
    p->rx_count -= n;
  }
  if (read_count != nullptr) *read_count = n;
  trace_traffic(p, buffer, n);
  return result;
}

// Returns 0 only when all bytes were accepted, otherwise -1; how many went out before a failure is
// only logged. A `size` of 0 succeeds without touching the device, and `buffer` may then be null.
int32_t kivo_serial_write(kivo_handle_t handle, const void *buffer, uint32_t size) {
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  RVOT(buffer == nullptr && size > 0, -1);
  trace_traffic(p, buffer, size);
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  // One deadline covers the whole call; progress does not extend it.
  const auto deadline =
      kivo::internal::Deadline::after_ms(g_write_budget_ms.load(std::memory_order_relaxed));
  uint32_t sent = 0;
  int error = 0;
  while (sent < size) {
    ssize_t n = p->fd >= 0 ? ::write(p->fd, bytes + sent, size - sent) : -1;
    if (p->fd < 0) errno = EBADF;
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write refused at once fails at once; once part of the buffer is out,
    // the rest is waited for within the budget so no half frame is left.
    bool retry = n == 0 || (errno == EAGAIN && sent > 0);
    // With 100 bytes to send, EAGAIN on the first write ends the call at once. If 64 bytes went
    // out first, the same EAGAIN leads to waiting for room for the other 36.
    if (!retry) {
      error = errno;
      break;
    }
    if (deadline.expired()) {
      error = ETIMEDOUT;
      break;
    }
    // A write that took nothing without an error says nothing about room, and poll might report
    // the device writable at once; the short sleep keeps the loop from spinning.
    if (n == 0) {
      kivo_systick_sleep(deadline.sleep_ms(1));
    } else {
      short revents;
      // A poll that times out is no error here: the loop tries one more write and then finds the
      // deadline expired.
      int rc = poll_once(p->fd, POLLOUT, deadline.poll_ms(), &revents);
      if (rc < 0 || (rc > 0 && hung_up(revents))) {
        error = rc < 0 ? errno : EIO;
        break;
      }
    }
  }
  if (sent == size) return 0;
  KIVO_ERROR("[%s] write failed after %u of %u bytes, error = %d", p->port_name, sent, size, error);
  return -1;
}

int32_t kivo_serial_flush(kivo_handle_t handle) {
  KIVO_DEBUG("p = %p", handle);
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  // Blocks until the driver has sent its queued output; the write budget does not apply here.
  return tcdrain(p->fd) == 0 ? 0 : -1;
}

// Discards what the driver has queued, unlike kivo_serial_flush, which waits for it to be sent.
// Asking for neither direction is an error.
int32_t kivo_serial_purge(kivo_handle_t handle, bool rx, bool tx) {
  SerialPort *p = as_port(handle);
  RVON(p, -1);
  int queue;
  if (rx && tx) {
    queue = TCIOFLUSH;
  } else if (rx) {
    queue = TCIFLUSH;
  } else if (tx) {
    queue = TCOFLUSH;
  } else {
    return -1;
  }
  return tcflush(p->fd, queue) == 0 ? 0 : -1;
}

namespace {
// Returns 0 for a bit that is no modem line. That includes the break bit, which
// kivo_serial_set_mcb handles before calling this.
int mcb_line(int32_t bit) {
  switch (bit) {
    case KIVO_SERIAL_MCB_DSR:
      return TIOCM_DSR;
    case KIVO_SERIAL_MCB_DTR:
      return TIOCM_DTR;
    case KIVO_SERIAL_MCB_RTS:
      return TIOCM_RTS;
    case KIVO_SERIAL_MCB_CTS:
      return TIOCM_CTS;
    case KIVO_SERIAL_MCB_DCD:
      return TIOCM_CAR;
    case KIVO_SERIAL_MCB_RI:
      return TIOCM_RNG;
    default:
      return 0;
  }
}
}  // namespace

// False can mean that the line is off, but also a bad handle, an unknown bit or a failed query.
bool kivo_serial_get_mcb(kivo_handle_t handle, int32_t bit) {
  SerialPort *p = as_port(handle);
  RVON(p, false);
  int line = mcb_line(bit);
  if (line == 0) return false;
  int status = 0;
  if (modem_ioctl(p->fd, TIOCMGET, &status) != 0) {
    KIVO_TRACE("bit = %d, error = %d", line, errno);
    return false;
  }
  return (status & line) != 0;
}

void kivo_serial_set_mcb(kivo_handle_t handle, int32_t bit, bool value) {
  SerialPort *p = as_port(handle);
  RON(p);
  if (bit == KIVO_SERIAL_MCB_BREAK) {
    if (modem_ioctl(p->fd, value ? TIOCSBRK : TIOCCBRK, nullptr) != 0)
      KIVO_TRACE("%s, get error = %d", value ? "SETBREAK" : "CLRBREAK", errno);
    return;
  }
  int line = mcb_line(bit);
  if (line == 0) return;
  // TIOCMSET writes all the lines together, so the present state is read first and only the wanted
  // bit changed; otherwise the other outputs would be switched as well.
  int status = 0;
  if (modem_ioctl(p->fd, TIOCMGET, &status) != 0) {
    KIVO_TRACE("bit = %d, get error = %d", line, errno);
    return;
  }
  if (value) {
    status |= line;
  } else {
    status &= ~line;
  }
  if (modem_ioctl(p->fd, TIOCMSET, &status) != 0)
    KIVO_TRACE("bit = %d, set %d error = %d", line, value ? 1 : 0, errno);
}

bool kivo_serial_get_comm_mask(kivo_handle_t handle, uint32_t *event_mask) {
  SerialPort *p = as_port(handle);
  RVON(p, false);
  RVON(event_mask, false);
  *event_mask = p->event_mask;
  return true;
}

bool kivo_serial_set_comm_mask(kivo_handle_t handle, uint32_t mask) {
  SerialPort *p = as_port(handle);
  RVON(p, false);
  p->event_mask = mask;
  return true;
}

// Has no time limit of its own: it returns true with the events found, or false on a bad argument
// or a device failure.
bool kivo_serial_wait_comm_event(kivo_handle_t handle, uint32_t *event_mask) {
  SerialPort *p = as_port(handle);
  RVON(p, false);
  RVON(event_mask, false);
  // Taken once, so a mask set during the wait counts only from the next call.
  const uint32_t mask = p->event_mask;
  const uint32_t kRx = KIVO_SERIAL_EV_RXCHAR | KIVO_SERIAL_EV_RXFLAG;
  const uint32_t kModem =
      KIVO_SERIAL_EV_CTS | KIVO_SERIAL_EV_DSR | KIVO_SERIAL_EV_RLSD | KIVO_SERIAL_EV_RING;
  // The bits that the polls below can report; they decide whether waiting still makes sense after
  // the modem query fails.
  const uint32_t kReportable = kRx | KIVO_SERIAL_EV_TXEMPTY | KIVO_SERIAL_EV_ERR;
  for (;;) {
    uint32_t found = 0;
    short revents;
    struct {
      uint32_t bits;
      short events;
    } const kPolls[] = {
        {kRx, POLLIN}, {KIVO_SERIAL_EV_TXEMPTY, POLLOUT}, {KIVO_SERIAL_EV_ERR, POLLPRI}};
    for (const auto &step : kPolls) {
      if ((mask & step.bits) == 0) continue;
      // Each requested kind waits up to 1 ms in turn, so a round with all three takes about 3 ms
      // before the 5 ms pause.
      int rc = poll_once(p->fd, step.events, 1, &revents);
      // An error or a hang-up ends the wait: no event will ever come.
      if (rc < 0 || (rc > 0 && hung_up(revents))) return false;
      if (rc > 0 && (revents & step.events) != 0) found |= mask & step.bits;
    }
    // The modem status is asked only for modem bits. A device without modem
    // lines (a pseudo terminal, many USB adapters) fails the query: the wait
    // goes on for the other bits, and ends only when nothing else could come.
    if ((mask & kModem) != 0) {
      int status = 0;
      if (modem_ioctl(p->fd, TIOCMGET, &status) != 0) {
        KIVO_TRACE("TIOCMGET failed, error = %d", errno);
        // On a pseudo terminal, a mask of CTS alone ends here with false, while CTS with RXCHAR
        // keeps waiting for input.
        if (found == 0 && (mask & ~kModem & kReportable) == 0) return false;
      } else {
        found |= mask & kModem;
      }
    }
    if (found != 0) {
      *event_mask = found;
      return true;
    }
    kivo_systick_sleep(5);
  }
}

void kivo_serial_set_trace_traffic(bool on) { g_trace.store(on, std::memory_order_relaxed); }

// Finds the first entry whose name contains `id` and writes its device path. Returns 0 on success,
// -1 when the directory cannot be opened, -2 for a null `id` or no usable match, and -3 when there
// is no buffer or the path does not fit. If several entries match, the directory order decides.
int32_t kivo_serial_get_tty_name_by_id(const char *id, char *buffer, uint32_t size) {
  const char *dir_path = g_by_id_dir.load(std::memory_order_acquire);
  if (dir_path == nullptr) dir_path = "/dev/serial/by-id";
  RVON(id, -2);
  RVOT(buffer == nullptr || size == 0, -3);
  DIR *dir = opendir(dir_path);
  RVON(dir, -1);
  int32_t result = -2;
  for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
    if (strstr(e->d_name, id) == nullptr) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      continue;
    char target[301];
    ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof(target));
    // A target longer than the buffer would give another device's name.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(target)) continue;
    target[n] = '\0';
    const char *last = strrchr(target, '/');
    // Only the last component of the target is kept: "../../ttyUSB0" gives "/ttyUSB0" and so
    // "/dev/ttyUSB0". A target without a slash gets one added.
    int len = snprintf(buffer, size, "/dev%s%s", last != nullptr ? "" : "/",
                       last != nullptr ? last : target);
    if (len < 0 || static_cast<uint32_t>(len) >= size) {
      // snprintf has left a shortened path here, which could name another device, so the caller
      // gets an empty string instead.
      buffer[0] = '\0';
      result = -3;
    } else {
      result = 0;
    }
    break;
  }
  closedir(dir);
  return result;
}

namespace {
kivo_handle_t if_open(const char *port_name, uint32_t baudrate, uint8_t bytesize, uint8_t stopbits,
                      int32_t parity) {
  return kivo_serial_open(port_name, baudrate, bytesize, stopbits, parity);
}
void if_close(kivo_handle_t handle) {
  if (handle != KIVO_INVALID_HANDLE) kivo_close_handle(handle);
}
}  // namespace

// The entries are matched by position, so their order must stay that of the fields in
// kivo_serial_port_if_t.
const kivo_serial_port_if_t KIVO_DEFAULT_SERIAL_PORT_IF_IMPL = {
    if_open,
    if_close,
    kivo_serial_is_opened,
    kivo_serial_reopen,
    kivo_serial_set_baudrate,
    kivo_serial_set_bytesize,
    kivo_serial_set_stopbits,
    kivo_serial_set_parity,
    kivo_serial_read,
    kivo_serial_write,
    kivo_serial_flush,
    kivo_serial_purge,
    kivo_serial_get_mcb,
    kivo_serial_set_mcb,
};

}  // extern "C"
