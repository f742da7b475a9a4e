// Named shared memory segments and the named mutexes and read-write locks
// kept in them, across real processes. Every name carries our pid, so runs
// at the same time never meet.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kivo_mutex.h"
#include "kivo_rwlock.h"
#include "kivo_shm.h"
#include "kivo_testing.h"
#include "linux/kivo_shm_internal.h"
#include "linux/kivo_shm_scan.h"
#include "sync_test_util.h"
#include "test_support.h"

namespace {

namespace ki = kivo::internal;
using Clock = std::chrono::steady_clock;
using kivo_test::ChildProcess;
using kivo_test::contains;
using kivo_test::tell_parent;

std::string unique(const std::string &base) { return kivo_test::unique_name(base); }

// Joins the current root, "KIVO_SHM_" and the name. The root is read on each call, so the path
// follows a root replaced with shm_set_root_for_testing. A lock's file needs its "MUTEX_" or
// "RWLOCK_" prefix passed in as part of the name.
std::string name_file(const std::string &name) {
  return std::string(ki::shm_root()) + "/KIVO_SHM_" + name;
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// missing. The tests with planted links depend on that.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Logs at DEBUG into a captured standard output for the test's length.
class Shm : public kivo_test::DebugLogTest {
 protected:
  // The library is up before the base class sets up its logging, and TearDown undoes the two in
  // the opposite order. Keep both pairs nested this way when adding steps.
  void SetUp() override {
    kivo_init();
    DebugLogTest::SetUp();
  }
  void TearDown() override {
    DebugLogTest::TearDown();
    kivo_uninit();
  }
};

// Child side of the sharing test: argv[0] is the segment's name, and the answer is the size, a
// space and the contents. The contents are read as a C string, so the creator must have stored
// terminated text before this helper starts. Exit code 1 means the open failed.
KIVO_TEST_HELPER(shm_open_report) {
  kivo_init();
  kivo_handle_t h = kivo_shm_open(argv[0]);
  if (h == nullptr) return 1;
  tell_parent(std::to_string(kivo_shm_size(h)) + " " +
              std::string(static_cast<char *>(kivo_shm_ptr(h))));
  kivo_close_handle(h);
  return 0;
}

// Creates a segment and keeps it until killed; reports its id.
KIVO_TEST_HELPER(shm_create_hold) {
  kivo_init();
  kivo_handle_t h = kivo_shm_create(argv[0], 64);
  if (h == nullptr) return 1;
  strcpy(static_cast<char *>(kivo_shm_ptr(h)), "old contents");
  // ftok builds the key from the name file's inode and device, so the file must exist by now.
  // shmget with size 0 and no IPC_CREAT only looks up the segment already made. The parent needs
  // the id because it cannot rely on the name to find this segment once a new creator has taken
  // the name over.
  key_t key = ftok(name_file(argv[0]).c_str(), 'R');
  tell_parent(std::to_string(shmget(key, 0, 0)));
  kivo_test::wait_to_be_killed();
  return 0;
}

TEST_F(Shm, CreatorAndOpenersShareDataAndSize) {
  std::string name = unique("seg");
  kivo_handle_t h = kivo_shm_create(name.c_str(), 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<kivo_handle_header_t *>(h)->handle_type, KIVO_HANDLE_TYPE_SHM);
  EXPECT_EQ(kivo_shm_size(h), 100u);
  EXPECT_EQ(kivo_share_memory_size(h), 100u);
  auto *data = static_cast<char *>(kivo_shm_ptr(h));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(kivo_share_memory_get_buffer(h), data);
  // The record in front of the data: the tag and the size.
  uint32_t record[2];
  // The record is two 32-bit words ending where the data begins, so the pointer handed to users
  // lies 8 bytes into the segment.
  memcpy(record, data - 8, 8);
  EXPECT_EQ(record[0], 0x80106513u);
  EXPECT_EQ(record[1], 100u);
  // The name file records the segment's length and is open to everybody.
  struct stat st;
  ASSERT_EQ(lstat(name_file(name).c_str(), &st), 0);
  // 100 bytes asked for plus the 8-byte record make 108. kivo_shm_size, in contrast, reports only
  // the 100.
  EXPECT_EQ(st.st_size, 108);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  strcpy(data, "hello from the creator");

  kivo_test::ProcResult r = kivo_test::run_helper("shm_open_report", {name});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "@@ 100 hello from the creator")) << r.output;

