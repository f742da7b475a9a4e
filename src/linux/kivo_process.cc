// Process state and the termination signals: the exit event the main
// thread waits on, the background flag, the program's names, environment
// and the health monitor.
//
// The signal handler does only async-signal-safe work: atomics, write(2) of
// a text it formats itself, and an eventfd write that wakes a thread of
// ours ("process_exit_proc"), which sets the exit event from normal context.
#include "kivo_process.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "kivo_event.h"
#include "kivo_internal.h"
#include "kivo_thread_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_process_internal.h"
#include "kivo_str.h"
#include "kivo_systick.h"
#include "kivo_testing.h"
#include "kivo_wdt.h"
#include "kivo_sync_internal.h"

namespace {

std::atomic<bool> background{false};
std::atomic<kivo_handle_t> exit_event{nullptr};
std::atomic<bool> use_default_handler{true};
std::atomic<uint32_t> term_sig_count{0};
std::atomic<int> wake_fd{-1};
// The local zone's distance from UTC, for the handler's time stamps.
std::atomic<long> utc_offset{0};
std::atomic<kivo::internal::TrafficTraceSwitch> traffic_switch{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

constinit kivo::internal::PosixMutex app_id_mu;
char *app_id KIVO_GUARDED_BY(app_id_mu) = nullptr;

// The thread that turns a wake-up from the handler into the exit event.
constinit kivo::internal::PosixMutex watcher_mu;
bool watcher_running KIVO_GUARDED_BY(watcher_mu) = false;
std::atomic<bool> watcher_stop{false};
pthread_t watcher;

void refresh_utc_offset() {
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) utc_offset.store(tm.tm_gmtoff);
}

// Where the handler's lines go in the background: copied from the system-log
// client in normal context, since the handler cannot take its lock.
char signal_syslog_path[108];
char signal_syslog_ident[64];
std::atomic<bool> signal_syslog_ready{false};

void prepare_signal_syslog() {
  if (signal_syslog_ready.load()) return;
  if (kivo::internal::syslog_target(signal_syslog_path, sizeof(signal_syslog_path),
                                    signal_syslog_ident, sizeof(signal_syslog_ident)))
    signal_syslog_ready.store(true);
}

// Text appended without stdio or the heap.
class SignalText {
 public:
  SignalText &put(const char *s) { return put_n(s, strlen(s)); }
  SignalText &put_n(const char *s, size_t n) {
    if (n > sizeof(buf_) - used_) n = sizeof(buf_) - used_;
    memcpy(buf_ + used_, s, n);
    used_ += n;
    return *this;
  }
  SignalText &num(long v, int width = 0) {
    char tmp[24];
    char *e = tmp + sizeof(tmp);
    char *p = e;
    unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
    do {
      *--p = (char)('0' + u % 10);
      u /= 10;
    } while (u != 0 || e - p < width);
    if (v < 0) *--p = '-';
    return put_n(p, (size_t)(e - p));
  }
  const char *data() const { return buf_; }
  size_t size() const { return used_; }

 private:
  char buf_[320];
  size_t used_ = 0;
};

// A log line of the signal handler, decorated as the logger does: time,
// name and tag in the foreground (written to standard output with
// write(2)), the system-log header in the background (one datagram).
class SignalLine {
 public:
  SignalLine(int level, int line) : level_(level), line_(line) {}
  SignalLine &put(const char *s) {
    text_.put(s);
    return *this;
  }
  SignalLine &num(long v) {
    text_.num(v);
    return *this;
  }
  void emit() {
    if (KIVO_LOG_LEVEL_NOW() < level_) return;
    static const char *const kTags[8] = {"L0",   "L1",   "fatal", "error",
                                         "warn", "info", "trace", "debug"};
    static const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long local = (long long)ts.tv_sec + utc_offset.load();
    long long days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
    long day_sec = (long)(local - days * 86400);
    bool in_background = background.load();
    SignalText out;
    if (in_background) {
      // The civil date of `days` (days since 1970-01-01).
      long long z = days + 719468;
      long long era = (z >= 0 ? z : z - 146096) / 146097;
      long long doe = z - era * 146097;
      long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
      long long mp = (5 * doy + 2) / 153;
      long mday = (long)(doy - (153 * mp + 2) / 5 + 1);
      int month = (int)(mp < 10 ? mp + 3 : mp - 9);
      out.put("<").num(8 + (level_ & 7)).put(">").put(kMonths[month - 1]).put(" ");
      if (mday < 10) out.put(" ");
      out.num(mday).put(" ");
    }
    out.num(day_sec / 3600, 2).put(":").num(day_sec / 60 % 60, 2).put(":").num(day_sec % 60, 2);
    if (in_background) {
      out.put(" ").put(signal_syslog_ident).put(": ");
    } else {
      out.put(".").num(ts.tv_nsec / 1000000, 3).put(" ");
      out.put(program_invocation_short_name ? program_invocation_short_name : "");
      out.put(".").put(kTags[level_ & 7]).put(" ");
    }
    out.put("[" KIVO_FILE_NAME ":").num(line_).put(":termination_signals_handler] ");
    out.put_n(text_.data(), text_.size()).put("\n");
    if (!in_background) {
      ssize_t r = write(STDOUT_FILENO, out.data(), out.size());
      (void)r;
      return;
    }
    if (!signal_syslog_ready.load()) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, signal_syslog_path, strlen(signal_syslog_path) + 1);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0)
      (void)send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
  }

 private:
  int level_;
  int line_;
  SignalText text_;
};

