// Library threads stay inside the processors the process was given: under a
// narrowed mask, every thread the library makes (managed, one-shot, pool,
// timer, IPC and RPC endpoints, the exit event thread) may run only on
// processors of that mask. The same run shows how much stack each kind uses.
#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_data.h"
#include "kivo_ipc.h"
#include "kivo_process.h"
#include "kivo_rpc.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"
#include "linux/kivo_thread_internal.h"
#include "test_support.h"
#include "thread_test_util.h"

namespace {

using kivo_test::wait_until;

// "0-2,5" -> {0, 1, 2, 5}; an empty set for text that is not such a list.
std::set<int> parse_cpu_list(const std::string &text) {
  std::set<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int lo = 0, hi = 0;
    if (sscanf(part.c_str(), "%d-%d", &lo, &hi) == 2) {
      for (int c = lo; c <= hi; ++c) cpus.insert(c);
    } else if (sscanf(part.c_str(), "%d", &lo) == 1) {
      cpus.insert(lo);
    } else {
      return {};
    }
  }
  return cpus;
}

struct Task {
  std::string tid;
  std::string name;
  std::set<int> cpus;
};

// Every thread of this process with the processors the kernel lets it use.
std::vector<Task> tasks() {
  std::vector<Task> out;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    Task t;
    t.tid = e->d_name;
    t.name = kivo_test::read_file(dir + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::stringstream status(kivo_test::read_file(dir + "/status"));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Cpus_allowed_list:", 0) == 0)
        t.cpus = parse_cpu_list(line.substr(line.find(':') + 1));
    if (!t.name.empty()) out.push_back(t);
  }
  closedir(d);
  return out;
}

