// Shared-directory helpers against what another user can plant: links,
// files, FIFOs and directories of their own under the names we use.
#include "linux/kivo_shared_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kivo.h"
#include "test_support.h"

namespace {

using kivo::internal::dir_make_exact;
using kivo::internal::shared_dir_make;
using kivo::internal::shared_file_open;
using kivo::internal::shared_path_set_mode;

using kivo_test::as_other_user;

// Gives the type and permission bits together, so one comparison checks both. It uses lstat, so a
// link is reported as a link, and a missing entry gives 0, which matches none of the expected
// modes.
mode_t mode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Gives each test a fresh directory with the permissions of /tmp, under a umask that strips all
// group and other bits. Modes that come out right must therefore have been set explicitly after
// the entry was made.
class SharedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in for /tmp: writable by all, sticky.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 01777));
    old_umask_ = umask(077);
  }
  // The umask belongs to the whole process, so it has to be put back for the other tests.
  void TearDown() override { umask(old_umask_); }
  void need_root() {
    if (!kivo_test::can_become_other_user()) GTEST_SKIP() << "planting as another user needs root";
  }
  std::string path(const char *name) const { return dir_.file(name); }

  kivo_test::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(SharedPathTest, MakesDirectoryWithExactModeWhateverTheUmask) {
  std::string d = path("kivo");
  // mkdir alone would give 01700 here, as 01777 loses the bits in 077. Without a mode argument the
  // helper makes a sticky directory open to all.
  ASSERT_EQ(0, shared_dir_make(d.c_str()));
  EXPECT_EQ(S_IFDIR | 01777, mode_of(d));
  // Again: reused as it is.
  EXPECT_EQ(0, shared_dir_make(d.c_str()));
  std::string e = path("private");
  ASSERT_EQ(0, shared_dir_make(e.c_str(), 0700));
  EXPECT_EQ(S_IFDIR | 0700, mode_of(e));
}

TEST_F(SharedPathTest, OurDirectoryWithoutStickyBitGainsIt) {
  std::string d = path("kivo");
  ASSERT_EQ(0, mkdir(d.c_str(), 0700));
  // chmod is not subject to the umask, so this really yields 0777 without the sticky bit. Since
  // the directory is our own, the helper corrects it instead of refusing.
  ASSERT_EQ(0, chmod(d.c_str(), 0777));
  ASSERT_EQ(0, shared_dir_make(d.c_str()));
  EXPECT_EQ(S_IFDIR | 01777, mode_of(d));
}

TEST_F(SharedPathTest, RefusesLinkOrFileInPlaceOfDirectory) {
  std::string target = path("elsewhere");
  ASSERT_EQ(0, mkdir(target.c_str(), 0700));
  std::string d = path("kivo");
  ASSERT_EQ(0, symlink(target.c_str(), d.c_str()));
  // The link leads to a real directory of ours and is still refused, so the entry itself is judged
  // and not what it points to.
  EXPECT_EQ(-1, shared_dir_make(d.c_str()));
  EXPECT_EQ(ENOTDIR, errno);
  EXPECT_EQ(S_IFDIR | 0700, mode_of(target)) << "the link's target was touched";

  std::string f = path("file");
  kivo_test::write_file(f, "x");
  EXPECT_EQ(-1, shared_dir_make(f.c_str()));
  EXPECT_EQ(ENOTDIR, errno);
}

// In a sticky directory a user cannot remove or rename the entries of others, so one made by
// another user can still be shared. Without that bit anyone with write access could swap our
// files, so the helper fails with EPERM and leaves the directory as it was.
TEST_F(SharedPathTest, ForeignDirectoryIsRefusedUnlessSticky) {
  need_root();
  std::string plain = path("plain"), sticky = path("sticky");
  ASSERT_TRUE(as_other_user([&] {
    // The chmod after each mkdir is needed because the umask would cut 0777 down to 0700.
    return mkdir(plain.c_str(), 0777) == 0 && chmod(plain.c_str(), 0777) == 0 &&
           mkdir(sticky.c_str(), 0777) == 0 && chmod(sticky.c_str(), 01777) == 0;
  }));
  EXPECT_EQ(-1, shared_dir_make(plain.c_str()));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(S_IFDIR | 0777, mode_of(plain));
  EXPECT_EQ(0, shared_dir_make(sticky.c_str()));
  EXPECT_EQ(S_IFDIR | 01777, mode_of(sticky));
}