void raise_default(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  // Still blocked inside the handler: delivered, with the default action,
  // as soon as the handler returns.
  raise(sig);
}

void termination_signals_handler(int sig) {
  int saved_errno = errno;
  bool by_default = use_default_handler.load();
  SignalLine(KIVO_LOG_LEVEL_TRACE, __LINE__)
      .put("sig = ")
      .num(sig)
      .put(", use_default_handler = ")
      .num(by_default ? 1 : 0)
      .put(", term_sig_count = ")
      .num(term_sig_count.load())
      .emit();
  if (by_default) {
    SignalLine(KIVO_LOG_LEVEL_TRACE, __LINE__).put("raise signal for default process").emit();
    raise_default(sig);
  } else {
    uint32_t count = term_sig_count.fetch_add(1) + 1;
    uint64_t one = 1;
    ssize_t w = write(wake_fd.load(), &one, sizeof(one));
    (void)w;
    if (count >= 4) {
      SignalLine(KIVO_LOG_LEVEL_WARN, __LINE__)
          .num(kivo::internal::thread_count_signal_safe())
          .put(" threads still running")
          .emit();
      raise_default(sig);
    }
  }
  errno = saved_errno;
}

// Lets the installation checks read as the C library call they stand for,
// with a null old action.
int sigaction(int sig, const struct sigaction *act, void *) {
  return ::sigaction(sig, act, nullptr);
}

void traffic_signal_handler(int sig) {
  if (auto fn = traffic_switch.load()) fn(sig == SIGUSR1);
}

void *watcher_proc(void *) try {
  int fd = wake_fd.load();
  for (;;) {
    uint64_t v = 0;
    ssize_t n = read(fd, &v, sizeof(v));
    if (watcher_stop.load()) break;
    if (n < 0 && errno == EINTR) continue;
    if (n != (ssize_t)sizeof(v)) break;
    if (kivo_handle_t e = exit_event.load()) kivo_event_set(e);
  }
  return nullptr;
}
KIVO_CATCH_ALL(nullptr)

// Sanitizers grow every frame several times over.
#if defined(KIVO_SANITIZED_STACKS)
constexpr size_t kWatcherStack = 1024 * 1024;
#else
constexpr size_t kWatcherStack = 64 * 1024;
#endif

bool watcher_start_locked() KIVO_REQUIRES(watcher_mu) {
  if (watcher_running) return true;
  if (wake_fd.load() < 0) return false;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // signals go to the caller's threads
  watcher_stop.store(false);
  // The thread only sets the exit event (and may log): it needs a few pages,
  // not the stack of a thread that runs callers' code.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWatcherStack);
  int rc = pthread_create(&watcher, &attr, watcher_proc, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    KIVO_ERROR("cannot start the exit event thread, error = %d", rc);
    return false;
  }
  // The kernel keeps 15 characters of a thread's name; a longer one is
  // refused whole.
  static const char kName[] = "process_exit_proc";
  char name[16] = {0};
  memcpy(name, kName, sizeof(name) - 1);
  pthread_setname_np(watcher, name);
  watcher_running = true;
  return true;
}

void watcher_stop_and_join() {
  kivo::internal::PosixMutexLock lock(&watcher_mu);
  if (!watcher_running) return;
  watcher_stop.store(true);
  uint64_t one = 1;
  ssize_t w = write(wake_fd.load(), &one, sizeof(one));
  (void)w;
  pthread_join(watcher, nullptr);
  watcher_running = false;
}

}  // namespace

namespace kivo::internal {

bool is_background() { return background.load(std::memory_order_relaxed); }
void set_background(bool b) { background.store(b, std::memory_order_relaxed); }
kivo_handle_t process_exit_event() { return exit_event.load(std::memory_order_acquire); }
void set_process_exit_event(kivo_handle_t e) { exit_event.store(e, std::memory_order_release); }
const char *short_name() {
  const char *n = program_invocation_short_name;
  return n ? n : "";
}

void set_traffic_trace_switch(TrafficTraceSwitch fn) { traffic_switch.store(fn); }
void switch_traffic_trace(bool on) {
  if (auto fn = traffic_switch.load()) fn(on);
}

void process_after_daemon_fork() {
  // Only the forking thread lives on in the child: the exit event thread
  // must be started again if it ran.
  kivo::internal::PosixMutexLock lock(&watcher_mu);
  if (!watcher_running) return;
  watcher_running = false;
  (void)watcher_start_locked();
}

}  // namespace kivo::internal

