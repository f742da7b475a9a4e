// kivo bench-sync: times the library's locks and events against the raw
// platform primitives on this machine and prints the ratios. Each line of
// the table is one measurement; add a row to kRows for a new one.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "command.h"
#include "kivo_critical_section.h"
#include "kivo_mutex.h"
#include "sync_peers.h"
#include "thread_peers.h"

namespace {

// Runs an operation `n` times; returns the elapsed nanoseconds, or a negative
// value when it could not be set up.
using Timed = double (*)(uint64_t n);

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Times `n` calls of `op` after a short warm-up.
template <typename Op>
double time_loop(uint64_t n, Op op) {
  for (uint64_t i = 0; i < n / 16 + 1; ++i) op();
  double start = now_ns();
  for (uint64_t i = 0; i < n; ++i) op();
  return now_ns() - start;
}

double cs_kivo(uint64_t n) {
  kivo_handle_t cs = kivo_critical_section_create();
  if (cs == KIVO_INVALID_HANDLE) return -1;
  double t = time_loop(n, [cs] {
    kivo_critical_section_enter(cs);
    kivo_critical_section_leave(cs);
  });
  kivo_critical_section_destroy(cs);
  return t;
}

double mutex_kivo(uint64_t n) {
  kivo_handle_t m = kivo_mutex_create(false, nullptr);
  if (m == KIVO_INVALID_HANDLE) return -1;
  double t = time_loop(n, [m] {
    kivo_mutex_lock(m);
    kivo_mutex_unlock(m);
  });
  kivo_mutex_destroy(m);
  return t;
}

template <int Type>
double pthread_mutex(uint64_t n) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, Type);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &attr);
  double t = time_loop(n, [&m] {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  });
  pthread_mutex_destroy(&m);
  pthread_mutexattr_destroy(&attr);
  return t;
}

double std_mutex(uint64_t n) {
  std::mutex m;
  return time_loop(n, [&m] {
    m.lock();
    m.unlock();
  });
}

template <typename Channel>
double ping_pong(uint64_t n) {
  kivo_sync_peers::PingPong<Channel> pp;
  if (!pp.ok()) return -1;
  return time_loop(n, [&pp] { pp.round(); });
}

struct Row {
  const char *name;  // what is measured
  const char *peer;  // what it is measured against
  Timed kivo;
  Timed other;
  uint32_t divisor;  // slower operations run iterations / divisor times
};

const Row kRows[] = {
    {"cs_lock_unlock", "pthread", cs_kivo, pthread_mutex<PTHREAD_MUTEX_RECURSIVE>, 1},
    {"cs_lock_unlock", "std_mutex", cs_kivo, std_mutex, 1},
    {"mutex_lock_unlock", "pthread", mutex_kivo, pthread_mutex<PTHREAD_MUTEX_NORMAL>, 1},
    {"mutex_lock_unlock", "std_mutex", mutex_kivo, std_mutex, 1},
    {"event_ping_pong", "condvar", ping_pong<kivo_sync_peers::KivoEvents>,
     ping_pong<kivo_sync_peers::CondVars>, 100},
    {"event_ping_pong", "eventfd", ping_pong<kivo_sync_peers::KivoEvents>,
     ping_pong<kivo_sync_peers::EventFds>, 100},
    {"pool_dispatch", "raw_queue", kivo_thread_peers::pool_kivo, kivo_thread_peers::pool_queue,
     100},
    {"timer_1ms_expiry", "timerfd", kivo_thread_peers::timer_kivo, kivo_thread_peers::timer_timerfd,
     10000},
};

// Best of a few runs: the least disturbed one is the closest to the cost.
double best_ns_per_op(Timed fn, uint64_t n) {
  double best = -1;
  for (int run = 0; run < 3; ++run) {
    double t = fn(n);
    if (t < 0) return -1;
    if (best < 0 || t < best) best = t;
  }
  return best / (double)n;
}

int run(int argc, char **argv) {
  uint64_t iterations = 1000000;
  kivo_tool::ArgReader args("bench-sync", argc, argv);
  while (args.next()) {
    if (!args.is("--iterations")) return args.error();
    const char *text = args.value();
    if (text == nullptr) return args.error();
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v == 0 ||
        v > 1000000000000ull)
      return args.bad_value("takes a whole number above 0");
    iterations = v;
  }
  if (!args.operands().empty()) return kivo_tool::usage_error("bench-sync", "takes no operands");
  fprintf(kivo_tool::out(), "%-22s %-10s %12s %12s %10s\n", "case", "peer", "kivo ns/op",
          "peer ns/op", "kivo/peer");
  for (const Row &row : kRows) {
    uint64_t n = iterations / row.divisor ? iterations / row.divisor : 1;
    double k = best_ns_per_op(row.kivo, n);
    double p = best_ns_per_op(row.other, n);
    if (k < 0 || p < 0) return kivo_tool::failure("bench-sync", "cannot set up a measurement");
    fprintf(kivo_tool::out(), "%-22s %-10s %12.1f %12.1f %10.2f\n", row.name, row.peer, k, p,
            p > 0 ? k / p : 0.0);
    if (!kivo_tool::out_ok()) break;  // main reports the failed output
  }
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("bench-sync", "[--iterations N]",
                  "time locks and events against the raw platform primitives; print the ratios",
                  run);
