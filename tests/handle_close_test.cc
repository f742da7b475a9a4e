// One handle of every kind: its header, its release by kivo_close_handle
// with no block left behind, and the refusal of a handle of another kind.
#include <stdint.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "container_test_util.h"
#include "kivo.h"
#include "kivo_btree.h"
#include "kivo_critical_section.h"
#include "kivo_data.h"
#include "kivo_dir.h"
#include "kivo_dll.h"
#include "kivo_event.h"
#include "kivo_file.h"
#include "kivo_hash.h"
#include "kivo_ipc.h"
#include "kivo_list.h"
#include "kivo_md5.h"
#include "kivo_mhash.h"
#include "kivo_mutex.h"
#include "kivo_pipe.h"
#include "kivo_regex.h"
#include "kivo_ringbuf.h"
#include "kivo_rwlock.h"
#include "kivo_semaphore.h"
#include "kivo_shm.h"
#include "kivo_socket.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"
#include "test_support.h"

namespace {

// Drives creation, closing and misuse of handles from tables, so one loop covers many kinds. The
// kind table pairs an expected header type with a function that makes a handle; one test closes
// what it makes and compares live block counts, another makes creation fail at one allocation
// after another. A second table hands list and event handles to operations of other modules and
// expects both a failure result and a log line. The binary tree has its own test, since closing it
// this way releases nothing.
void *idle_pass(void *, void *) { return nullptr; }
// Fills the callback slot the IPC server needs; no client connects in these tests.
int refuse_caller(kivo_handle_t, const char *, kivo_ipc_conn_callbacks_t *, void *) { return -1; }

// Names in the shared namespaces carry our pid and a counter.
std::string unique(const char *base) {
  // The counter moves on with every call, so the repeated creations in one test do not meet a name
  // used by an earlier round.
  static int n = 0;
  return std::string(base) + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}
// The kind table creates the timer without starting it, so this has no work to do.
int32_t on_timer(kivo_handle_t, uint64_t, int64_t, uint32_t, void *, void *) { return 0; }

struct Kind {
  const char *name;
  uint16_t type;
  // Makes a new handle on every call and returns null when creation fails, which the memory test
  // relies on. The argument is the test's temporary directory, used by the file and directory
  // kinds.
  std::function<kivo_handle_t(const std::string &dir)> make;
};

// To cover a new kind, add a row here; both table-driven tests pick it up. A row must suit
// repeated calls, since each test makes the kind several times.
const Kind kKinds[] = {
    {"critical section", KIVO_HANDLE_TYPE_CRITICAL_SECTION,
     [](const std::string &) { return kivo_critical_section_create(); }},
    {"event", KIVO_HANDLE_TYPE_EVENT,
     [](const std::string &) { return kivo_event_create(true, true); }},
    {"file", KIVO_HANDLE_TYPE_FILE,
     [](const std::string &dir) { return kivo_file_open((dir + "/f").c_str(), "w+"); }},
    {"list", KIVO_HANDLE_TYPE_LIST, [](const std::string &) { return kivo_list_create(4); }},
    {"mutex", KIVO_HANDLE_TYPE_MUTEX,
     [](const std::string &) { return kivo_mutex_create(false, nullptr); }},
    {"rwlock", KIVO_HANDLE_TYPE_RWLOCK,
     [](const std::string &) { return kivo_rwlock_create(nullptr); }},
    {"semaphore", KIVO_HANDLE_TYPE_SEMAPHORE,
     [](const std::string &) { return kivo_semaphore_create(nullptr, 1); }},
    {"socket", KIVO_HANDLE_TYPE_SOCKET,
     [](const std::string &) { return kivo_socket_create_tcp(); }},
    {"timer", KIVO_HANDLE_TYPE_TIMER,
     [](const std::string &) {
       return kivo_timer_create(KIVO_TIMER_MONOTONIC, on_timer, nullptr, nullptr);
     }},
    {"thread", KIVO_HANDLE_TYPE_THREAD,
     [](const std::string &) {
       kivo_handle_t t = kivo_thread_start(idle_pass, nullptr, nullptr, 5, "close_test");
       // Creation returns null when the memory test fails an allocation, so the wait is skipped
       // then. EXPECT is used because ASSERT returns without a value, which a lambda returning a
       // handle cannot do.
       if (t != nullptr) EXPECT_TRUE(kivo_thread_wait_for_start(t, 5000));
       return t;
     }},
    {"thread pool", KIVO_HANDLE_TYPE_THREAD_POOL,
     [](const std::string &) { return kivo_thread_pool_create(2); }},
    {"data", KIVO_HANDLE_TYPE_DATA,
     [](const std::string &) {
       uint32_t v = 7;
       return kivo_data_alloc(KIVO_DATA_TYPE_UINT32, &v, nullptr);
     }},
    {"regex", KIVO_HANDLE_TYPE_REGEX,
     [](const std::string &) { return (kivo_handle_t)kivo_regex_create("a+b"); }},
    {"hash", KIVO_HANDLE_TYPE_HASH, [](const std::string &) { return kivo_hash_create(8); }},
    {"dll", KIVO_HANDLE_TYPE_DLL, [](const std::string &) { return kivo_dll_load("libm.so.6"); }},
    {"md5", KIVO_HANDLE_TYPE_MD5,
     [](const std::string &) { return (kivo_handle_t)kivo_md5_create(); }},
    {"dir", KIVO_HANDLE_TYPE_DIR,
     [](const std::string &dir) { return kivo_dir_open(dir.c_str()); }},
    {"ring buffer", KIVO_HANDLE_TYPE_RINGBUF,
     [](const std::string &) { return kivo_ringbuf_create(64); }},
    {"multi-hash", KIVO_HANDLE_TYPE_MHASH,
     [](const std::string &) { return kivo_mhash_create(nullptr, nullptr); }},
    {"named pipe", KIVO_HANDLE_TYPE_PIPE,
     [](const std::string &) { return kivo_pipe_create(unique("hc_pipe").c_str()); }},
    {"shared memory segment", KIVO_HANDLE_TYPE_SHM,
     [](const std::string &) { return kivo_shm_create(unique("hc_shm").c_str(), 256); }},
    {"IPC server", KIVO_HANDLE_TYPE_IPC,
     [](const std::string &) {
       kivo_ipc_server_callbacks_t cb = {refuse_caller, nullptr};
       return kivo_ipc_create(unique("hc_ipc").c_str(), 4, &cb);
     }},
};

class HandleCloseTest : public kivo_test::ContainerTest {
 protected:
  kivo_test::TempDir dir_;
};

TEST_F(HandleCloseTest, EveryKindIsReleasedWholeByCloseHandle) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    // A first round lets a kind make its lazily built module state.
    kivo_close_handle(k.make(dir_.path()));
    // Counted after the first round, so module state that stays allocated is part of the baseline
    // and is not taken for a leak.
    long live = kivo_testing_live_blocks();
    kivo_handle_t h = k.make(dir_.path());
    ASSERT_NE(h, nullptr);
    // Reading the type this way relies on every handle in the table pointing at a block that
    // begins with the common header.
    auto *header = static_cast<kivo_handle_header_t *>(h);
    EXPECT_EQ(header->handle_type, k.type);
    EXPECT_GE(header->cb, sizeof(kivo_handle_header_t));
    // Shows that the handle's memory is counted at all; otherwise the equal count after closing
    // would prove nothing.
    EXPECT_GT(kivo_testing_live_blocks(), live);
    kivo_close_handle(h);
    EXPECT_EQ(kivo_testing_live_blocks(), live);
  }
}