extern "C" {

bool kivo_process_init(void) try {
  KIVO_TRACE("");
  refresh_utc_offset();
  if (wake_fd.load() < 0) {
    int fd = eventfd(0, EFD_CLOEXEC);
    RVOF(fd >= 0, false);
    wake_fd.store(fd);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = termination_signals_handler;
  // The checks are logged as written: keep their spelling.
  // clang-format off
  RVOF(sigaction( 15, &sa, ((void *)0) ) == 0,false);
  RVOF(sigaction( 2, &sa, ((void *)0) ) == 0,false);
  RVOF(sigaction( 3, &sa, ((void *)0) ) == 0,false);
  sa.sa_handler = SIG_IGN;
  RVOF(sigaction( 13, &sa, ((void *)0) ) == 0,false);
  // SIGUSR1 switches the serial traffic trace on, SIGUSR2 off, through the
  // switch the serial module registers (set_traffic_trace_switch).
  sa.sa_handler = traffic_signal_handler;
  RVOF(sigaction( 10, &sa, ((void *)0) ) == 0,false);
  RVOF(sigaction( 12, &sa, ((void *)0) ) == 0,false);
  kivo_handle_t __kivo_process_exit_event__ = exit_event.load();
  if (__kivo_process_exit_event__ == nullptr) {
    __kivo_process_exit_event__ = kivo_event_create(true, false);
    exit_event.store(__kivo_process_exit_event__);
  }
  RVOF(__kivo_process_exit_event__ != ((void*)0),false);
  // clang-format on
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_process_uninit(void) try {
  KIVO_TRACE("");
  // Signals from now on end the process again: nobody waits for them.
  use_default_handler.store(true);
  term_sig_count.store(0);
  watcher_stop_and_join();
  {
    kivo::internal::PosixMutexLock lock(&app_id_mu);
    kivo_mem_free(app_id);
    app_id = nullptr;
  }
  kivo_handle_t e = exit_event.exchange(nullptr);
  if (e != nullptr) kivo_event_destroy(e);
}
KIVO_CATCH_ALL()

bool kivo_process_is_terminated(uint32_t timeout_ms) {
  use_default_handler.store(false);
  kivo_handle_t e = exit_event.load();
  if (e == nullptr) {
    // Not initialised: wait the time-out rather than let a main loop spin.
    KIVO_DEBUG("%s", "RVON(__kivo_process_exit_event__,false) failed");
    kivo_systick_sleep(timeout_ms);
    return false;
  }
  {
    kivo::internal::PosixMutexLock lock(&watcher_mu);
    if (!watcher_start_locked()) use_default_handler.store(true);
  }
  refresh_utc_offset();
  prepare_signal_syslog();
  return kivo_event_wait(e, timeout_ms);
}

bool kivo_process_is_run_in_background(void) { return kivo::internal::is_background(); }

const char *kivo_process_get_name(void) {
  const char *n = program_invocation_name;
  return n ? n : "";
}

const char *kivo_process_get_short_name(void) { return kivo::internal::short_name(); }

int32_t kivo_process_get_id(void) { return (int32_t)getpid(); }

const char *kivo_process_get_app_id(void) {
  kivo::internal::PosixMutexLock lock(&app_id_mu);
  return app_id != nullptr ? app_id : kivo::internal::short_name();
}

const char *kivo_process_get_env(const char *name) {
  RVON(name, NULL);
  return getenv(name);
}

int32_t kivo_process_set_env(const char *name, const char *value, int32_t overwrite) {
  if (name == nullptr || value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return setenv(name, value, overwrite);
}

int32_t kivo_process_clear_env(void) { return clearenv(); }

int32_t kivo_process_health_monitor_start(uint32_t timeout_ms) {
  RVOF(kivo_wdt_set_timeout(timeout_ms), KIVO_ERRLN);
  return 0;
}

void kivo_process_health_update(void) { kivo_wdt_kick(); }

void kivo_process_health_monitor_stop(void) { (void)kivo_wdt_set_timeout(0); }

void kivo_testing_set_background(bool b) { kivo::internal::set_background(b); }

}  // extern "C"

namespace kivo::internal {

void process_set_app_id(const char *id) {
  char *copy = kivo_str_dup(id);
  kivo::internal::PosixMutexLock lock(&app_id_mu);
  kivo_mem_free(app_id);
  app_id = copy;
}

}  // namespace kivo::internal
