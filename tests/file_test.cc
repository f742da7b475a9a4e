// Files: stream handles, whole-file reading and the atomic whole-file write.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_file.h"
#include "kivo_mem.h"
#include "kivo_testing.h"
#include "file_test_support.h"
#include "test_support.h"

namespace {

using File = kivo_test::LibraryTest;

// The byte at i is (131 * i + 7) mod 256: 7, 138, 13 and so on. As 131 is odd, 256 bytes in a row
// hold each value once, zero bytes and newlines included, so text handling or a cut at a zero byte
// would show. The result depends on n alone, so a parent can rebuild what a child process wrote.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// Takes a buffer handed out by the library, checks its terminator, frees it.
std::string take(void *buffer, size_t size) {
  // The size must not count the terminator: the byte at buffer[size] is read below. The explicit
  // length keeps embedded zero bytes in the copy, and the copy is made before the buffer is freed.
  // Callers check for null first.
  std::string s(static_cast<char *>(buffer), size);
  EXPECT_EQ(static_cast<char *>(buffer)[size], '\0');
  kivo_mem_free(buffer);
  return s;
}

// The entries of a directory without "." and "..", as a set, because readdir gives no fixed order.
// A directory that cannot be opened gives an empty set: the loop condition then yields null at
// once.
std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = d ? readdir(d) : nullptr) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  if (d) closedir(d);
  return names;
}

TEST_F(File, StreamHandleReadsWritesSeeksAndFormats) {
  std::string path = tmp_.file("s.txt");
  kivo_handle_t f = kivo_file_open(path.c_str(), "w+b");
  ASSERT_NE(f, KIVO_INVALID_HANDLE);
  EXPECT_NE(kivo_file_fd(f), nullptr);
  // Starts at a value the write cannot produce, so the 3 below must have been stored by the call.
  size_t n = 99;
  EXPECT_TRUE(kivo_file_write(f, "abc", 3, &n));
  EXPECT_EQ(n, 3u);
  // One space, "42", a space, "xyz" and the newline make 8 characters; with "abc" before them the
  // file holds 11.
  EXPECT_EQ(kivo_file_printf(f, " %d %s\n", 42, "xyz"), 8);
  // C requires a seek or a flush between writing and reading on an update stream.
  EXPECT_EQ(kivo_file_seek(f, 0, SEEK_SET), 0);
  char buf[16] = {0};
  EXPECT_TRUE(kivo_file_read(f, buf, 3, &n));
  EXPECT_EQ(std::string(buf, n), "abc");
  int value = 0;
  char word[8] = {0};
  // The width 7 leaves room for the terminator in the 8 bytes of word.
  EXPECT_EQ(kivo_file_scanf(f, "%d %7s", &value, word), 2);
  EXPECT_EQ(value, 42);
  EXPECT_STREQ(word, "xyz");
  // At the end: false, and the count is left as it was.
  n = 77;
  EXPECT_EQ(kivo_file_seek(f, 0, SEEK_END), 0);
  EXPECT_FALSE(kivo_file_read(f, buf, sizeof(buf), &n));
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(kivo_file_scanf(f, "%d", &value), EOF);
  EXPECT_EQ(kivo_file_seek(f, -1, SEEK_SET), -1);
  kivo_close_handle(f);
  // Read back only after the handle is closed, when buffered output has reached the file.
  EXPECT_EQ(kivo_test::read_file(path), "abc 42 xyz\n");

  std::string out = logged([&] {
    EXPECT_EQ(kivo_file_open(tmp_.file("no/such").c_str(), "rb"), KIVO_INVALID_HANDLE);
    // The file exists this time, so the open can only fail through the refused allocation. The 0
    // afterwards turns the injected failure off again for the code that follows.
    kivo_testing_fail_alloc_nth(1);
    EXPECT_EQ(kivo_file_open(path.c_str(), "rb"), KIVO_INVALID_HANDLE);
    kivo_testing_fail_alloc_nth(0);
  });
  EXPECT_NE(out.find("fail to open " + tmp_.file("no/such") + " with mode rb"), std::string::npos)
      << out;
  EXPECT_NE(out.find("RVON(f,KIVO_INVALID_HANDLE) failed"), std::string::npos) << out;
}