  kivo_handle_t o = kivo_share_memory_open(name.c_str());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(kivo_shm_size(o), 100u);
  // Opened in the creator's own process this time, under the other function name, while h is still
  // open. Both handles have to show the same memory.
  EXPECT_STREQ(static_cast<char *>(kivo_shm_ptr(o)), "hello from the creator");
  EXPECT_TRUE(kivo_shm_destroy(h));
  // Gone for new openers; the old opener keeps its mapping.
  EXPECT_FALSE(exists(name_file(name)));
  EXPECT_EQ(kivo_shm_open(name.c_str()), nullptr);
  // Reading through o after the destroy is valid because a System V segment marked for removal
  // lives on until its last user detaches.
  EXPECT_STREQ(static_cast<char *>(kivo_shm_ptr(o)), "hello from the creator");
  kivo_close_handle(o);
  // A null handle is answered with false, null or 0, so callers may pass on the result of a failed
  // open unchecked.
  EXPECT_FALSE(kivo_shm_destroy(nullptr));
  EXPECT_EQ(kivo_shm_ptr(nullptr), nullptr);
  EXPECT_EQ(kivo_shm_size(nullptr), 0u);
}

TEST_F(Shm, CreatingTwiceInOneProcessFailsAndKeepsTheFirst) {
  std::string name = unique("twice");
  kivo_handle_t h = kivo_shm_create(name.c_str(), 16);
  ASSERT_NE(h, nullptr);
  strcpy(static_cast<char *>(kivo_shm_ptr(h)), "first");
  kivo_test::CaptureStdout cap;
  // The size is the same as the first time, so the refusal can only come from the name. The text
  // written above would show whether the second attempt had cleared or replaced the segment.
  EXPECT_EQ(kivo_shm_create(name.c_str(), 16), nullptr);
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "already been created previously.")) << out;
  EXPECT_STREQ(static_cast<char *>(kivo_shm_ptr(h)), "first");
  // Opening by name again proves that the failed creation did not take the first one's name file
  // away while backing out.
  kivo_handle_t o = kivo_shm_open(name.c_str());
  ASSERT_NE(o, nullptr);
  kivo_close_handle(o);
  kivo_close_handle(h);
}

TEST_F(Shm, ALiveCreatorElsewhereKeepsItsNameAndACrashedOneLosesIt) {
  std::string name = unique("live");
  ChildProcess child("shm_create_hold", {name});
  // Waiting for the child's line also orders the two processes: the child owns the name before
  // this process tries to create it. An empty line means the child failed to get that far.
  std::string id_text = child.line();
  ASSERT_FALSE(id_text.empty());
  int old_id = atoi(id_text.c_str());

  kivo_test::CaptureStdout cap;
  EXPECT_EQ(kivo_shm_create(name.c_str(), 64), nullptr);
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "held by a live creator")) << out;
  // The live creator's segment was not touched.
  kivo_handle_t o = kivo_shm_open(name.c_str());
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(static_cast<char *>(kivo_shm_ptr(o)), "old contents");
  kivo_close_handle(o);

  // A killed process runs no cleanup, so both its name file and its segment stay behind. That is
  // the state the next creation has to cope with.
  child.kill_hard();
  // The leftover name file is taken over.
  kivo_handle_t h = kivo_shm_create(name.c_str(), 64);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kivo_shm_size(h), 64u);
  kivo_close_handle(h);
  EXPECT_FALSE(exists(name_file(name)));
  // The dead creator's segment is ours to remove: our test made it.
  shmctl(old_id, IPC_RMID, nullptr);
}

TEST_F(Shm, OpeningANameNobodyCreatedIsOnlyTraced) {
  std::string name = unique("never");
  kivo_test::CaptureStdout cap;
  EXPECT_EQ(kivo_shm_open(name.c_str()), nullptr);
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "Could not open the share memory object")) << out;
  // A missing name is an ordinary answer for an opener that may come too early, so the message
  // must show up in the log without the error level.
  EXPECT_FALSE(contains(out, ".error")) << out;
  EXPECT_EQ(kivo_shm_open(nullptr), nullptr);
}

