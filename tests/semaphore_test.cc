// Semaphores: private ones with real threads, named ones across processes.
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivo_semaphore.h"
#include "kivo_testing.h"
#include "sync_test_util.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Checks counting semaphores through their handles: waits with no, short and unlimited time,
// releases that report the earlier count, and names shared between handles and processes. The
// named tests build their names with `name` and follow who owns a name: the creator removes it on
// destroy, unless a later create has taken it over. A helper process opens two semaphores the
// parent made beforehand and answers on the second.
class Semaphore : public kivo_test::DebugLogTest {
 protected:
  // Unique per process, so parallel runs of the suite do not meet.
  static std::string name(const char *what) {
    return "kivo_test_" + std::to_string(getpid()) + "_" + what;
  }
};

using kivo_test::contains;

// Releasing 0 leaves the count alone but still reports it, which makes it a way to look. The
// result stays -1 if nothing was reported.
int32_t value_of(kivo_handle_t sem) {
  int32_t v = -1;
  kivo_semaphore_release(sem, 0, &v);
  return v;
}

TEST_F(Semaphore, CountsWaitsAndReleases) {
  kivo_handle_t sem = kivo_semaphore_create(nullptr, 2);
  ASSERT_NE(sem, KIVO_INVALID_HANDLE);
  EXPECT_EQ(static_cast<kivo_handle_header_t *>(sem)->handle_type, KIVO_HANDLE_TYPE_SEMAPHORE);
  EXPECT_TRUE(kivo_semaphore_wait(sem, 0));
  EXPECT_TRUE(kivo_semaphore_wait(sem, 0));
  EXPECT_FALSE(kivo_semaphore_wait(sem, 0));
  kivo_semaphore_release(sem, 1, nullptr);
  int32_t previous = -1;
  // Two waits emptied the semaphore and one release made it 1, so this reports 1 and leaves 4; the
  // two waits below bring it to 2.
  kivo_semaphore_release(sem, 3, &previous);
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(value_of(sem), 4);
  EXPECT_TRUE(kivo_semaphore_wait(sem, 0xFFFFFFFFu));
  EXPECT_TRUE(kivo_semaphore_wait(sem, 50));
  EXPECT_EQ(value_of(sem), 2);
  kivo_close_handle(sem);
}

TEST_F(Semaphore, NullHandlesAndBadCountsFail) {
  EXPECT_FALSE(kivo_semaphore_wait(KIVO_INVALID_HANDLE, 0));
  EXPECT_FALSE(kivo_semaphore_wait(KIVO_INVALID_HANDLE, 10));
  // The odd start value shows that a release on an invalid handle does not write to the output.
  int32_t previous = 77;
  kivo_semaphore_release(KIVO_INVALID_HANDLE, 1, &previous);
  EXPECT_EQ(previous, 77);
  kivo_semaphore_destroy(KIVO_INVALID_HANDLE);
  // Above the platform's maximum count.
  EXPECT_EQ(kivo_semaphore_create(nullptr, 0x80000000u), KIVO_INVALID_HANDLE);
  // Lets the first and then the second allocation fail, and create must give an invalid handle
  // both times.
  for (long n : {1, 2}) {
    kivo_testing_fail_alloc_nth(n);
    EXPECT_EQ(kivo_semaphore_create(nullptr, 1), KIVO_INVALID_HANDLE) << n;
  }
}

TEST_F(Semaphore, TimedWaitOnAnEmptySemaphoreExpires) {
  kivo_handle_t sem = kivo_semaphore_create(nullptr, 0);
  ASSERT_NE(sem, KIVO_INVALID_HANDLE);
  for (uint32_t t : {1u, 30u, 300u}) {  // 300 ms reaches the longer sleeps
    auto start = Clock::now();
    EXPECT_FALSE(kivo_semaphore_wait(sem, t));
    auto took = Clock::now() - start;
    // The lower bound is exact, since a wait may not give up early. The upper one has five seconds
    // to spare for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(t));
    EXPECT_LT(took, std::chrono::milliseconds(t) + std::chrono::seconds(5));
  }
  kivo_semaphore_destroy(sem);
}