TEST_F(HandleCloseTest, EveryKindFailsCleanlyWhenMemoryRunsOut) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    kivo_close_handle(k.make(dir_.path()));
    // Fail the first allocation, then the second, ... until creation
    // succeeds: each failure returns null and leaves no block behind.
    for (long n = 1;; ++n) {
      // Ends the loop for a kind whose creation returns null every time, which would otherwise run
      // forever.
      ASSERT_LT(n, 100) << "creation never succeeded";
      long live = kivo_testing_live_blocks();
      // Armed after the count is read and switched off right after creation, so the planned
      // failure does not hit the checks or the close below.
      kivo_testing_fail_alloc_nth(n);
      kivo_handle_t h = k.make(dir_.path());
      kivo_testing_fail_alloc_nth(0);
      if (h == nullptr) {
        EXPECT_EQ(kivo_testing_live_blocks(), live) << "after failing allocation " << n;
        continue;
      }
      // The first n that yields a handle ends the loop. If creation needs three allocations and
      // gives up when one fails, n = 1, 2 and 3 return null and n = 4 arrives here.
      EXPECT_EQ(static_cast<kivo_handle_header_t *>(h)->handle_type, k.type);
      kivo_close_handle(h);
      EXPECT_EQ(kivo_testing_live_blocks(), live);
      break;
    }
  }
}