TEST_F(File, TmpfileIsForUpdateAndLeavesNoName) {
  kivo_handle_t f = kivo_file_open_tmpfile();
  ASSERT_NE(f, KIVO_INVALID_HANDLE);
  // The data begins with a zero byte, so its length has to come from the arguments and never from
  // strlen; the expected string below is built with length 3 for the same reason. A null count
  // pointer is accepted.
  EXPECT_TRUE(kivo_file_write(f, "\0\1\2", 3, nullptr));
  EXPECT_EQ(kivo_file_seek(f, 0, SEEK_SET), 0);
  size_t size = 0;
  void *buf = kivo_file_get_content(f, &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(take(buf, size), std::string("\0\1\2", 3));
  kivo_file_destroy(f);
}

// Starts in the middle of the file, at offsets 0, 0 and 2500 for the three lengths. The content
// must still begin at byte 0, and the stream must be back at its offset afterwards.
TEST_F(File, GetContentReadsTheWholeFileAndKeepsThePosition) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{5000}}) {
    std::string path = tmp_.file("c" + std::to_string(length));
    std::string data = pattern(length);
    kivo_test::write_file(path, data);
    kivo_handle_t f = kivo_file_open(path.c_str(), "rb");
    ASSERT_NE(f, KIVO_INVALID_HANDLE);
    int64_t at = length / 2;
    ASSERT_EQ(kivo_file_seek(f, at, SEEK_SET), 0);
    // None of the lengths is 1234, so even the size 0 of the empty file must have been stored. The
    // empty file still gives a buffer, holding just the terminator.
    size_t size = 1234;
    void *buf = kivo_file_get_content(f, &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, length);
    EXPECT_EQ(take(buf, size), data);
    EXPECT_EQ(ftello(kivo_file_fd(f)), at);
    kivo_file_destroy(f);
  }
}

// Writes `data` into the FIFO at `path` from a child process.
pid_t feed_fifo(const std::string &path, const std::string &data) {
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a process of
  // its own. The caller has to open the read end and later collect the child with wait_child.
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path.c_str(), O_WRONLY);
    size_t off = 0;
    while (fd >= 0 && off < data.size()) {
      // A write to a pipe may take only part of the data, so the loop moves on by what was
      // accepted.
      ssize_t put = write(fd, data.data() + off, data.size() - off);
      if (put <= 0) _exit(1);
      off += static_cast<size_t>(put);
    }
    // With _exit the child skips exit handlers and does not flush stdio buffers copied from the
    // parent, which would print test output twice.
    _exit(fd >= 0 ? 0 : 1);
  }
  return child;
}