TEST_F(Shm, NamesAreCheckedNotCut) {
  // Two names of the longest accepted length that differ only at the end.
  std::string a = unique("long");
  // Pads to 106 characters, leaving room for the one letter that differs. With a 30-character
  // unique name, 107 - 30 - 1 = 76 are added. The unique name must not be longer than 106, or the
  // unsigned subtraction would wrap.
  a += std::string(107 - a.size() - 1, 'x');
  // b is copied off before a gets its own last letter; in the other order the two names would no
  // longer have the same length.
  std::string b = a + "b";
  a += "a";
  ASSERT_EQ(a.size(), 107u);
  kivo_handle_t ha = kivo_shm_create(a.c_str(), 8);
  kivo_handle_t hb = kivo_shm_create(b.c_str(), 8);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  // Different addresses mean two segments. Had the last character been cut off, both names would
  // have led to the same name file.
  EXPECT_NE(kivo_shm_ptr(ha), kivo_shm_ptr(hb));
  kivo_close_handle(ha);
  kivo_close_handle(hb);

  kivo_test::CaptureStdout cap;
  // One more character makes 108, just over the limit, so creating and opening are both tested at
  // the exact boundary.
  EXPECT_EQ(kivo_shm_create((a + "z").c_str(), 8), nullptr);
  EXPECT_EQ(kivo_shm_open((a + "z").c_str()), nullptr);
  // A slash in the name would turn the name file into a path through another directory, so such a
  // name has to be refused before any file is made.
  EXPECT_EQ(kivo_shm_create("../escape", 8), nullptr);
  EXPECT_EQ(kivo_shm_create("", 8), nullptr);
  EXPECT_EQ(kivo_shm_create(nullptr, 8), nullptr);
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "is too long ")) << out;
  EXPECT_TRUE(contains(out, "The name of the share memory object is too long.")) << out;
  EXPECT_FALSE(exists(std::string(ki::shm_root()) + "/escape"));
}

TEST_F(Shm, APathBeyondTheSystemsLimitFailsAndDeleteRemovesOnlyTheNameFile) {
  // The root is 5 + 4080 = 4085 characters. "/KIVO_SHM_" adds 10 and "x" one more, giving 4096,
  // which leaves no room for the terminator within Linux's 4096-byte PATH_MAX. The name itself is
  // short, so only the joined path can fail.
  std::string deep = "/tmp/" + std::string(4080, 'd');
  ki::shm_set_root_for_testing(deep.c_str());
  kivo_test::CaptureStdout cap;
  EXPECT_EQ(kivo_shm_create("x", 8), nullptr);
  std::string out = cap.finish();
  // Restored before the second half, because name_file and the calls below must all work in the
  // normal root again.
  ki::shm_set_root_for_testing(nullptr);
  EXPECT_TRUE(contains(out, "fail to copy name for share memory!")) << out;

  std::string name = unique("del");
  kivo_handle_t h = kivo_shm_create(name.c_str(), 8);
  ASSERT_NE(h, nullptr);
  kivo_handle_t o = kivo_shm_open(name.c_str());
  ASSERT_NE(o, nullptr);
  // Deleting goes by name and needs no handle. h and o stay attached to the same segment, which is
  // why text written through one is read through the other below.
  EXPECT_TRUE(kivo_shm_delete(name.c_str()));
  EXPECT_FALSE(exists(name_file(name)));
  EXPECT_EQ(kivo_shm_open(name.c_str()), nullptr);
  // The segment itself is untouched.
  strcpy(static_cast<char *>(kivo_shm_ptr(h)), "still");
  EXPECT_STREQ(static_cast<char *>(kivo_shm_ptr(o)), "still");
  // The name file is already gone, so a second delete has nothing to remove and reports false.
  EXPECT_FALSE(kivo_shm_delete(name.c_str()));
  kivo_close_handle(o);
  kivo_close_handle(h);
}

std::atomic<int> g_fallocate_calls{0};
// Stands in for posix_fallocate, which returns its error number instead of setting errno. The old
// counter value decides: the first call sees 0 and reports a full device, later ones do the real
// work. The counter is never set back, so a second test using this hook in the same process would
// get no failure.
int full_once(int fd, off_t offset, off_t length) {
  return g_fallocate_calls++ == 0 ? ENOSPC : posix_fallocate(fd, offset, length);
}

