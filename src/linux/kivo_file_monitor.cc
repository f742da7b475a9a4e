// The file monitor: one inotify instance and one thread per watched file.
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "kivo_file.h"
#include "kivo_mem.h"
#include "kivo_str.h"
#include "kivo_thread.h"

namespace {

constexpr uint32_t kMonitorCycleMs = 1000;
constexpr size_t kEventBufferSize = 4096;

}  // namespace

struct kivo_file_monitor {
  int fd;  // inotify instance
  int wd;  // watch of the file, -1 while the file is missing
  dev_t dev;
  ino_t ino;  // the file being watched, to notice when it is replaced
  char *file_name;
  // Published by the starter after the thread may already be running.
  std::atomic<kivo_handle_t> thread;
  kivo_file_monitor_callback_t callback;
  void *user_data;
  bool stopped_inside;  // stopped by its own callback; the thread releases it
};

namespace {

// The monitor whose callback runs on this thread, so a stop from inside the
// callback is told from one by another thread.
thread_local const kivo_file_monitor_t *monitor_in_callback = nullptr;

void release(kivo_file_monitor_t *fm) {
  kivo_mem_free(fm->file_name);
  if (fm->fd >= 0) close(fm->fd);
  kivo_mem_free(fm);
}

// Whether the pending inotify records report a modification. Other records
// (the watch removed because the file was deleted) are not one.
bool drain_events(kivo_file_monitor_t *fm) {
  struct pollfd p = {fm->fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return false;
  alignas(struct inotify_event) char buffer[kEventBufferSize];
  ssize_t got = read(fm->fd, buffer, sizeof(buffer));
  bool modified = false;
  for (ssize_t at = 0; got > 0 && at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
    const auto *ev = reinterpret_cast<const struct inotify_event *>(buffer + at);
    // A full queue dropped records: they may have been modifications.
    if ((ev->wd == fm->wd && (ev->mask & IN_MODIFY) != 0) || (ev->mask & IN_Q_OVERFLOW) != 0) {
      modified = true;
    }
    at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
  }
  return modified;
}

// A file replaced by rename (as kivo_file_write_buffer does) or deleted and
// made again is a new inode the old watch never sees: follow the name, and
// count the replacement as a modification.
bool follow_replacement(kivo_file_monitor_t *fm) {
  struct stat st;
  if (stat(fm->file_name, &st) != 0) {
    if (fm->wd >= 0) inotify_rm_watch(fm->fd, fm->wd);
    fm->wd = -1;
    return false;
  }
  if (fm->wd >= 0 && st.st_dev == fm->dev && st.st_ino == fm->ino) return false;
  if (fm->wd >= 0) inotify_rm_watch(fm->fd, fm->wd);
  fm->wd = inotify_add_watch(fm->fd, fm->file_name, IN_MODIFY);
  fm->dev = st.st_dev;
  fm->ino = st.st_ino;
  return fm->wd >= 0;
}

// One pass of "file_monitor_proc": at most one callback per cycle, however
// many modifications it saw.
void *file_monitor_proc(void *arg1, void *) {
  auto *fm = static_cast<kivo_file_monitor_t *>(arg1);
  bool modified = drain_events(fm);
  if (follow_replacement(fm)) modified = true;
  if (!modified || fm->callback == nullptr) return nullptr;
  monitor_in_callback = fm;
  fm->callback(fm, fm->file_name, KIVO_FILE_MONITOR_EVENT_MODIFIED, fm->user_data);
  monitor_in_callback = nullptr;
  if (fm->stopped_inside) release(fm);
  return nullptr;
}

}  // namespace

extern "C" {

kivo_file_monitor_t *kivo_file_monitor_start(const char *file_name,
                                             kivo_file_monitor_callback_t callback_function,
                                             void *user_data) {
  RVON(file_name, NULL);
  // The logged text keeps the expression's spacing.
  // clang-format off
  RVOT(kivo_str_is_empty( file_name ), NULL);
  // clang-format on
  RVON(callback_function, NULL);
  struct stat st;
  int rc = stat(file_name, &st);
  RVOF(0 == rc, NULL);
  auto *fm = static_cast<kivo_file_monitor_t *>(kivo_mem_alloc(sizeof(kivo_file_monitor_t)));
  RVON(fm, NULL);
  fm->wd = -1;
  fm->dev = st.st_dev;
  fm->ino = st.st_ino;
  fm->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fm->fd < 0) {
    int err = errno;
    KIVO_ERROR("inotify_init1 failed, error = %d (%s)", err, strerror(err));
    release(fm);
    return nullptr;
  }
  fm->wd = inotify_add_watch(fm->fd, file_name, IN_MODIFY);
  if (fm->wd < 0) {
    int err = errno;
    KIVO_ERROR("inotify_add_watch(%s) failed, error = %d (%s)", file_name, err, strerror(err));
    release(fm);
    return nullptr;
  }
  size_t length = strlen(file_name);
  fm->file_name = static_cast<char *>(kivo_mem_alloc(length + 1));
  if (fm->file_name == nullptr) {
    KIVO_DEBUG("%s", "RVON(fm->file_name,NULL) failed");
    release(fm);
    return nullptr;
  }
  memcpy(fm->file_name, file_name, length);
  fm->callback = callback_function;
  fm->user_data = user_data;
  fm->thread.store(
      kivo_thread_start(file_monitor_proc, fm, nullptr, kMonitorCycleMs, "file_monitor_proc"),
      std::memory_order_release);
  if (fm->thread.load() == nullptr) {
    release(fm);
    return nullptr;
  }
  return fm;
}

void kivo_file_monitor_stop(kivo_file_monitor_t *monitor) {
  RON(monitor);
  if (monitor_in_callback == monitor) {
    // Called from the callback: joining here would wait for ourselves. The
    // thread ends after this pass, which releases the monitor once the
    // callback returns.
    monitor->stopped_inside = true;
    kivo_handle_t self;
    // The first pass may run before the starter has stored the handle.
    while ((self = monitor->thread.load(std::memory_order_acquire)) == KIVO_INVALID_HANDLE)
      sched_yield();
    kivo_thread_stop(self);
    return;
  }
  if (kivo_handle_t t = monitor->thread.load()) kivo_thread_stop(t);
  release(monitor);
}

}  // extern "C"