TEST_F(HandleCloseTest, ABinaryTreeIsLeftToItsOwnDestroy) {
  kivo_handle_t bt = kivo_btree_create();
  ASSERT_NE(bt, nullptr);
  long live = kivo_testing_live_blocks();
  kivo_close_handle(bt);
  EXPECT_EQ(kivo_testing_live_blocks(), live);
  kivo_btree_destroy(bt);
  // An empty tree is a single block, so its own destroy lowers the count by exactly one.
  EXPECT_EQ(kivo_testing_live_blocks(), live - 1);
}

TEST_F(HandleCloseTest, AHandleOfAnotherKindIsRefusedWithADebugLine) {
  kivo_handle_t list = kivo_list_create(4);
  kivo_handle_t event = kivo_event_create(true, false);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(event, nullptr);
  // Each operation is handed a handle it does not take and must fail as it
  // does for a bad argument, without touching the object.
  struct Case {
    const char *name;
    // Returns true when the operation gave its own failure value, which differs by function:
    // false, 0, -1, another negative number or null.
    std::function<bool()> refused;
  };
  // The event operations are given the list, as an event would be the right kind for them; the
  // other rows pass the event as the handle under test.
  const Case cases[] = {
      {"event_set", [&] { return !kivo_event_set(list); }},
      {"event_wait", [&] { return !kivo_event_wait(list, 0); }},
      {"list_push_back", [&] { return !kivo_list_push_back(event, event); }},
      {"list_size", [&] { return kivo_list_size(event) == 0; }},
      {"semaphore_wait", [&] { return !kivo_semaphore_wait(event, 0); }},
      {"mutex_lock", [&] { return kivo_mutex_lock(event) == -1; }},
      {"rwlock_rdlock", [&] { return !kivo_rwlock_rdlock(event, 0); }},
      {"critical_section_try", [&] { return !kivo_critical_section_try(event); }},
      {"socket_get_fd", [&] { return kivo_socket_get_fd(event) == -1; }},
      {"socket_recv",
       [&] {
         uint8_t b[4];
         return kivo_socket_recv(event, b, sizeof b, 0) < 0;
       }},
      {"timer_start", [&] { return kivo_timer_start(event, 1000000, 0) < 0; }},
      {"thread_get_id", [&] { return kivo_thread_get_id(event) == -1; }},
      {"ringbuf_capacity", [&] { return kivo_ringbuf_capacity(event) == 0; }},
      {"dll_get_function", [&] { return kivo_dll_get_function(event, "cos") == nullptr; }},
      {"file_seek", [&] { return kivo_file_seek(event, 0, SEEK_SET) == -1; }},
      {"dir_read_begin", [&] { return kivo_dir_read_begin(event) == nullptr; }},
      {"btree_find", [&] { return kivo_btree_find(event, "k", nullptr) == nullptr; }},
      {"mhash_add", [&] { return kivo_mhash_add(event, event) == nullptr; }},
      {"hash_find", [&] { return !kivo_hash_find(event, "k", nullptr); }},
      {"data_copy", [&] { return !kivo_data_copy(event, list); }},
      {"data_add_tail", [&] { return !kivo_data_add_tail(event, list); }},
      {"thread_pool_start_thread_ex",
       [&] { return !kivo_thread_pool_start_thread_ex(event, 0, idle_pass, nullptr, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as false, so a case whose operation did not run would fail the check.
    bool refused = false;
    std::string text = logged([&] { refused = c.refused(); });
    EXPECT_TRUE(refused);
    // The result alone can be ambiguous: a size of 0 is also what an empty list reports. The log
    // line shows that the type check caused it.
    EXPECT_LOGGED(text, "has handle_type");
  }
  // Both objects are as they were.
  EXPECT_EQ(kivo_list_size(list), 0u);
  EXPECT_FALSE(kivo_event_wait(event, 0));
  // Destroying through the wrong module leaves the object alone too.
  long live = kivo_testing_live_blocks();
  // The handles are crossed on purpose. The unchanged count shows that neither was freed, so
  // closing both properly afterwards does not release a block twice.
  kivo_list_destroy(event);
  kivo_event_destroy(list);
  EXPECT_EQ(kivo_testing_live_blocks(), live);
  kivo_close_handle(list);
  kivo_close_handle(event);
}

}  // namespace