// A full directory of name files: the unheld ones go, and the creation is
// tried once more.
TEST_F(Shm, AFullRootIsCleanedOnceAndTriedAgain) {
  kivo_test::TempDir dir;
  ki::shm_set_root_for_testing(dir.path().c_str());
  kivo_test::write_file(dir.file("KIVO_SHM_stale"), "12345678");
  kivo_test::write_file(dir.file("KIVO_SHM_held"), "12345678");
  // The open descriptor is what makes this file held, here by the test process itself. It has to
  // stay open until the creation and its cleanup are over.
  int fd = open(dir.file("KIVO_SHM_held").c_str(), O_RDONLY | O_CLOEXEC);
  ki::shm_set_fallocate_for_testing(full_once);
  kivo_test::CaptureStdout cap;
  kivo_handle_t h = kivo_shm_create("fresh", 16);
  std::string out = cap.finish();
  ki::shm_set_fallocate_for_testing(nullptr);
  EXPECT_NE(h, nullptr);
  // One call that failed and one retry. A count of 1 would mean no second attempt, and 3 or more
  // would mean that the retry is not limited to one.
  EXPECT_EQ(g_fallocate_calls.load(), 2);
  EXPECT_TRUE(contains(out, "Could not set the size to 16 for shm [fresh]")) << out;
  EXPECT_TRUE(contains(out, "remove unused share memory files.")) << out;
  EXPECT_FALSE(exists(dir.file("KIVO_SHM_stale")));
  EXPECT_TRUE(exists(dir.file("KIVO_SHM_held")));
  EXPECT_TRUE(exists(dir.file("KIVO_SHM_fresh")));
  kivo_close_handle(h);
  close(fd);
  ki::shm_set_root_for_testing(nullptr);
}

TEST_F(Shm, OpenersCheckTheRecord) {
  std::string name = unique("record");
  kivo_handle_t h = kivo_shm_create(name.c_str(), 32);
  ASSERT_NE(h, nullptr);
  // Two 32-bit words back from the data is the start of the record, so the assignments below
  // change the live segment that openers inspect.
  auto *record = static_cast<uint32_t *>(kivo_shm_ptr(h)) - 2;
  {
    kivo_test::CaptureStdout cap;
    record[0] = 0x12345678u;
    EXPECT_EQ(kivo_shm_open(name.c_str()), nullptr);
    // The tag is made valid again so that the next open gets as far as the size check.
    record[0] = 0x80106513u;
    // The segment holds 32 + 8 = 40 bytes, the figure in the expected message. An opener that
    // believed 4096 would let its caller run past the end of the mapping.
    record[1] = 4096;  // more than the segment holds
    EXPECT_EQ(kivo_shm_open(name.c_str()), nullptr);
    std::string out = cap.finish();
    EXPECT_TRUE(contains(out, "invalid share memory flag 12345678!")) << out;
    EXPECT_TRUE(contains(out, "records 4096 bytes in a segment of 40 bytes")) << out;
  }
  // With both words valid again the open succeeds, which shows that the two refusals left the
  // segment and its name usable.
  record[1] = 32;
  kivo_handle_t o = kivo_shm_open(name.c_str());
  EXPECT_NE(o, nullptr);
  kivo_close_handle(o);
  kivo_close_handle(h);
}

TEST_F(Shm, AFailureAfterTheNameFileRemovesIt) {
  std::string name = unique("early");
  // The allocation after the handle's is the table entry's, made once the
  // name file and the segment exist.
  kivo_testing_fail_alloc_nth(2);
  kivo_handle_t h = kivo_shm_create(name.c_str(), 16);
  // Ends the failure injection before anything else allocates, the second creation included.
  kivo_testing_fail_alloc_nth(0);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(exists(name_file(name)));
  // The same name must work at once. An entry left by the failed attempt would make this look like
  // a second creation in one process.
  h = kivo_shm_create(name.c_str(), 16);
  EXPECT_NE(h, nullptr);
  kivo_close_handle(h);
}