// Bytes of stack a blocked thread has touched (its stack mapping's resident
// pages: the high-water mark) and the mapping's size, found from the stack
// pointer the kernel shows for a thread in a system call. {0, 0} when the
// thread runs or its stack cannot be found.
std::pair<size_t, size_t> stack_use(const std::string &tid) {
  std::string sc = kivo_test::read_file("/proc/self/task/" + tid + "/syscall");
  unsigned long long sp = 0;
  {
    std::stringstream in(sc);
    std::string field;
    std::vector<std::string> fields;
    while (in >> field) fields.push_back(field);
    if (fields.size() < 9) return {0, 0};
    sp = strtoull(fields[7].c_str(), nullptr, 16);
  }
  std::stringstream maps(kivo_test::read_file("/proc/self/smaps"));
  std::string line;
  bool inside = false;
  size_t size = 0;
  while (std::getline(maps, line)) {
    unsigned long long lo = 0, hi = 0;
    if (sscanf(line.c_str(), "%llx-%llx ", &lo, &hi) == 2) {
      if (inside) break;
      inside = sp >= lo && sp < hi;
      size = (size_t)(hi - lo);
      continue;
    }
    size_t kb = 0;
    if (inside && sscanf(line.c_str(), "Rss: %zu kB", &kb) == 1) return {kb * 1024, size};
  }
  return {0, 0};
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

std::atomic<bool> release_jobs{false};
std::atomic<int> jobs_running{0};

void *idle_pass(void *, void *) {
  kivo_thread_wait_for_stop(20);
  return nullptr;
}

void *blocking_job(void *, void *) {
  jobs_running++;
  while (!release_jobs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  jobs_running--;
  return nullptr;
}

void *blocking_oneshot(void *) { return blocking_job(nullptr, nullptr); }

std::atomic<int> timer_fired{0};
int32_t count_expiry(kivo_handle_t, uint64_t, int64_t, uint32_t, void *, void *) {
  timer_fired++;
  return 0;
}

int answer_call(kivo_handle_t, uint32_t func_id, kivo_handle_t, kivo_handle_t *, void *) {
  return (int)func_id + 1;
}
void ipc_noop_connected(kivo_handle_t, const char *, void *) {}
int ipc_accept(kivo_handle_t, const char *, kivo_ipc_conn_callbacks_t *cb, void *) {
  cb->on_connected = ipc_noop_connected;
  cb->on_disconnected = ipc_noop_connected;
  cb->on_call = answer_call;
  return 0;
}

std::mutex rpc_incoming_lock;
std::vector<kivo_handle_t> rpc_incoming;
int rpc_accept(kivo_handle_t, void *, const char *, kivo_handle_t ep, KIVO_RPC_CALLBACK *cb,
               void **) {
  cb->on_connect = [](kivo_handle_t e, void *) { kivo_rpc_loop_start(e); };
  // Kept until the helper destroys it, whichever end goes first.
  cb->on_disconnect = [](kivo_handle_t, void *) {};
  cb->on_msg = [](kivo_handle_t, uint32_t, uint32_t, kivo_rpc_msg_t *, kivo_rpc_msg_t *,
                  void *) -> int { return 5; };
  std::lock_guard<std::mutex> g(rpc_incoming_lock);
  rpc_incoming.push_back(ep);
  return 0;
}

// Narrows the process to the processors given, then starts one thread of
// every kind the library makes and checks, with all of them running, that
// no thread may run outside those processors. Exit codes: 0 all inside,
// 2 set-up failed, 3 a thread escaped, 4 pinning left a processor unused,
// 5 a stack of the wrong size.
KIVO_TEST_HELPER(threads_in_mask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::set<int> want;
  for (int i = 0; i < argc; ++i) {
    CPU_SET(atoi(argv[i]), &mask);
    want.insert(atoi(argv[i]));
  }
  if (sched_setaffinity(0, sizeof(mask), &mask) != 0) return 2;
  if (!kivo_init()) return 2;

  std::vector<kivo_handle_t> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(kivo_thread_start(idle_pass, nullptr, nullptr, 0, "mask_managed"));
  if (kivo_thread_start_oneshot_thread(blocking_oneshot, nullptr) == 0) return 2;
  kivo_handle_t pool = kivo_thread_pool_create(3);
  for (int i = 0; i < 3; ++i)
    if (!kivo_thread_pool_start_thread(pool, blocking_job, nullptr, nullptr)) return 2;
  kivo_handle_t timer = kivo_timer_create(KIVO_TIMER_MONOTONIC, count_expiry, nullptr, nullptr);
  if (timer == nullptr || kivo_timer_start(timer, 2000000, 0) != 0) return 2;

  std::string ipc_name = "mask_test_" + std::to_string(getpid());
  kivo_ipc_server_callbacks_t scb = {ipc_accept, nullptr};
  kivo_handle_t ipc_server = kivo_ipc_create(ipc_name.c_str(), 8, &scb);
  kivo_ipc_conn_callbacks_t ccb = {ipc_noop_connected, ipc_noop_connected, answer_call, nullptr};
  kivo_handle_t ipc_client = kivo_ipc_open(ipc_name.c_str(), (ipc_name + "_cli").c_str(), &ccb);
  int ret = 0;
  if (ipc_server == nullptr || ipc_client == nullptr ||
      kivo_ipc_call(ipc_client, 6, nullptr, &ret, nullptr) != 0 || ret != 7)
    return 2;

  std::string rpc_name = "mask_test_rpc_" + std::to_string(getpid());
  KIVO_RPC_CALLBACK scb_rpc{};
  scb_rpc.size = sizeof(scb_rpc);
  scb_rpc.on_peer_connecting = rpc_accept;
  kivo_handle_t rpc_server = KIVO_INVALID_HANDLE, rpc_client = KIVO_INVALID_HANDLE;
  if (kivo_rpc_server_create(nullptr, rpc_name.c_str(), nullptr, 100, 4, &scb_rpc, nullptr,
                             &rpc_server) != 0 ||
      kivo_rpc_loop_start(rpc_server) != 0)
    return 2;
  KIVO_RPC_CALLBACK ccb_rpc{};
  ccb_rpc.size = sizeof(ccb_rpc);
  ccb_rpc.on_disconnect = [](kivo_handle_t, void *) {};
  if (kivo_rpc_client_create(nullptr, nullptr, nullptr, rpc_name.c_str(), nullptr, 2000, &ccb_rpc,
                             nullptr, &rpc_client) != 0 ||
      kivo_rpc_loop_start(rpc_client) != 0)
    return 2;
  if (!wait_until([&] { return kivo_rpc_is_connected(rpc_client); })) return 2;
  if (kivo_rpc_msg_send(rpc_client, 1, 1000, nullptr, nullptr, 5000) < 0) return 2;
  if (!wait_until([] { return jobs_running.load() == 4 && timer_fired.load() > 0; })) return 2;
  if (!wait_until([] { return kivo_test::tasks_named("rpc_conn_proc") == 2; })) return 2;
  // Starts the thread that turns termination signals into the exit event.
  kivo_process_is_terminated(0);

  int rc = 0;
  std::set<int> used;
  std::set<std::string> kinds;
  for (const Task &t : tasks()) {
    kinds.insert(t.name);
    // Threads that run callers' code keep the full default stack; the
    // library's own helper threads need a few pages.
    auto [touched, size] = stack_use(t.tid);
    printf("stack of %s: %zu bytes touched of %zu\n", t.name.c_str(), touched, size);
    if (t.name == "process_exit_pr" && (size == 0 || size > 1024 * 1024)) {
      printf("the exit event thread has a stack of %zu bytes\n", size);
      rc = 5;
    }
    if (t.name.rfind("mask_", 0) == 0 && size != 0 && size < 2 * 1024 * 1024) {
      printf("a managed thread has a stack of %zu bytes\n", size);
      rc = 5;
    }
    bool inside = !t.cpus.empty();
    for (int c : t.cpus) inside = inside && want.count(c) == 1;
    if (!inside) {
      std::string list;
      for (int c : t.cpus) list += std::to_string(c) + " ";
      printf("thread %s may run on %s\n", t.name.c_str(), list.c_str());
      rc = 3;
    }
    if (t.cpus.size() == 1) used.insert(*t.cpus.begin());
  }
  for (const char *kind :
       {"mask_managed", "oneshot_proc", "thread_pool_thr", "kivo_timer_proc", "ipc_server_proc",
        "ipc_conn_proc", "conn_server_loo", "rpc_conn_proc", "process_exit_pr"})
    if (kinds.count(kind) == 0) {
      printf("no thread %s\n", kind);
      if (rc == 0) rc = 2;
    }
  if (kivo::thread_internal::cpu_count() != (int)want.size()) {
    printf("counted %d processors, mask holds %zu\n", kivo::thread_internal::cpu_count(),
           want.size());
    if (rc == 0) rc = 2;
  }
  // With several processors the threads are spread over all of them.
  if (rc == 0 && want.size() > 1 && used != want) rc = 4;

  release_jobs.store(true);
  kivo_rpc_destroy(rpc_client);
  {
    std::lock_guard<std::mutex> g(rpc_incoming_lock);
    for (kivo_handle_t ep : rpc_incoming) kivo_rpc_destroy(ep);
  }
  kivo_rpc_destroy(rpc_server);
  kivo_ipc_destroy(ipc_client);
  kivo_ipc_destroy(ipc_server);
  kivo_timer_destroy(timer);
  wait_until([] { return jobs_running.load() == 0; });
  kivo_thread_pool_destroy(pool);
  for (kivo_handle_t h : threads) kivo_thread_stop(h);
  kivo_uninit();
  return rc;
}

TEST(ThreadMask, EveryLibraryThreadStaysOnTheOneProcessorGiven) {
  std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  // The last one, so a thread that counts processors from 0 shows up.
  auto r = kivo_test::run_helper("threads_in_mask", {std::to_string(cpus.back())});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(ThreadMask, ThreadsArePinnedRoundTheProcessorsOfAWiderMask) {
  std::vector<int> cpus = allowed_cpus();
  if (cpus.size() < 3) GTEST_SKIP() << "needs three processors to leave one out";
  // Two processors with a gap before them.
  auto r = kivo_test::run_helper(
      "threads_in_mask", {std::to_string(cpus[cpus.size() - 2]), std::to_string(cpus.back())});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