// The exit code of the child, or -1 when it did not exit normally, for example when SIGPIPE ended
// it because the reader closed too early.
int wait_child(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(File, WholeFileReadsOfAPipeTakeEverythingItCarries) {
  // A pipe has no length to measure; more than one pipe buffer goes through.
  std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A Linux pipe holds 65536 bytes by default, so the child can finish only while the reader keeps
  // draining it. Its exit code 0 below shows that every byte was accepted.
  std::string data = pattern(200000);

  pid_t child = feed_fifo(fifo, data);
  kivo_handle_t f = kivo_file_open(fifo.c_str(), "rb");
  ASSERT_NE(f, KIVO_INVALID_HANDLE);
  size_t size = 0;
  void *buf = kivo_file_get_content(f, &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(take(buf, size), data);
  kivo_file_destroy(f);
  EXPECT_EQ(wait_child(child), 0);

  // The first child's data is used up, so a second one feeds the call that opens the path itself.
  child = feed_fifo(fifo, data);
  buf = kivo_file_read_to_buffer(fifo.c_str(), &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(take(buf, size), data);
  EXPECT_EQ(wait_child(child), 0);
}

TEST_F(File, ReadErrorsAreFailuresNotShortResults) {
  // Reading a directory fails with EISDIR after a successful open.
  size_t size = 55;
  EXPECT_EQ(kivo_file_read_to_buffer(tmp_.path().c_str(), &size), nullptr);
  EXPECT_EQ(size, 55u);
  kivo_handle_t f = kivo_file_open(tmp_.path().c_str(), "rb");
  ASSERT_NE(f, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_file_get_content(f, &size), nullptr);
  kivo_file_destroy(f);
  // A stream open for writing only cannot be read either.
  std::string path = tmp_.file("w");
  kivo_test::write_file(path, "data");
  // Append mode keeps the existing "data", so there is content that a reading stream would have
  // returned.
  f = kivo_file_open(path.c_str(), "ab");
  ASSERT_NE(f, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_file_get_content(f, &size), nullptr);
  kivo_file_destroy(f);
  EXPECT_EQ(kivo_file_read_to_buffer(tmp_.file("missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 55u);

  std::string out = logged([&] {
    // Opened before the failure is armed, since opening allocates too and would take the failure
    // meant for the read.
    f = kivo_file_open(path.c_str(), "rb");
    kivo_testing_fail_alloc_nth(1);
    EXPECT_EQ(kivo_file_get_content(f, &size), nullptr);
    // Armed anew so that the first allocation of this call fails as well.
    kivo_testing_fail_alloc_nth(1);
    EXPECT_EQ(kivo_file_read_to_buffer(path.c_str(), &size), nullptr);
    kivo_testing_fail_alloc_nth(0);
    kivo_file_destroy(f);
  });
  EXPECT_NE(out.find("RVON(file_buf,NULL) failed"), std::string::npos) << out;
}

TEST_F(File, ReadToBufferReturnsEveryByteAtEveryChunkBoundary) {
  // The lengths sit on, just below and just above 4096, then at two blocks and far beyond, where a
  // growing buffer could lose a byte or lack room for the terminator. Length 0 must give a buffer,
  // not null.
  for (size_t length : {0, 1, 4095, 4096, 4097, 8192, 100000}) {
    std::string path = tmp_.file("r" + std::to_string(length));
    std::string data = pattern(length);
    kivo_test::write_file(path, data);
    size_t size = 999;
    void *buf = kivo_file_read_to_buffer(path.c_str(), &size);
    ASSERT_NE(buf, nullptr) << length;
    EXPECT_EQ(size, length);
    EXPECT_EQ(take(buf, size), data) << length;
  }
  // Files whose size the system reports as 0 are still read whole.
  size_t size = 0;
  void *buf = kivo_file_read_to_buffer("/proc/self/status", &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_NE(take(buf, size).find("Name:"), std::string::npos);
  // The caller may leave out the size; the read must still succeed.
  buf = kivo_file_read_to_buffer("/proc/self/status", nullptr);
  ASSERT_NE(buf, nullptr);
  kivo_mem_free(buf);
}

// Open descriptors of this process.
size_t open_descriptors() { return names_in("/proc/self/fd").size(); }

TEST_F(File, ReadToBufferClosesItsDescriptorOnEveryPath) {
  std::string path = tmp_.file("small");
  kivo_test::write_file(path, "data");
  // Listing the directory opens a descriptor that appears in the list itself. It is counted in
  // both readings, so the comparison holds.
  size_t before = open_descriptors();
  // Twenty rounds make a leak plain: one descriptor lost on a single path would raise the count by
  // 20.
  for (int i = 0; i < 20; ++i) {
    size_t size = 0;
    void *buf = kivo_file_read_to_buffer(path.c_str(), &size);  // read whole
    ASSERT_NE(buf, nullptr);
    kivo_mem_free(buf);
    // Opened, then the read fails (a directory).
    EXPECT_EQ(kivo_file_read_to_buffer(tmp_.path().c_str(), &size), nullptr);
    // Opened, then the buffer cannot be had.
    kivo_testing_fail_alloc_nth(1);
    EXPECT_EQ(kivo_file_read_to_buffer(path.c_str(), &size), nullptr);
    kivo_testing_fail_alloc_nth(0);
    EXPECT_EQ(kivo_file_read_to_buffer(tmp_.file("missing").c_str(), &size), nullptr);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(File, WriteBufferCreatesDirectoriesAndReplacesTheWholeFile) {
  std::string deep = tmp_.file("one/two/file.bin");
  std::string data = pattern(10000);
  // Neither "one" nor "two" exists yet, so the call has to make both.
  EXPECT_TRUE(kivo_file_write_buffer(deep.c_str(), data.data(), data.size()));
  EXPECT_EQ(kivo_test::read_file(deep), data);
  // Shorter content replaces, not overlays; the mode of the old file stays.
  ASSERT_EQ(chmod(deep.c_str(), 0640), 0);
  EXPECT_TRUE(kivo_file_write_buffer(deep.c_str(), "short", 5));
  EXPECT_EQ(kivo_test::read_file(deep), "short");
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The only name left is the target, so no temporary file stays behind.
  EXPECT_EQ(names_in(tmp_.file("one/two")), std::set<std::string>{"file.bin"});
  // Zero bytes: no whole item is written, so false, but the file is empty.
  EXPECT_FALSE(kivo_file_write_buffer(deep.c_str(), "", 0));
  EXPECT_EQ(kivo_file_size(deep.c_str()), 0u);
  EXPECT_TRUE(kivo_file_is_exist(deep.c_str()));

  // Through a symbolic link: the link stays and its file changes.
  std::string link = tmp_.file("link");
  ASSERT_EQ(symlink(deep.c_str(), link.c_str()), 0);
  EXPECT_TRUE(kivo_file_write_buffer(link.c_str(), "via link", 8));
  // lstat looks at the link itself; stat would follow it and report a regular file even with the
  // link intact.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(kivo_test::read_file(deep), "via link");
  // A link to a file not made yet: the file is made, the link kept.
  std::string dangling = tmp_.file("dangling");
  // A relative target is resolved from the directory of the link, not from the working directory,
  // so the file must appear in the temporary directory.
  ASSERT_EQ(symlink("made-through-link", dangling.c_str()), 0);
  EXPECT_TRUE(kivo_file_write_buffer(dangling.c_str(), "made", 4));
  EXPECT_EQ(kivo_test::read_file(tmp_.file("made-through-link")), "made");
  ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A device is written in place.
  EXPECT_TRUE(kivo_file_write_buffer("/dev/null", "x", 1));

  // A regular file stands where a directory is needed, so the open fails even for root, whom
  // permission bits would not stop.
  std::string blocker = tmp_.file("blocker");
  kivo_test::write_file(blocker, "");
  std::string out = logged([&] {
    EXPECT_FALSE(kivo_file_write_buffer((blocker + "/f").c_str(), "x", 1));
    EXPECT_FALSE(kivo_file_write_buffer(nullptr, "x", 1));
    EXPECT_FALSE(kivo_file_write_buffer(deep.c_str(), nullptr, 1));
  });
  EXPECT_NE(out.find("fail to open " + blocker + "/f for write"), std::string::npos) << out;
  // The refused call with null data must not have emptied the file.
  EXPECT_EQ(kivo_test::read_file(deep), "via link");
}

// Makes every write past `limit` bytes fail (EFBIG), then rewrites the file.
KIVO_TEST_HELPER(write_over_limit) {
  // Arguments are the path, the limit and the size. Setup problems return 100 or 101, so 1 can
  // only mean that the write was refused.
  if (argc < 3) return 100;
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG. Signal setting
  // and limit stay within this helper process.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {static_cast<rlim_t>(atol(argv[1])), RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 101;
  std::string data = pattern(static_cast<size_t>(atol(argv[2])));
  return kivo_file_write_buffer(argv[0], data.data(), data.size()) ? 0 : 1;
}

TEST_F(File, AFailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  // Limit 0 fails at the first byte, 100 of 1000 after a part, and 65536 of 1048576 after much
  // data has gone out.
  struct Case {
    long limit, size;
  } cases[] = {{0, 10}, {100, 1000}, {65536, 1 << 20}};
  std::string path = tmp_.file("keep.cfg");
  for (const auto &c : cases) {
    kivo_test::write_file(path, "old content");
    auto r = kivo_test::run_helper("write_over_limit",
                                   {path, std::to_string(c.limit), std::to_string(c.size)});
    EXPECT_EQ(r.exit_code, 1) << c.size << ": " << r.output;
    // Error 27 is EFBIG on Linux. The message names the path the caller gave.
    EXPECT_NE(r.output.find("write " + path + " failed, error = 27 ("), std::string::npos)
        << r.output;
    EXPECT_EQ(kivo_test::read_file(path), "old content") << c.size;
    EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{"keep.cfg"});
  }
  // Under the limit the same helper succeeds.
  auto r = kivo_test::run_helper("write_over_limit", {path, "100000", "1000"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(kivo_test::read_file(path), pattern(1000));
}

// Runs the rest as "nobody" when started as root; then tries each path.
KIVO_TEST_HELPER(write_unprivileged) {
  if (geteuid() == 0) {
    struct passwd *pw = getpwnam("nobody");
    // The group is changed first: once the user id is dropped, the process may no longer change
    // its group.
    if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) return 100;
  }
  std::string result;
  // One digit per path in argument order, so "01" means the first was refused and the second
  // written. The "result=" prefix lets the test find it among other output.
  for (int i = 0; i < argc; ++i) result += kivo_file_write_buffer(argv[i], "new", 3) ? '1' : '0';
  printf("result=%s\n", result.c_str());
  return 0;
}

TEST_F(File, WritePermissionsAreThoseOfTheFileItself) {
  // Who may write the file may write it, even where the directory could not
  // take a temporary file; who may not write it is refused, though the
  // directory would allow a replacement.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  std::string open_dir = tmp_.file("open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  // mkdir applies the umask, which commonly turns 0777 into 0755; chmod sets the full mode.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  std::string read_only = open_dir + "/ro";
  std::string writable_in_closed_dir = tmp_.file("rw");
  kivo_test::write_file(read_only, "old");
  kivo_test::write_file(writable_in_closed_dir, "old");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(chmod(writable_in_closed_dir.c_str(), 0666), 0);
  // Started as root, the helper runs as "nobody", and 0755 already keeps that user from creating
  // files here. Otherwise it runs as the owner of the directory, who must lose write permission as
  // well.
  if (geteuid() != 0) ASSERT_EQ(chmod(tmp_.path().c_str(), 0555), 0);

  auto r = kivo_test::run_helper("write_unprivileged", {read_only, writable_in_closed_dir});
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // directory could then not be emptied.
  if (geteuid() != 0) chmod(tmp_.path().c_str(), 0755);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("result=01"), std::string::npos) << r.output;
  EXPECT_EQ(kivo_test::read_file(read_only), "old");
  EXPECT_EQ(kivo_test::read_file(writable_in_closed_dir), "new");
}

TEST_F(File, AFileWithOtherLinksIsWrittenInPlaceAndKeepsThem) {
  std::string a = tmp_.file("a"), b = tmp_.file("b");
  kivo_test::write_file(a, "old content");
  // A second name for the same inode. Replacing "a" by a rename would leave "b" on the old inode
  // with the old content, hence the checks of inode, link count and content through "b".
  ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
  struct stat before, after;
  ASSERT_EQ(stat(a.c_str(), &before), 0);
  EXPECT_TRUE(kivo_file_write_buffer(a.c_str(), "new", 3));
  ASSERT_EQ(stat(a.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(kivo_test::read_file(b), "new");
  // Zero bytes in place too: false, and an empty file.
  EXPECT_FALSE(kivo_file_write_buffer(b.c_str(), "", 0));
  EXPECT_EQ(kivo_test::read_file(a), "");
  EXPECT_EQ(names_in(tmp_.path()), (std::set<std::string>{"a", "b"}));
}

// On a file system of 64 KiB of its own (a private mount namespace): a
// file with a second link, rewritten in place while the disk is full.
// Exit codes: 0 as expected, 77 no namespace or mount here, others a fault.
KIVO_TEST_HELPER(write_in_place_full_disk) {
  if (argc < 1) return 100;
  const std::string dir = argv[0];
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  const std::string f = dir + "/f", other = dir + "/other_link", filler = dir + "/filler";
  const std::string old_content = pattern(8192);
  kivo_test::write_file(f, old_content);
  if (link(f.c_str(), other.c_str()) != 0) return 101;
  // Fill what is left.
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 102;
  std::string block(4096, 'z');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  std::string bigger(32768, 'n');
  if (kivo_file_write_buffer(f.c_str(), bigger.data(), bigger.size())) return 1;
  if (kivo_test::read_file(f) != old_content) return 2;  // neither old nor new
  // With room again the same write goes through, in place.
  unlink(filler.c_str());
  if (!kivo_file_write_buffer(f.c_str(), bigger.data(), bigger.size())) return 3;
  if (kivo_test::read_file(other) != bigger) return 4;
  // A shorter content leaves nothing of the longer one behind.
  if (!kivo_file_write_buffer(f.c_str(), "short", 5)) return 5;
  if (kivo_test::read_file(other) != "short") return 6;
  return 0;
}

TEST_F(File, AFullDiskFailsAnInPlaceWriteWithTheOldContentIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string mnt = tmp_.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  auto r = kivo_test::run_helper("write_in_place_full_disk", {mnt});
  if (r.exit_code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("failed, error = 28 ("), std::string::npos) << r.output;
}

TEST_F(File, AnotherUsersWritableFileInAStickyDirectoryIsWrittenAndKeepsItsOwner) {
  if (!kivo_test::can_become_other_user()) GTEST_SKIP() << "writing as a second user needs root";
  // A /tmp-like directory; the file belongs to root, and the writer is the
  // other user, who may write it but not replace it.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 01777), 0);
  // In a sticky directory only the owner of the file, the owner of the directory or root may
  // rename over an entry. The 0666 below still lets others write the content, so the inode has to
  // stay the same.
  std::string shared = tmp_.file("shared.cfg");
  kivo_test::write_file(shared, "old");
  ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
  struct stat before, after;
  ASSERT_EQ(stat(shared.c_str(), &before), 0);
  auto r = kivo_test::run_helper("write_unprivileged", {shared});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("result=1"), std::string::npos) << r.output;
  EXPECT_EQ(kivo_test::read_file(shared), "new");
  ASSERT_EQ(stat(shared.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(names_in(tmp_.path()), std::set<std::string>{"shared.cfg"});

  // Root writing the other user's file: the owner stays, so does the file.
  ASSERT_EQ(chown(shared.c_str(), kivo_test::kOtherUser, kivo_test::kOtherUser), 0);
  EXPECT_TRUE(kivo_file_write_buffer(shared.c_str(), "by root", 7));
  ASSERT_EQ(stat(shared.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, kivo_test::kOtherUser);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(kivo_test::read_file(shared), "by root");
}

TEST_F(File, AFileOfOursWithOneLinkIsReplacedWithItsGroupAndMode) {
  std::string path = tmp_.file("own.cfg");
  kivo_test::write_file(path, "old");
  // Root may assign any group, while an ordinary user can only be sure of the current one.
  gid_t group = geteuid() == 0 ? kivo_test::kOtherUser : getegid();
  // An owner of -1 tells chown to leave the owner alone.
  ASSERT_EQ(chown(path.c_str(), (uid_t)-1, group), 0);
  // An unusual mode, which a new file under a common umask would not get by chance.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  // Opened before the write, so this descriptor stays on the old inode after a rename. Writing in
  // place would let it read the 8 bytes of "replaced" instead of the 3 of "old".
  int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(kivo_file_write_buffer(path.c_str(), "replaced", 8));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(kivo_test::read_file(path), "replaced");
  // The replacement is atomic: a reader that had the file open sees the old
  // content whole.
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof(buf)), 3);
  EXPECT_STREQ(buf, "old");
  close(reader);
}

TEST_F(File, PathTestsSizeAndDelete) {
  std::string path = tmp_.file("p");
  kivo_test::write_file(path, "12345");
  EXPECT_TRUE(kivo_file_is_exist(path.c_str()));
  EXPECT_TRUE(kivo_file_is_readable(path.c_str()));
  EXPECT_TRUE(kivo_file_is_writable(path.c_str()));
  EXPECT_EQ(kivo_file_access(path.c_str(), R_OK | W_OK), 0);
  EXPECT_EQ(kivo_file_access(path.c_str(), X_OK), -1);
  EXPECT_EQ(kivo_file_size(path.c_str()), 5u);
  // A missing file and an empty one both give size 0; only the existence test tells them apart.
  EXPECT_EQ(kivo_file_size(tmp_.file("none").c_str()), 0u);
  EXPECT_FALSE(kivo_file_is_exist(tmp_.file("none").c_str()));
  EXPECT_FALSE(kivo_file_is_exist(nullptr));

  std::string sub = tmp_.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  kivo_test::write_file(sub + "/inner", "");
  std::string out = logged([&] {
    EXPECT_FALSE(kivo_file_delete(sub.c_str()));  // not empty
    EXPECT_FALSE(kivo_file_delete(tmp_.file("none").c_str()));
  });
  // On Linux 39 is ENOTEMPTY and 2 is ENOENT.
  EXPECT_NE(out.find("delete " + sub + " failed, error = 39 ("), std::string::npos) << out;
  EXPECT_NE(out.find("delete " + tmp_.file("none") + " failed, error = 2 (No such file"),
            std::string::npos)
      << out;
  // The same call removes files and directories, but a directory must be empty, so the inner file
  // goes first.
  EXPECT_TRUE(kivo_file_delete((sub + "/inner").c_str()));
  EXPECT_TRUE(kivo_file_delete(sub.c_str()));
  EXPECT_TRUE(kivo_file_delete(path.c_str()));
  EXPECT_FALSE(kivo_file_is_exist(path.c_str()));
  kivo_file_sync();
}

}  // namespace