// A link planted at a name file is never followed, whatever points where.
TEST_F(Shm, PlantedLinksAreNotFollowed) {
  kivo_test::TempDir dir;
  for (std::string prefix : {"", "MUTEX_", "RWLOCK_"}) {
    std::string name = unique("planted");
    // The target does not exist, so any call that followed the link while creating would make it.
    // Its absence afterwards is the proof that nothing did.
    std::string target = dir.file("target_" + prefix + name);
    ASSERT_EQ(symlink(target.c_str(), name_file(prefix + name).c_str()), 0);
    kivo_test::CaptureStdout cap;
    if (prefix.empty()) {
      EXPECT_EQ(kivo_shm_create(name.c_str(), 16), nullptr);
      EXPECT_EQ(kivo_shm_open(name.c_str()), nullptr);
    } else if (prefix == "MUTEX_") {
      // The lock calls put their prefix on themselves, so they get the bare name, while the link
      // was planted at the prefixed one.
      EXPECT_EQ(kivo_mutex_create(false, name.c_str()), nullptr);
      EXPECT_EQ(kivo_mutex_open(name.c_str()), nullptr);
    } else {
      EXPECT_EQ(kivo_rwlock_create(name.c_str()), nullptr);
      EXPECT_EQ(kivo_rwlock_open(name.c_str()), nullptr);
    }
    std::string out = cap.finish();
    EXPECT_FALSE(exists(target)) << prefix;
    EXPECT_TRUE(contains(out, "is not a file we may use")) << out;
    // The link is left as it was.
    struct stat st;
    ASSERT_EQ(lstat(name_file(prefix + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The link sits in the library's normal root, not in the temporary directory, so the test must
    // remove it itself.
    unlink(name_file(prefix + name).c_str());
  }
}

TEST(ShmScan, CleanRemovesOnlyUnheldNameFiles) {
  kivo_test::TempDir dir;
  kivo_test::write_file(dir.file("KIVO_SHM_unheld"), "12345678");
  kivo_test::write_file(dir.file("KIVO_SHM_held"), "12345678");
  kivo_test::write_file(dir.file("other"), "x");
  kivo_test::write_file(dir.file("target"), "x");
  // The link carries the right prefix and points to an existing file, so only its being a link can
  // keep it out of the scan.
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("KIVO_SHM_link").c_str()), 0);
  int fd = open(dir.file("KIVO_SHM_held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  auto files = ki::shm_scan(dir.path().c_str());
  ASSERT_EQ(files.size(), 2u);  // the link is not a name file
  // The checks by index need "held" to come before "unheld", as it does in name order. The names
  // come back without "KIVO_SHM_", and the length is that of the 8-byte text.
  EXPECT_EQ(files[0].name, "held");
  EXPECT_EQ(files[0].length, 8);
  ASSERT_EQ(files[0].holders.size(), 1u);
  EXPECT_EQ(files[0].holders[0], getpid());
  EXPECT_EQ(files[1].name, "unheld");
  EXPECT_TRUE(files[1].holders.empty());

  std::vector<std::string> removed;
  // The return value counts the removed files, and the callback receives the full path of each,
  // not the short name that the scan reports.
  EXPECT_EQ(
      ki::shm_clean_unheld(dir.path().c_str(), [&](const std::string &p) { removed.push_back(p); }),
      1);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], dir.file("KIVO_SHM_unheld"));
  EXPECT_FALSE(exists(dir.file("KIVO_SHM_unheld")));
  EXPECT_TRUE(exists(dir.file("KIVO_SHM_held")));
  EXPECT_TRUE(exists(dir.file("KIVO_SHM_link")));
  EXPECT_TRUE(exists(dir.file("target")));
  EXPECT_TRUE(exists(dir.file("other")));
  close(fd);
}

// --- named locks ------------------------------------------------------------

KIVO_TEST_HELPER(named_mutex_lock_once) {
  kivo_init();
  kivo_handle_t m = kivo_mutex_open(argv[0]);
  if (m == nullptr) return 1;
  // Sent before locking, so the parent can tell a child that is blocked on the lock from one that
  // is still starting up.
  tell_parent("opened");
  if (kivo_mutex_lock(m) != 0) return 2;
  tell_parent("locked");
  kivo_mutex_unlock(m);
  kivo_close_handle(m);
  return 0;
}

// Same two-step report as for the mutex. The write lock call has to wait here, since "locked" may
// arrive only after the parent has let go of its read lock. Exit code 1 means the open failed, 2
// the lock.
KIVO_TEST_HELPER(named_rwlock_write_once) {
  kivo_init();
  kivo_handle_t l = kivo_rwlock_open(argv[0]);
  if (l == nullptr) return 1;
  tell_parent("opened");
  if (!kivo_rwlock_wrlock(l, 0xFFFFFFFFu)) return 2;
  tell_parent("locked");
  kivo_rwlock_unlock(l);
  kivo_close_handle(l);
  return 0;
}

// Takes a named mutex and is killed while it holds it.
KIVO_TEST_HELPER(named_mutex_hold) {
  kivo_init();
  kivo_handle_t m = kivo_mutex_open(argv[0]);
  if (m == nullptr || kivo_mutex_lock(m) != 0) return 1;
  // Sent only once the lock is owned, so a kill after this line is sure to hit a holder.
  tell_parent("held");
  kivo_test::wait_to_be_killed();
  return 0;
}

TEST_F(Shm, NamedMutexLivesInItsSegmentAndExcludesOtherProcesses) {
  std::string name = unique("plc");
  kivo_handle_t m = kivo_mutex_create(false, name.c_str());
  ASSERT_NE(m, nullptr);
  // The lock's storage is an ordinary named segment and can be opened like one. The size and the
  // leading 8 bytes are what kivo_mutex_open checks, so processes sharing a lock must agree on
  // them.
  kivo_handle_t seg = kivo_shm_open(("MUTEX_" + name).c_str());
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(kivo_shm_size(seg), 48u);
  EXPECT_EQ(memcmp(kivo_shm_ptr(seg), "BRHMUTEX", 8), 0);
  kivo_close_handle(seg);

  // Taken before the child starts; otherwise the child could get the free lock first and the
  // silence checked below would prove nothing.
  ASSERT_EQ(kivo_mutex_lock(m), 0);
  ChildProcess child("named_mutex_lock_once", {name});
  ASSERT_EQ(child.line(), "opened");
  // An empty line after 300 ms means that the child has said nothing yet.
  EXPECT_EQ(child.line(300), "");  // blocked behind us
  EXPECT_EQ(kivo_mutex_unlock(m), 0);
  EXPECT_EQ(child.line(), "locked");
  EXPECT_EQ(child.exit_code(), 0);
  kivo_close_handle(m);
}

TEST_F(Shm, NamedRwlockExcludesWritersOfOtherProcesses) {
  std::string name = unique("rw");
  kivo_handle_t l = kivo_rwlock_create(name.c_str());
  ASSERT_NE(l, nullptr);
  kivo_handle_t seg = kivo_shm_open(("RWLOCK_" + name).c_str());
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(kivo_shm_size(seg), 64u);
  EXPECT_EQ(memcmp(kivo_shm_ptr(seg), "KIVORWLK", 8), 0);
  kivo_close_handle(seg);

  // A read lock is enough to keep a writer out. The child asks for the write side and must stay
  // silent until this reader leaves.
  ASSERT_TRUE(kivo_rwlock_rdlock(l, 0));
  ChildProcess child("named_rwlock_write_once", {name});
  ASSERT_EQ(child.line(), "opened");
  EXPECT_EQ(child.line(300), "");
  kivo_rwlock_unlock(l);
  EXPECT_EQ(child.line(), "locked");
  EXPECT_EQ(child.exit_code(), 0);
  kivo_close_handle(l);
}

TEST_F(Shm, OpeningANamedLockChecksSizeAndMagic) {
  std::string name = unique("bad");
  // Each segment breaks one rule only: this one has the 48 bytes of a mutex but no magic written,
  // the next has a wrong size.
  kivo_handle_t wrong_magic = kivo_shm_create(("MUTEX_" + name).c_str(), 48);
  kivo_handle_t wrong_size = kivo_shm_create(("MUTEX_" + name + "s").c_str(), 64);
  ASSERT_NE(wrong_magic, nullptr);
  ASSERT_NE(wrong_size, nullptr);
  kivo_test::CaptureStdout cap;
  EXPECT_EQ(kivo_mutex_open(name.c_str()), nullptr);
  EXPECT_EQ(kivo_mutex_open((name + "s").c_str()), nullptr);
  // No segment exists under the RWLOCK_ form of this name, so this fails at the open, before any
  // size or magic is looked at.
  EXPECT_EQ(kivo_rwlock_open(name.c_str()), nullptr);
  EXPECT_EQ(kivo_mutex_create(false, ""), nullptr);
  EXPECT_EQ(kivo_mutex_open(""), nullptr);
  EXPECT_EQ(kivo_rwlock_open(nullptr), nullptr);
  // A name that would have to be cut fails instead of sharing a lock.
  EXPECT_EQ(kivo_mutex_create(false, std::string(102, 'n').c_str()), nullptr);
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "tag mismatch on share memory object MUTEX_" + name)) << out;
  EXPECT_TRUE(contains(out, "mismatch size on share memory object MUTEX_" + name + "s")) << out;
  EXPECT_TRUE(contains(out, "fail to open share memory object RWLOCK_" + name)) << out;
  EXPECT_TRUE(contains(out, "RVOF(kivo_str_len( name ) > 0,KIVO_INVALID_HANDLE) failed")) << out;
  EXPECT_TRUE(contains(out, "RVON(name,KIVO_INVALID_HANDLE) failed")) << out;
  // "MUTEX_" and 102 letters make 108 characters, one more than the 107 a segment name may have.
  EXPECT_TRUE(contains(out,
                       "RVOF(kivo_str_printf( mutex_name, KIVO_NAME_MAX, "
                       "MUTEX_MEMORY_NAME_PATTERN, name ) > 0,KIVO_INVALID_HANDLE) failed"))
      << out;
  kivo_close_handle(wrong_magic);
  kivo_close_handle(wrong_size);
}

