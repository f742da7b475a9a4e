// No exception crosses the C interface: an exported function that builds
// C++ objects logs the failure and returns its failure result instead of
// letting the exception end the caller's process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "conn_port.h"
#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_data.h"
#include "kivo_internal.h"
#include "kivo_ipc.h"
#include "kivo_sys.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"
#include "test_support.h"

namespace {
std::atomic<bool> g_fail_new{false};

// Counting on one thread: the n-th operator new there fails (0: none).
thread_local bool t_counting = false;
thread_local long t_new_calls = 0;
thread_local long t_fail_at = 0;

// Every operator new on threads whose (kernel) name is this fails.
std::atomic<bool> g_fail_on_thread{false};
char g_fail_thread_name[16];
std::atomic<long> g_failed_on_thread{0};

bool fails_here() {
  if (g_fail_new.load(std::memory_order_relaxed)) return true;
  if (t_counting && ++t_new_calls == t_fail_at) return true;
  if (g_fail_on_thread.load(std::memory_order_relaxed)) {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    if (strcmp(name, g_fail_thread_name) == 0) {
      g_failed_on_thread.fetch_add(1);
      return true;
    }
  }
  return false;
}
}  // namespace

// The test program's own allocator: fails on request.
void *operator new(size_t n) {
  if (fails_here()) throw std::bad_alloc();
  void *p = malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  if (fails_here()) return nullptr;
  return malloc(n != 0 ? n : 1);
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

int32_t export_that_runs_out_of_memory() try { throw std::bad_alloc(); }
KIVO_CATCH_ALL(-1)

void export_that_fails(const char *why) try { throw std::runtime_error(why); }
KIVO_CATCH_ALL()

TEST(NoThrow, TheBoundaryLogsAndReturnsTheFailureResult) {
  ASSERT_TRUE(kivo_init());
  kivo_test::CaptureStdout out;
  EXPECT_EQ(export_that_runs_out_of_memory(), -1);
  export_that_fails("disk on fire");
  std::string log = out.finish();
  EXPECT_NE(log.find("export_that_runs_out_of_memory failed: out of memory"), std::string::npos)
      << log;
  EXPECT_NE(log.find("export_that_fails failed: disk on fire"), std::string::npos) << log;
  kivo_uninit();
}

TEST(NoThrow, AModuleCallFailsWhenItsStringsCannotBeMade) {
  ASSERT_TRUE(kivo_init());
  if (kivo_sys_get_unique_mac_addr(":") == nullptr) {
    kivo_uninit();
    GTEST_SKIP() << "no physical interface with a MAC address here";
  }
  // A separator too long for a string's inner buffer: the text needs memory.
  const char *sep = "-a-separator-longer-than-sixteen-characters-";
  const char *mac;
  std::string log;
  {
    kivo_test::CaptureStdout out;
    g_fail_new = true;
    mac = kivo_sys_get_unique_mac_addr(sep);
    g_fail_new = false;
    log = out.finish();
  }
  EXPECT_EQ(mac, nullptr);
  EXPECT_NE(log.find("kivo_sys_get_unique_mac_addr failed: out of memory"), std::string::npos)
      << log;
  EXPECT_NE(kivo_sys_get_unique_mac_addr(sep), nullptr);  // and works again afterwards
  kivo_uninit();
}

// Every allocation that kivo_init makes, failed in turn: init either starts
// the library or fails cleanly, and the process goes on. Both kinds are
// tried: the library's own allocator (null) and operator new (an exception).
TEST(NoThrow, InitSurvivesAFailedAllocationAtEveryStep) {
  // How many of each one start and stop make.
  long mem_before = kivo_testing_alloc_count();
  t_new_calls = 0;
  t_fail_at = 0;
  t_counting = true;
  ASSERT_TRUE(kivo_init());
  t_counting = false;
  long mem_allocs = kivo_testing_alloc_count() - mem_before;
  long new_allocs = t_new_calls;
  kivo_uninit();
  ASSERT_GT(mem_allocs + new_allocs, 0);

  int failed_inits = 0;
  {
    kivo_test::CaptureStdout out;
    for (long n = 1; n <= new_allocs; ++n) {
      t_new_calls = 0;
      t_fail_at = n;
      t_counting = true;
      bool ok = kivo_init();
      t_counting = false;
      if (ok)
        kivo_uninit();
      else
        ++failed_inits;
    }
    for (long n = 1; n <= mem_allocs; ++n) {
      kivo_testing_fail_alloc_nth(n);
      bool ok = kivo_init();
      kivo_testing_fail_alloc_nth(0);
      if (ok)
        kivo_uninit();
      else
        ++failed_inits;
    }
    out.finish();
  }
  EXPECT_GT(failed_inits, 0);
  // And the library starts whole afterwards.
  ASSERT_TRUE(kivo_init());
  EXPECT_NE(kivo_sys_get_model_name(), nullptr);
  kivo_uninit();
}

std::atomic<int> g_passes{0};

void *throwing_proc(void *, void *) {
  if (g_passes.fetch_add(1) == 0) throw std::bad_alloc();
  return nullptr;
}

// A thread whose proc throws logs it under its name and keeps its loop.
TEST(NoThrow, AThreadWhoseProcThrowsGoesOn) {
  ASSERT_TRUE(kivo_init());
  g_passes = 0;
  kivo_test::CaptureStdout out;
  kivo_handle_t t = kivo_thread_start(throwing_proc, nullptr, nullptr, 1, "throwing_loop");
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 5000 && g_passes.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kivo_thread_stop(t);
  std::string log = out.finish();
  EXPECT_GE(g_passes.load(), 3);
  EXPECT_NE(log.find("throwing_loop failed: out of memory"), std::string::npos) << log;
  kivo_uninit();
}

// A pool job that throws gives its worker back: the next job runs on it.
TEST(NoThrow, APoolJobThatThrowsGivesItsWorkerBack) {
  ASSERT_TRUE(kivo_init());
  g_passes = 0;
  kivo_test::CaptureStdout out;
  kivo_handle_t pool = kivo_thread_pool_create(1);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(kivo_thread_pool_start_thread(pool, throwing_proc, nullptr, nullptr));
  bool second = false;
  for (int i = 0; i < 5000 && !second; ++i) {
    second = kivo_thread_pool_start_thread(pool, throwing_proc, nullptr, nullptr);
    if (!second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(second);
  for (int i = 0; i < 5000 && g_passes.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kivo_thread_pool_destroy(pool);
  std::string log = out.finish();
  EXPECT_EQ(g_passes.load(), 2);
  EXPECT_NE(log.find("run_job failed: out of memory"), std::string::npos) << log;
  kivo_uninit();
}

// The IPC side: library threads that allocate, with every allocation on
// them failing for a while. The process goes on, and so does the endpoint
// once memory is back.
struct IpcPair {
  static int on_connect(kivo_handle_t, const char *, kivo_ipc_conn_callbacks_t *cb, void *) {
    cb->on_connected = [](kivo_handle_t, const char *, void *) {};
    cb->on_disconnected = [](kivo_handle_t, const char *, void *) {};
    cb->on_call = on_call;
    return 0;
  }
  // Function 1 answers with 100 kB: more than the handler's usual area.
  static int on_call(kivo_handle_t, uint32_t func_id, kivo_handle_t, kivo_handle_t *out, void *) {
    if (func_id == 1 && out != nullptr) {
      // No operator new of our own here: only the library's may fail.
      static char big[100000];
      memset(big, 'x', sizeof(big));
      uint32_t n = (uint32_t)sizeof(big);
      *out = kivo_data_alloc(KIVO_DATA_TYPE_STRING, big, &n);
    }
    return 7;
  }
  kivo_handle_t server = nullptr;
  std::string name = "nothrow_" + std::to_string(getpid());
  IpcPair() {
    kivo_ipc_server_callbacks_t scb{on_connect, nullptr};
    server = kivo_ipc_create(name.c_str(), 8, &scb);
  }
  ~IpcPair() {
    if (server != nullptr) kivo_ipc_destroy(server);
  }
  kivo_handle_t open(const char *caller) {
    kivo_ipc_conn_callbacks_t ccb{
        [](kivo_handle_t, const char *, void *) {}, [](kivo_handle_t, const char *, void *) {},
        [](kivo_handle_t, uint32_t, kivo_handle_t, kivo_handle_t *, void *) { return 0; }, nullptr};
    return kivo_ipc_open(name.c_str(), caller, &ccb);
  }
};

void fail_on_thread(const char *name) {
  snprintf(g_fail_thread_name, sizeof(g_fail_thread_name), "%s", name);
  g_failed_on_thread = 0;
  g_fail_on_thread = true;
}

TEST(NoThrow, AnIpcHandlerThatCannotGrowItsOutputAreaAnswersAtOnce) {
  ASSERT_TRUE(kivo_init());
  {
    IpcPair ipc;
    ASSERT_NE(ipc.server, nullptr);
    kivo_handle_t c = ipc.open("nothrow_caller");
    ASSERT_NE(c, nullptr);
    kivo_test::CaptureStdout out;
    fail_on_thread("thread_pool_thr");
    int ret = 0;
    kivo_handle_t result = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    int rc = kivo_ipc_call(c, 1, nullptr, &ret, &result);
    g_fail_on_thread = false;
    auto took = std::chrono::steady_clock::now() - t0;
    out.finish();
    EXPECT_GT(g_failed_on_thread.load(), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ret, -1);  // the output could not be sent
    EXPECT_EQ(result, nullptr);
    EXPECT_LT(took, std::chrono::seconds(20));
    kivo_data_free(result);
    result = nullptr;
    // With memory back the same call carries its output.
    EXPECT_EQ(kivo_ipc_call(c, 1, nullptr, &ret, &result), 0);
    EXPECT_EQ(ret, 7);
    EXPECT_NE(result, nullptr);
    kivo_data_free(result);
    kivo_ipc_destroy(c);
  }
  kivo_uninit();
}

TEST(NoThrow, AnIpcServerThreadThatCannotListAPeerGoesOn) {
  ASSERT_TRUE(kivo_init());
  {
    IpcPair ipc;
    ASSERT_NE(ipc.server, nullptr);
    kivo_handle_t lost = nullptr;
    {
      kivo_test::CaptureStdout out;
      fail_on_thread("ipc_server_proc");
      lost = ipc.open("nothrow_lost");
      // The server thread logs what it caught after the open may have
      // returned: wait for the failure, then give the line time to come.
      for (int i = 0; i < 5000 && g_failed_on_thread.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      g_fail_on_thread = false;
      std::string log = out.finish();
      EXPECT_GT(g_failed_on_thread.load(), 0);
      EXPECT_NE(log.find("failed: out of memory"), std::string::npos) << log;
    }
    if (lost != nullptr) kivo_ipc_destroy(lost);
    kivo_handle_t c = ipc.open("nothrow_caller2");
    ASSERT_NE(c, nullptr);
    int ret = 0;
    EXPECT_EQ(kivo_ipc_call(c, 2, nullptr, &ret, nullptr), 0);
    EXPECT_EQ(ret, 7);
    kivo_ipc_destroy(c);
  }
  kivo_uninit();
}

// The connection server's accept loop builds the peer's name as it accepts.
std::atomic<int> g_connected{0};
int count_connect(kivo_conn_t *conn, void *) {
  g_connected.fetch_add(1);
  (void)conn;
  return 0;
}

int tcp_connect(const std::string &port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)atoi(port.c_str()));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The connection server: its accept loop and the thread that delivers its
// plain connections build names, and leak nothing when they cannot.
TEST(NoThrow, ConnectionServerThreadsThatCannotNameAPeerGoOn) {
  ASSERT_TRUE(kivo_init());
  for (const char *thread : {"conn_server_loo", "conn_deliver"}) {
    SCOPED_TRACE(thread);
    g_connected = 0;
    kivo_conn_t *svr = kivo_conn_server_create(nullptr, "127.0.0.1", "0", 1000, 8, count_connect,
                                               nullptr, nullptr);
    ASSERT_NE(svr, nullptr);
    ASSERT_EQ(kivo_conn_server_loop_start(svr), 0);
    std::string port = kivo_test::bound_port(svr);
    {
      kivo_test::CaptureStdout out;
      fail_on_thread(thread);
      int lost = tcp_connect(port);
      for (int i = 0; i < 5000 && g_failed_on_thread.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      g_fail_on_thread = false;
      if (lost >= 0) close(lost);
      std::string log = out.finish();
      EXPECT_GT(g_failed_on_thread.load(), 0);
      // Handled where the names are made (the connection is dropped) or
      // caught at the thread's edge: either way the process goes on.
      (void)log;
    }
    // The server still accepts and calls back, and stops cleanly.
    int before = g_connected.load();
    int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 5000 && g_connected.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(g_connected.load(), before);
    close(fd);
    kivo_conn_server_destroy(svr);
  }
  kivo_uninit();
}

}  // namespace
