// Directories: creation with parents, path splitting, iteration, free space.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_dir.h"
#include "kivo_dir_testing.h"
#include "kivo_file.h"
#include "kivo_mem.h"
#include "kivo_testing.h"
#include "file_test_support.h"
#include "linux/kivo_shared_path.h"
#include "test_support.h"

namespace {

using Dir = kivo_test::LibraryTest;

mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(Dir, CreateMakesEveryMissingLevelWithTheExactModeAndKeepsTheUmask) {
  mode_t old_mask = umask(022);
  std::string deep = tmp_.file("a/b/c");
  EXPECT_EQ(kivo_dir_create(deep.c_str(), 0), 0);
  EXPECT_TRUE(kivo_dir_is_exist(deep.c_str()));
  // 0 means 0775, applied in spite of the umask's 022...
  EXPECT_EQ(mode_of(tmp_.file("a")), 0775u);
  EXPECT_EQ(mode_of(deep), 0775u);
  // ...which the call leaves as it was.
  EXPECT_EQ(umask(022), 022u);

  std::string trailing = tmp_.file("m/n/");
  EXPECT_EQ(kivo_dir_create(trailing.c_str(), 0700), 0);
  EXPECT_EQ(mode_of(tmp_.file("m/n")), 0700u);

  // An existing tree is fine and is not touched: the mode stays.
  EXPECT_EQ(kivo_dir_create(deep.c_str(), 0700), 0);
  EXPECT_EQ(mode_of(deep), 0775u);
  umask(old_mask);
}

TEST_F(Dir, CreateFailsWhereAFileIsInTheWayOrThePathIsTooLong) {
  std::string file = tmp_.file("plain");
  kivo_test::write_file(file, "x");
  struct Case {
    std::string path;
    const char *why;
  } cases[] = {
      {file + "/sub", "under a regular file"},
      {file, "the last name is a regular file"},
      {file + "/", "the last name is a regular file, with a separator"},
      {tmp_.path() + "/" + std::string(5000, 'd'), "longer than the work buffer"},
      {"", "empty"},
  };
  for (const auto &c : cases) {
    std::string out = logged([&] { EXPECT_EQ(kivo_dir_create(c.path.c_str(), 0), -1) << c.why; });
    EXPECT_NE(out.find("create directory " + c.path.substr(0, 60)), std::string::npos)
        << c.why << ": " << out;
  }
  // Exactly at the buffer's limit: refused cleanly rather than overflowing.
  std::string edge = tmp_.path() + "/" + std::string(4094 - tmp_.path().size(), 'e');
  EXPECT_EQ(kivo_dir_create(edge.c_str(), 0), -1);
  EXPECT_FALSE(kivo_dir_is_exist(file.c_str()));

  std::string out = logged([] { EXPECT_EQ(kivo_dir_create(nullptr, 0), -1); });
  EXPECT_NE(out.find("RVON(dir_path,-1) failed"), std::string::npos) << out;
  out = logged([&] { EXPECT_FALSE(kivo_dir_is_exist(tmp_.file("missing").c_str())); });
  EXPECT_NE(out.find("RVOF(0 == rc,false) failed"), std::string::npos) << out;
}

TEST_F(Dir, CreateForFileMakesTheParentsOnly) {
  std::string file = tmp_.file("x/y/z.txt");
  EXPECT_EQ(kivo_dir_create_for_file(file.c_str()), 0);
  EXPECT_TRUE(kivo_dir_is_exist(tmp_.file("x/y").c_str()));
  EXPECT_FALSE(kivo_dir_is_exist(file.c_str()));
  EXPECT_EQ(access(file.c_str(), F_OK), -1);
}

// Another user, with write access to the parent, swaps each directory the
// library has just made for a link to a private file of ours, in the gap
// between making it and setting its mode.
std::string g_victim;
std::string g_swap_suffix;

void swap_new_dir_for_link(const char *path) {
  std::string p = path;
  if (p.size() < g_swap_suffix.size() ||
      p.compare(p.size() - g_swap_suffix.size(), g_swap_suffix.size(), g_swap_suffix) != 0)
    return;
  EXPECT_TRUE(kivo_test::as_other_user(
      [&] { return rmdir(path) == 0 && symlink(g_victim.c_str(), path) == 0; }));
}

TEST_F(Dir, ADirectorySwappedForALinkWhileBeingMadeLeavesTheLinkTargetAlone) {
  if (!kivo_test::can_become_other_user())
    GTEST_SKIP() << "swapping a directory as another user needs root";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0777), 0);  // writable by the other user, not sticky
  g_victim = tmp_.file("private");
  kivo_test::write_file(g_victim, "secret");
  ASSERT_EQ(chmod(g_victim.c_str(), 0600), 0);
  struct Case {
    const char *swapped;
    std::function<bool()> make;
  } cases[] = {
      {"/made", [&] { return kivo_dir_create(tmp_.file("made").c_str(), 0777) == 0; }},
      {"/parent", [&] { return kivo_dir_create(tmp_.file("parent/child").c_str(), 0777) == 0; }},
      {"/wdir", [&] { return kivo_file_write_buffer(tmp_.file("wdir/file").c_str(), "data", 4); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.swapped);
    g_swap_suffix = c.swapped;
    kivo::internal::testing_set_after_mkdir_hook(swap_new_dir_for_link);
    std::string out = logged([&] { EXPECT_FALSE(c.make()); });
    kivo::internal::testing_set_after_mkdir_hook(nullptr);
    EXPECT_NE(out.find("replaced while being made"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(stat(g_victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode went through the link";
    EXPECT_EQ(kivo_test::read_file(g_victim), "secret");
  }
}

TEST_F(Dir, DirnameAndBasenameSplitOnEitherSeparator) {
  struct Case {
    const char *path, *dirname, *basename;
  } cases[] = {
      {"/usr/lib/libx.so", "/usr/lib", "libx.so"},
      {"a/b", "a", "b"},
      {"a\\b\\c", "a\\b", "c"},
      {"mixed/dir\\file", "mixed/dir", "file"},
      {"dir/", "dir", ""},
      {"a/b/", "a/b", ""},
      {"name", ".", ""},
      {"/name", ".", ""},  // only a leading separator
      {"", ".", ""},
      {"//x", "/", "x"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(kivo_dir_get_dirname(c.path), c.dirname) << c.path;
    EXPECT_STREQ(kivo_dir_get_basename(c.path), c.basename) << c.path;
  }
  EXPECT_EQ(kivo_dir_get_dirname(nullptr), nullptr);
  EXPECT_EQ(kivo_dir_get_basename(nullptr), nullptr);
  EXPECT_EQ(kivo_dir_symbol_char(), '/');
}

TEST_F(Dir, ResultSlotsArePerThreadAndPerFunction) {
  const char *first = kivo_dir_get_dirname("one/two");
  const char *base = kivo_dir_get_basename("one/two");
  std::string other_dir, other_base;
  std::thread t([&] {
    other_dir = kivo_dir_get_dirname("three/four");
    other_base = kivo_dir_get_basename("three/four");
  });
  t.join();
  // Another thread's calls leave this thread's results alone.
  EXPECT_STREQ(first, "one");
  EXPECT_STREQ(base, "two");
  EXPECT_EQ(other_dir, "three");
  EXPECT_EQ(other_base, "four");
  // The same function again replaces the result (the old one is freed: ASan
  // would report a leak otherwise).
  EXPECT_STREQ(kivo_dir_get_dirname("five/six"), "five");
  EXPECT_STREQ(base, "two");
}

// With and without the types the file system reports for entries.
class DirIteration : public kivo_test::LibraryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    kivo::internal::testing_dir_ignore_entry_types(GetParam());
  }
  void TearDown() override {
    kivo::internal::testing_dir_ignore_entry_types(false);
    LibraryTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(EntryTypes, DirIteration, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "unreported" : "reported"; });

TEST_P(DirIteration, SkipsDotEntriesAndClassifiesTheRest) {
  kivo_handle_t d = kivo_dir_open(tmp_.path().c_str());
  ASSERT_NE(d, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_dir_read_begin(d), nullptr);  // only "." and ".."
  kivo_close_handle(d);

  ASSERT_EQ(mkdir(tmp_.file("sub").c_str(), 0755), 0);
  kivo_test::write_file(tmp_.file("file.txt"), "1");
  ASSERT_EQ(symlink("file.txt", tmp_.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp_.file("fifo").c_str(), 0600), 0);
  d = kivo_dir_open(tmp_.path().c_str());
  ASSERT_NE(d, KIVO_INVALID_HANDLE);
  std::set<std::string> seen;
  for (int pass = 0; pass < 2; ++pass) {  // read_begin rewinds
    seen.clear();
    for (kivo_dir_itor_t *it = kivo_dir_read_begin(d); it != nullptr;
         it = kivo_dir_read_next(d, it)) {
      std::string name = kivo_dir_itor_name(it);
      std::string kind = kivo_dir_itor_is_directory(it) ? "dir"
                         : kivo_dir_itor_is_file(it)    ? "file"
                                                        : "other";
      EXPECT_EQ(std::string(kivo_dir_itor_path_name(it)), tmp_.path() + "/" + name);
      seen.insert(name + ":" + kind);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"sub:dir", "file.txt:file", "link:other", "fifo:other"}));
  kivo_dir_destroy(d);
}

TEST_F(Dir, IteratorsOfAnotherDirectoryAreRefused) {
  kivo_test::write_file(tmp_.file("f1"), "1");
  kivo_test::write_file(tmp_.file("f2"), "2");
  kivo_handle_t a = kivo_dir_open(tmp_.path().c_str());
  kivo_handle_t b = kivo_dir_open(tmp_.path().c_str());
  ASSERT_NE(a, KIVO_INVALID_HANDLE);
  ASSERT_NE(b, KIVO_INVALID_HANDLE);
  kivo_dir_itor_t *it = kivo_dir_read_begin(a);
  ASSERT_NE(it, nullptr);
  std::string out = logged([&] {
    EXPECT_EQ(kivo_dir_read_next(b, it), nullptr);
    kivo_dir_read_end(b, it);  // not freed: it is still a's
  });
  EXPECT_NE(out.find("dir handle mismatch!"), std::string::npos) << out;
  EXPECT_NE(kivo_dir_itor_name(it), nullptr);
  kivo_dir_read_end(a, it);  // freed before its end

  out = logged([&] {
    EXPECT_EQ(kivo_dir_open(tmp_.file("none").c_str()), KIVO_INVALID_HANDLE);
    EXPECT_FALSE(kivo_dir_itor_is_file(nullptr));
    EXPECT_EQ(kivo_dir_itor_path_name(nullptr), nullptr);
  });
  EXPECT_NE(out.find("fail to open dir " + tmp_.file("none") + ", error = 2 ("), std::string::npos)
      << out;
  kivo_close_handle(a);
  kivo_close_handle(b);
}

TEST_F(Dir, AllocationFailuresLeaveNothingBehind) {
  kivo_test::write_file(tmp_.file("f"), "1");
  for (long n = 1; n <= 2; ++n) {
    kivo_testing_fail_alloc_nth(n);
    kivo_handle_t d = kivo_dir_open(tmp_.path().c_str());
    kivo_testing_fail_alloc_nth(0);
    EXPECT_EQ(d, KIVO_INVALID_HANDLE) << n;
  }
  kivo_handle_t d = kivo_dir_open(tmp_.path().c_str());
  ASSERT_NE(d, KIVO_INVALID_HANDLE);
  std::string out = logged([&] {
    kivo_testing_fail_alloc_nth(1);
    EXPECT_EQ(kivo_dir_read_begin(d), nullptr);
    kivo_testing_fail_alloc_nth(0);
  });
  EXPECT_NE(out.find("RVON(itor,NULL) failed"), std::string::npos) << out;
  kivo_close_handle(d);
}

TEST_F(Dir, FreeSpaceCountsReservedBlocks) {
  struct statfs fs;
  ASSERT_EQ(statfs(tmp_.path().c_str(), &fs), 0);
  uint64_t free_bytes = kivo_dir_free_space_size(tmp_.path().c_str());
  uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_bsize;
  EXPECT_GE(free_bytes, avail / 2);  // other writers may move it a little
  EXPECT_GT(free_bytes, 0u);
  std::string out =
      logged([&] { EXPECT_EQ(kivo_dir_free_space_size(tmp_.file("none").c_str()), 0u); });
  EXPECT_NE(out.find("statfs failed, error = 2 ("), std::string::npos) << out;
}

}  // namespace