TEST_F(Semaphore, TimedWaitTakesACountReleasedByAnotherThread) {
  kivo_handle_t sem = kivo_semaphore_create(nullptr, 0);
  ASSERT_NE(sem, KIVO_INVALID_HANDLE);
  for (uint32_t t : {20000u, 0xFFFFFFFFu}) {
    auto waiter = std::async(std::launch::async, [sem, t] { return kivo_semaphore_wait(sem, t); });
    // May run before the other thread begins to wait. The semaphore keeps the count, so either
    // order ends the same way.
    kivo_semaphore_release(sem, 1, nullptr);
    // Outlasts the 20 second limit of the first round, and in the second it notices an unlimited
    // wait that never wakes.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
  }
  // Two releases and two successful waits: each wait took exactly one.
  EXPECT_EQ(value_of(sem), 0);
  kivo_semaphore_destroy(sem);
}

TEST_F(Semaphore, NamedNameLengthLimit) {
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_semaphore_create(std::string(108, 'a').c_str(), 0), KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_semaphore_open(std::string(108, 'a').c_str()), KIVO_INVALID_HANDLE);
  std::string base = name("L");
  // Filled up to 107 characters, the longest name accepted; the 108 above are one too many.
  std::string longest = base + std::string(107 - base.size(), 'b');
  kivo_handle_t sem = kivo_semaphore_create(longest.c_str(), 0);
  EXPECT_NE(sem, KIVO_INVALID_HANDLE);
  kivo_handle_t opened = kivo_semaphore_open(longest.c_str());
  EXPECT_NE(opened, KIVO_INVALID_HANDLE);
  kivo_semaphore_destroy(opened);
  kivo_semaphore_destroy(sem);
  std::string text = out.finish();
  EXPECT_TRUE(contains(text, ".error [kivo_semaphore.cc:")) << text;
  EXPECT_TRUE(contains(text, ".trace [kivo_semaphore.cc:")) << text;
  EXPECT_TRUE(contains(text, "] The name for the semaphore object is too long.\n")) << text;
}

TEST_F(Semaphore, OpenFailuresAreTraced) {
  kivo_test::CaptureStdout out;
  EXPECT_EQ(kivo_semaphore_open(nullptr), KIVO_INVALID_HANDLE);
  std::string missing = name("missing");
  EXPECT_EQ(kivo_semaphore_open(missing.c_str()), KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_semaphore_create("bad/name", 0), KIVO_INVALID_HANDLE);
  std::string text = out.finish();
  EXPECT_TRUE(contains(text, "RVON(name,KIVO_INVALID_HANDLE) failed\n")) << text;
  // Error 2 is ENOENT on Linux: the name does not exist. The message shows it with the leading
  // slash that the caller did not pass.
  EXPECT_TRUE(contains(text, "coundn't open semaphore object /" + missing + ", errno = 2.\n"))
      << text;
  EXPECT_TRUE(contains(text, "couldn't open the semaphore object /bad/name, errno = ")) << text;
}

// The owner removes the name; openers keep working on the removed semaphore.
// A second create replaces the first: earlier handles keep the old one.
TEST_F(Semaphore, NamedLifetimeAndReplacement) {
  std::string n = name("life");
  kivo_handle_t owner = kivo_semaphore_create(n.c_str(), 1);
  ASSERT_NE(owner, KIVO_INVALID_HANDLE);
  kivo_handle_t opener = kivo_semaphore_open(n.c_str());
  ASSERT_NE(opener, KIVO_INVALID_HANDLE);
  EXPECT_TRUE(kivo_semaphore_wait(opener, 0));  // the same count
  EXPECT_FALSE(kivo_semaphore_wait(owner, 0));

  kivo_handle_t replacement = kivo_semaphore_create(n.c_str(), 5);
  ASSERT_NE(replacement, KIVO_INVALID_HANDLE);
  // Still 0 and not 5, so the earlier handle did not move over to the replacement.
  EXPECT_EQ(value_of(owner), 0);
  kivo_handle_t second = kivo_semaphore_open(n.c_str());
  ASSERT_NE(second, KIVO_INVALID_HANDLE);
  EXPECT_EQ(value_of(second), 5);
  kivo_semaphore_destroy(second);
  kivo_semaphore_destroy(replacement);
  // The replacement's creator took the name with it, although handles to the older semaphore are
  // still open.
  EXPECT_EQ(kivo_semaphore_open(n.c_str()), KIVO_INVALID_HANDLE);

  kivo_semaphore_release(opener, 2, nullptr);
  EXPECT_EQ(value_of(owner), 2);
  kivo_semaphore_destroy(owner);
  // Uses one of the two counts released above, after the owner is gone: removing a name does not
  // end the semaphore for those who have it open.
  EXPECT_TRUE(kivo_semaphore_wait(opener, 0));
  kivo_close_handle(opener);
}