TEST_F(Shm, OnlyTheCreatorDestroysTheSharedLock) {
  std::string name = unique("owner");
  kivo_handle_t m = kivo_mutex_create(true, name.c_str());
  // Both locks use the same name without meeting, because their prefixes give them different
  // segments.
  kivo_handle_t r = kivo_rwlock_create(name.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(r, nullptr);
  kivo_handle_t mo = kivo_mutex_open(name.c_str());
  kivo_handle_t ro = kivo_rwlock_open(name.c_str());
  ASSERT_NE(mo, nullptr);
  ASSERT_NE(ro, nullptr);
  kivo_close_handle(mo);
  kivo_close_handle(ro);
  // Still a working lock for the creator and anybody who opens it again.
  EXPECT_EQ(kivo_mutex_lock(m), 0);
  EXPECT_EQ(kivo_mutex_unlock(m), 0);
  EXPECT_TRUE(kivo_rwlock_wrlock(r, 0));
  kivo_rwlock_unlock(r);
  mo = kivo_mutex_open(name.c_str());
  ASSERT_NE(mo, nullptr);
  EXPECT_EQ(kivo_mutex_lock(mo), 0);
  EXPECT_EQ(kivo_mutex_unlock(mo), 0);
  kivo_close_handle(mo);
  kivo_close_handle(m);
  kivo_close_handle(r);
  // Closing the creator's handle, unlike closing an opener's, took the name away, so there is
  // nothing left to open.
  EXPECT_EQ(kivo_mutex_open(name.c_str()), nullptr);
}

TEST_F(Shm, ANamedMutexWhoseHolderIsKilledIsTakenOverWithAWarning) {
  std::string name = unique("crash");
  kivo_handle_t m = kivo_mutex_create(false, name.c_str());
  ASSERT_NE(m, nullptr);
  ChildProcess child("named_mutex_hold", {name});
  ASSERT_EQ(child.line(), "held");
  child.kill_hard();
  kivo_test::CaptureStdout cap;
  auto start = Clock::now();
  EXPECT_EQ(kivo_mutex_lock(m), 0);
  // The take-over has to come from noticing the dead holder, not from some long timeout running
  // out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "its holder died")) << out;
  EXPECT_EQ(kivo_mutex_unlock(m), 0);
  // And an ordinary mutex again afterwards.
  EXPECT_EQ(kivo_mutex_lock(m), 0);
  EXPECT_EQ(kivo_mutex_unlock(m), 0);
  kivo_close_handle(m);
}

}  // namespace
