// What crashed creators and other users leave at a segment's name: the
// segment of a dead creator, another user's file, and the cost of the name
// file itself.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kivo_mutex.h"
#include "kivo_rwlock.h"
#include "kivo_shm.h"
#include "kivo_shmx.h"
#include "linux/kivo_shm_internal.h"
#include "linux/kivo_shm_scan.h"
#include "sync_test_util.h"
#include "test_support.h"

namespace {

namespace ki = kivo::internal;
using kivo_test::ChildProcess;
using kivo_test::contains;
using kivo_test::tell_parent;

std::string name_file(const std::string &name) {
  return std::string(ki::shm_root()) + "/KIVO_SHM_" + name;
}

// The segment id the name file of `name` leads to, or -1.
int segment_of(const std::string &name) {
  key_t k = ftok(name_file(name).c_str(), 'R');
  return k == -1 ? -1 : shmget(k, 0, 0);
}

bool segment_exists(int id) {
  struct shmid_ds ds;
  return shmctl(id, IPC_STAT, &ds) == 0;
}

class ShmLeftover : public ::testing::Test {
 protected:
  void SetUp() override { kivo_init(); }
  void TearDown() override { kivo_uninit(); }
};

// Creates segment argv[0] of argv[1] bytes and tells its id, then waits to
// be killed.
KIVO_TEST_HELPER(shm_create_and_hold) {
  kivo_init();
  kivo_handle_t h = kivo_shm_create(argv[0], static_cast<uint32_t>(atol(argv[1])));
  if (h == nullptr) return 1;
  tell_parent("id " + std::to_string(segment_of(argv[0])));
  kivo_test::wait_to_be_killed();
  return 0;
}

int killed_creators_segment(const std::string &name, uint32_t size) {
  ChildProcess child("shm_create_and_hold", {name, std::to_string(size)});
  std::string l = child.line();
  EXPECT_EQ(l.compare(0, 3, "id "), 0) << l;
  child.kill_hard();
  return atoi(l.c_str() + 3);
}

// A crashed creator's segment goes when its name is made again under a new
// key, and `kivo shm clean`'s sweep finds one whose name file is gone; live
// segments and those whose key still leads to them are left alone.
TEST_F(ShmLeftover, ACrashedCreatorsSegmentDoesNotStayForEver) {
  std::string name = kivo_test::unique_name("orphan");
  int old_id = killed_creators_segment(name, 4096);
  ASSERT_GE(old_id, 0);
  ASSERT_TRUE(segment_exists(old_id));
  kivo_test::CaptureStdout cap;
  kivo_handle_t h = kivo_shm_create(name.c_str(), 4096);
  std::string out = cap.finish();
  ASSERT_NE(h, nullptr);
  int new_id = segment_of(name);
  // A fresh file, a fresh inode: a new key.
  ASSERT_NE(new_id, old_id);
  EXPECT_FALSE(segment_exists(old_id)) << out;
  EXPECT_TRUE(contains(out, "left behind by the crashed creator")) << out;
  EXPECT_TRUE(segment_exists(new_id));
  kivo_close_handle(h);

  // The sweep: the dead creator's name file was removed by hand.
  std::string other = kivo_test::unique_name("orphan2");
  int lost = killed_creators_segment(other, 4096);
  ASSERT_TRUE(segment_exists(lost));
  unlink(name_file(other).c_str());
  std::string live_name = kivo_test::unique_name("live");
  kivo_handle_t live = kivo_shm_create(live_name.c_str(), 64);
  ASSERT_NE(live, nullptr);
  std::vector<int> removed;
  ki::shm_remove_orphans(ki::shm_root(), [&](int id, size_t) { removed.push_back(id); });
  EXPECT_FALSE(segment_exists(lost));
  EXPECT_NE(std::find(removed.begin(), removed.end(), lost), removed.end());
  EXPECT_TRUE(segment_exists(segment_of(live_name)));
  kivo_close_handle(live);
}

// On tmpfs the name file only records the length: it takes no pages.
TEST_F(ShmLeftover, TheNameFileCostsNoMemoryOnTmpfs) {
  struct statfs fs;
  if (statfs(ki::shm_root(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << ki::shm_root() << " is not tmpfs";
  std::string name = kivo_test::unique_name("big");
  const uint32_t size = 64u << 20;
  kivo_handle_t h = kivo_shm_create(name.c_str(), size);
  ASSERT_NE(h, nullptr);
  struct stat st;
  ASSERT_EQ(stat(name_file(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(size) + 8);
  EXPECT_LT(static_cast<long long>(st.st_blocks) * 512, 1 << 20);
  kivo_handle_t o = kivo_shm_open(name.c_str());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(kivo_shm_size(o), size);
  kivo_close_handle(o);
  kivo_close_handle(h);
}

// Another user's regular file at the name of a segment, a named lock or a
// heap is deleted and made anew, as a crashed creator's would be (root may
// delete it in the sticky root directory).
TEST_F(ShmLeftover, AnotherUsersFileAtTheNameIsMadeAnew) {
  if (!kivo_test::can_become_other_user()) GTEST_SKIP() << "needs root";
  struct Case {
    const char *prefix;
    std::function<kivo_handle_t(const char *)> create;
  } cases[] = {
      {"", [](const char *n) { return kivo_shm_create(n, 64); }},
      {"MUTEX_", [](const char *n) { return kivo_mutex_create(false, n); }},
      {"RWLOCK_", [](const char *n) { return kivo_rwlock_create(n); }},
      {"", [](const char *n) { return kivo_shmx_create(n, 4096, 0, 2); }},
  };
  for (auto &c : cases) {
    std::string name = kivo_test::unique_name("foreign");
    std::string path = name_file(c.prefix + name);
    SCOPED_TRACE(path);
    ASSERT_TRUE(kivo_test::as_other_user([&] {
      int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      return fd >= 0 && write(fd, "planted!", 8) == 8 && close(fd) == 0;
    }));
    kivo_test::CaptureStdout cap;
    kivo_handle_t h = c.create(name.c_str());
    std::string out = cap.finish();
    ASSERT_NE(h, nullptr) << out;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    kivo_close_handle(h);
  }
}

// Takes named read-write lock argv[0] (argv[1]: "write" or "read") and holds
// it until killed, or for argv[2] ms when given.
KIVO_TEST_HELPER(rwlock_hold) {
  kivo_init();
  kivo_handle_t l = kivo_rwlock_open(argv[0]);
  if (l == nullptr) return 1;
  bool write = std::string(argv[1]) == "write";
  if (!(write ? kivo_rwlock_wrlock(l, 5000) : kivo_rwlock_rdlock(l, 5000))) return 2;
  tell_parent("held");
  if (argc > 2) {
    usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
    kivo_rwlock_unlock(l);
    tell_parent("released");
    kivo_close_handle(l);
    return 0;
  }
  kivo_test::wait_to_be_killed();
  return 0;
}

// A holder killed while it holds a named read-write lock (as writer or as
// reader) leaves it to the next locker, which restores it with a WARN; a
// lock whose holder lives is never restored under it.
TEST_F(ShmLeftover, ANamedRwlockWhoseHoldersDiedIsRestored) {
  std::string name = kivo_test::unique_name("rwdead");
  kivo_handle_t l = kivo_rwlock_create(name.c_str());
  ASSERT_NE(l, nullptr);
  struct Case {
    const char *held_as;
    bool write;  // what the survivor asks for
  } cases[] = {{"write", true}, {"write", false}, {"read", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.held_as) + (c.write ? " / write" : " / read"));
    ChildProcess holder("rwlock_hold", {name, c.held_as});
    ASSERT_EQ(holder.line(), "held");
    kivo_test::CaptureStdout cap;
    EXPECT_FALSE(kivo_rwlock_wrlock(l, 50));  // alive: busy, nothing restored
    holder.kill_hard();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = c.write ? kivo_rwlock_wrlock(l, 3000) : kivo_rwlock_rdlock(l, 3000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string out = cap.finish();
    ASSERT_TRUE(ok) << out;
    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(contains(out, "its holders died, restored")) << out;
    kivo_rwlock_unlock(l);
  }
  // A live reader and a dead one: the writer waits for the live one only,
  // and nothing is restored while it reads.
  ChildProcess dead("rwlock_hold", {name, "read"});
  ASSERT_EQ(dead.line(), "held");
  ChildProcess live("rwlock_hold", {name, "read", "400"});
  ASSERT_EQ(live.line(), "held");
  dead.kill_hard();
  kivo_test::CaptureStdout cap;
  EXPECT_FALSE(kivo_rwlock_wrlock(l, 150));
  std::string during = cap.finish();
  EXPECT_FALSE(contains(during, "restored")) << during;
  EXPECT_TRUE(kivo_rwlock_wrlock(l, 5000));
  EXPECT_EQ(live.line(), "released");
  kivo_rwlock_unlock(l);
  EXPECT_EQ(live.exit_code(), 0);
  kivo_close_handle(l);
}

}  // namespace