// Destroying a creator whose name was taken over by a later create leaves
// the live semaphore's name alone.
TEST_F(Semaphore, DestroyingAReplacedCreatorKeepsTheLiveName) {
  std::string n = name("taken");
  kivo_handle_t first = kivo_semaphore_create(n.c_str(), 0);
  ASSERT_NE(first, KIVO_INVALID_HANDLE);
  kivo_handle_t second = kivo_semaphore_create(n.c_str(), 0);
  ASSERT_NE(second, KIVO_INVALID_HANDLE);
  kivo_semaphore_destroy(first);
  kivo_handle_t opener = kivo_semaphore_open(n.c_str());
  ASSERT_NE(opener, KIVO_INVALID_HANDLE) << "the live semaphore lost its name";
  // Released through the name and awaited on the second handle. Had the name still led to the
  // first semaphore, the wait would find nothing.
  kivo_semaphore_release(opener, 1, nullptr);
  EXPECT_TRUE(kivo_semaphore_wait(second, 0)) << "the name reaches another semaphore";
  kivo_semaphore_destroy(opener);
  kivo_semaphore_destroy(second);
  EXPECT_EQ(kivo_semaphore_open(n.c_str()), KIVO_INVALID_HANDLE) << "its own creator removes it";
}

// Other users' processes open it: the mode is 0666 whatever our mask is.
TEST_F(Semaphore, NamedSemaphoreIsOpenToEveryUser) {
  std::string n = name("mode");
  // Under this mask a plain creation with 0666 would end up as 0600.
  mode_t old = umask(077);
  kivo_handle_t sem = kivo_semaphore_create(n.c_str(), 0);
  // `umask` returns the mask it replaces, so one call restores the old mask and tells whether
  // create had left ours in place.
  mode_t during = umask(old);
  ASSERT_NE(sem, KIVO_INVALID_HANDLE);
  EXPECT_EQ(during, 077u);  // the process's mask is left alone
  struct stat st {};
  // On Linux, glibc keeps a named semaphore as a file in /dev/shm with "sem." before its name.
  ASSERT_EQ(stat(("/dev/shm/sem." + n).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  kivo_semaphore_destroy(sem);
}

// The peer opens both semaphores, waits for the first and answers on the
// second.
KIVO_TEST_HELPER(semaphore_peer) {
  // Each failure has its own exit code, so the parent's check tells which step went wrong.
  if (argc < 2) return 2;
  kivo_handle_t request = kivo_semaphore_open(argv[0]);
  kivo_handle_t answer = kivo_semaphore_open(argv[1]);
  if (request == KIVO_INVALID_HANDLE || answer == KIVO_INVALID_HANDLE) return 3;
  if (!kivo_semaphore_wait(request, 20000)) return 4;
  kivo_semaphore_release(answer, 1, nullptr);
  kivo_semaphore_destroy(request);
  kivo_semaphore_destroy(answer);
  return 0;
}

TEST_F(Semaphore, NamedSemaphoreSignalsAnotherProcess) {
  std::string req = name("request"), ans = name("answer");
  // Both must exist before the peer starts, because the peer opens them once and gives up if
  // either is missing.
  kivo_handle_t request = kivo_semaphore_create(req.c_str(), 0);
  kivo_handle_t answer = kivo_semaphore_create(ans.c_str(), 0);
  ASSERT_NE(request, KIVO_INVALID_HANDLE);
  ASSERT_NE(answer, KIVO_INVALID_HANDLE);
  auto peer = std::async(std::launch::async, [&] {
    return kivo_test::run_helper("semaphore_peer", {req, ans});
  });
  // The peer may not have opened the semaphore yet; the count waits for it.
  kivo_semaphore_release(request, 1, nullptr);
  // Ten seconds longer than the peer's own wait, so a peer that gave up has already done so when
  // this ends.
  EXPECT_TRUE(kivo_semaphore_wait(answer, 30000));
  kivo_test::ProcResult r = peer.get();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  kivo_semaphore_destroy(request);
  kivo_semaphore_destroy(answer);
  // The owner removed both names.
  EXPECT_EQ(kivo_semaphore_open(req.c_str()), KIVO_INVALID_HANDLE);
}

}  // namespace