TEST_F(SharedPathTest, CreatesFileExclusivelyWithExactMode) {
  std::string f = path("a.pid");
  bool created = false;
  // Under the umask of 077, a plain open with 0644 would create the file as 0600.
  int fd = shared_file_open(f.c_str(), O_RDWR | O_CREAT, 0644, &created);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(S_IFREG | 0644, mode_of(f));
  ASSERT_EQ(3, write(fd, "123", 3));
  close(fd);

  // Existing file of ours: opened, truncated only when asked.
  fd = shared_file_open(f.c_str(), O_RDWR | O_CREAT, 0600, &created);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(S_IFREG | 0644, mode_of(f)) << "an existing file keeps its mode";
  // The descriptor comes back in blocking mode, so callers can read and write without handling
  // EAGAIN.
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  close(fd);
  EXPECT_EQ("123", kivo_test::read_file(f));
  // The created argument may be left out.
  fd = shared_file_open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ("", kivo_test::read_file(f));

  // With O_EXCL an existing file is an error even when it is ours.
  EXPECT_EQ(-1, shared_file_open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(-1, shared_file_open(path("missing").c_str(), O_RDONLY, 0));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(SharedPathTest, PlantedLinksFifosAndForeignFilesAreRefused) {
  std::string victim = path("victim");
  kivo_test::write_file(victim, "precious");
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  std::string link = path("link.pid"), dangling = path("dangling.pid");
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  ASSERT_EQ(0, symlink(path("nothing-yet").c_str(), dangling.c_str()));
  // A link to an existing file and one to nothing must fail alike. Following the first would
  // truncate the target, following the second would create a file at a place of someone else's
  // choosing.
  for (const std::string &p : {link, dangling}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(-1, shared_file_open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    EXPECT_EQ(ELOOP, errno);
  }
  EXPECT_EQ("precious", kivo_test::read_file(victim));
  EXPECT_EQ(S_IFREG | 0600, mode_of(victim));
  EXPECT_NE(0, access(path("nothing-yet").c_str(), F_OK)) << "the dangling link's target was made";

  // A FIFO: refused at once instead of hanging the open for writing.
  std::string fifo = path("fifo.pid");
  // The FIFO is our own, so the EPERM comes from its type and not from its owner.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  EXPECT_EQ(-1, shared_file_open(fifo.c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_EQ(EPERM, errno);
}

TEST_F(SharedPathTest, FileOfAnotherUserIsNeitherOpenedNorTruncated) {
  need_root();
  std::string f = path("theirs.pid");
  ASSERT_TRUE(as_other_user([&] {
    // The file is made writable for everyone, so permissions would not stop the open. Only the
    // check of the owner does, and it must come before the truncation for "42" to survive.
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    bool ok = fd >= 0 && write(fd, "42", 2) == 2 && fchmod(fd, 0666) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }));
  EXPECT_EQ(-1, shared_file_open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ("42", kivo_test::read_file(f));
}

TEST_F(SharedPathTest, SetModeActsOnTheSocketAndNeverThroughALink) {
  std::string sock = path("s.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)));
  // bind creates the socket with its mode cut by the umask, so other users could not connect until
  // the mode is set. The type argument states what kind of entry the caller expects to find.
  ASSERT_EQ(0, shared_path_set_mode(sock.c_str(), S_IFSOCK, 0666));
  EXPECT_EQ(S_IFSOCK | 0666, mode_of(sock));
  close(fd);

  // The socket swapped for a link to a private file: the file keeps 0600.
  std::string victim = path("victim");
  kivo_test::write_file(victim, "x");
  ASSERT_EQ(0, chmod(victim.c_str(), 0600));
  ASSERT_EQ(0, unlink(sock.c_str()));
  ASSERT_EQ(0, symlink(victim.c_str(), sock.c_str()));
  // A path-based chmod would follow the link and open the private file to everyone.
  EXPECT_EQ(-1, shared_path_set_mode(sock.c_str(), S_IFSOCK, 0666));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(S_IFREG | 0600, mode_of(victim));
  // The wrong kind of entry is refused too.
  EXPECT_EQ(-1, shared_path_set_mode(victim.c_str(), S_IFSOCK, 0666));
  EXPECT_EQ(S_IFREG | 0600, mode_of(victim));
}

// Root could change the mode of this FIFO without an error from the system, so the refusal has to
// come from the helper's own check of the owner. The type matches, which leaves the owner as the
// only reason.
TEST_F(SharedPathTest, SetModeRefusesAnEntryOfAnotherUser) {
  need_root();
  std::string fifo = path("their.fifo");
  ASSERT_TRUE(as_other_user([&] { return mkfifo(fifo.c_str(), 0600) == 0; }));
  EXPECT_EQ(-1, shared_path_set_mode(fifo.c_str(), S_IFIFO, 0666));
  EXPECT_EQ(S_IFIFO | 0600, mode_of(fifo));
}

// The umask would reduce 0751 to 0700. Unlike shared_dir_make, this helper does not reuse a
// directory that is already there, so a caller can tell that it made the directory itself.
TEST_F(SharedPathTest, DirMakeExactSetsModeAndReportsExisting) {
  std::string d = path("made");
  ASSERT_EQ(0, dir_make_exact(d.c_str(), 0751));
  EXPECT_EQ(S_IFDIR | 0751, mode_of(d));
  EXPECT_EQ(-1, dir_make_exact(d.c_str(), 0751));
  EXPECT_EQ(EEXIST, errno);
}

}  // namespace
