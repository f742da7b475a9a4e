// Named pipes: both opening orders between two processes, results of reads
// and writes, the FIFO files left behind, names and planted links refused.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_pipe.h"
#include "kivo_systick.h"
#include "test_support.h"

namespace {

std::string unique_name(const char *what) {
  static int n = 0;
  return std::string("pt_") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}
std::string rd_path(const std::string &name) { return "/tmp/kivo_pipe_" + name + "_rd"; }
std::string wr_path(const std::string &name) { return "/tmp/kivo_pipe_" + name + "_wr"; }
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Reads until `want` bytes came or the time is up.
std::string read_for(kivo_handle_t p, size_t want, int ms) {
  std::string got;
  uint32_t t0 = kivo_systick_get();
  while (got.size() < want && kivo_systick_elapsed(t0) < (uint32_t)ms) {
    char buf[256];
    uint32_t n = 0;
    if (kivo_pipe_read(p, buf, sizeof(buf), &n) == 0)
      got.append(buf, n);
    else
      kivo_systick_sleep(5);
  }
  return got;
}

// Writes, retrying while the peer has not opened its side yet.
bool write_for(kivo_handle_t p, const std::string &s, int ms) {
  uint32_t t0 = kivo_systick_get();
  while (kivo_systick_elapsed(t0) < (uint32_t)ms) {
    uint32_t n = 0;
    if (kivo_pipe_write(p, s.data(), (uint32_t)s.size(), &n) == 0) return n == s.size();
    kivo_systick_sleep(5);
  }
  return false;
}

// The other side in a helper process: argv = name, "create"|"open". It
// answers "ping" with "pong", then closes.
KIVO_TEST_HELPER(pipe_peer) {
  if (argc < 2 || !kivo_init()) return 2;
  std::string mode = argv[1];
  kivo_handle_t p = mode == "create" ? kivo_pipe_create(argv[0]) : kivo_pipe_open(argv[0]);
  if (p == nullptr) return 3;
  int rc = read_for(p, 4, 10000) == "ping" && write_for(p, "pong", 10000) ? 0 : 4;
  kivo_systick_sleep(100);
  kivo_pipe_destroy(p);
  kivo_uninit();
  return rc;
}

class Pipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override { kivo_uninit(); }
};

TEST_F(Pipe, BetweenProcessesInBothOrders) {
  for (bool we_create_first : {true, false}) {
    std::string name = unique_name("x");
    kivo_handle_t p = nullptr;
    if (we_create_first) {
      p = kivo_pipe_create(name.c_str());
      ASSERT_NE(nullptr, p);
    }
    std::thread child([&] {
      auto r = kivo_test::run_helper("pipe_peer", {name, we_create_first ? "open" : "create"}, {},
                                     20000);
      EXPECT_EQ(0, r.exit_code) << r.output;
    });
    if (!we_create_first) {
      // The peer creates; we open as soon as its FIFOs are there.
      uint32_t t0 = kivo_systick_get();
      while (p == nullptr && kivo_systick_elapsed(t0) < 10000) {
        if (exists(rd_path(name)) && exists(wr_path(name))) p = kivo_pipe_open(name.c_str());
        if (p == nullptr) kivo_systick_sleep(5);
      }
      ASSERT_NE(nullptr, p);
    }
    EXPECT_TRUE(write_for(p, "ping", 10000));
    EXPECT_EQ("pong", read_for(p, 4, 10000));
    child.join();
    // The peer is gone: no writer, and a write fails without a signal.
    char buf[8];
    EXPECT_EQ(KIVO_PIPE_END, kivo_pipe_read(p, buf, sizeof(buf), nullptr));
    EXPECT_EQ(KIVO_PIPE_ERROR, kivo_pipe_write(p, "x", 1, nullptr));
    EXPECT_EQ(EPIPE, errno);
    kivo_pipe_destroy(p);
    EXPECT_FALSE(exists(rd_path(name)));
    EXPECT_FALSE(exists(wr_path(name)));
  }
}

TEST_F(Pipe, AloneReadsNothingAndWritesLater) {
  std::string name = unique_name("alone");
  kivo_handle_t p = kivo_pipe_create(name.c_str());
  ASSERT_NE(nullptr, p);
  char buf[8];
  uint32_t n = 99;
  EXPECT_EQ(KIVO_PIPE_END, kivo_pipe_read(p, buf, sizeof(buf), &n));  // no writer yet
  EXPECT_EQ(99u, n);
  EXPECT_EQ(KIVO_PIPE_ERROR, kivo_pipe_write(p, "abc", 3, &n));  // no reader yet
  EXPECT_EQ(EAGAIN, errno);
  kivo_handle_t q = kivo_pipe_open(name.c_str());
  ASSERT_NE(nullptr, q);
  ASSERT_EQ(0, kivo_pipe_write(p, "abc", 3, &n));  // the reader is there now
  EXPECT_EQ(3u, n);
  ASSERT_EQ(0, kivo_pipe_read(q, buf, sizeof(buf), &n));
  EXPECT_EQ(3u, n);
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  EXPECT_EQ(KIVO_PIPE_ERROR, kivo_pipe_read(q, buf, sizeof(buf), &n));  // writer, no data
  EXPECT_EQ(EAGAIN, errno);
  ASSERT_EQ(0, kivo_pipe_write(q, "de", 2, &n));
  ASSERT_EQ(0, kivo_pipe_read(p, buf, sizeof(buf), &n));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(KIVO_PIPE_END, kivo_pipe_write(p, "", 0, &n));
  // The opener made nothing; the creator's FIFOs go with the creator.
  kivo_pipe_destroy(q);
  EXPECT_TRUE(exists(rd_path(name)));
  kivo_close_handle(p);
  EXPECT_FALSE(exists(rd_path(name)));
  EXPECT_FALSE(exists(wr_path(name)));
}

TEST_F(Pipe, NullHandleAndBadNames) {
  char buf[4];
  EXPECT_EQ(KIVO_PIPE_BAD_HANDLE, kivo_pipe_read(nullptr, buf, 4, nullptr));
  EXPECT_EQ(KIVO_PIPE_BAD_HANDLE, kivo_pipe_write(nullptr, buf, 4, nullptr));
  kivo_pipe_destroy(nullptr);
  EXPECT_EQ(nullptr, kivo_pipe_create(nullptr));
  EXPECT_EQ(nullptr, kivo_pipe_create(""));
  EXPECT_EQ(nullptr, kivo_pipe_open("a/b"));
  EXPECT_EQ(nullptr, kivo_pipe_create("../x"));
  // Both paths would be cut to the same 107 characters.
  std::string longest(KIVO_NAME_MAX - strlen("/tmp/kivo_pipe__rd"), 'n');
  EXPECT_EQ(nullptr, kivo_pipe_create(longest.c_str()));
  longest.pop_back();
  kivo_handle_t ok = kivo_pipe_create((longest.substr(0, 40) + std::to_string(getpid())).c_str());
  ASSERT_NE(nullptr, ok);
  kivo_pipe_destroy(ok);
}

TEST_F(Pipe, ExistingFifosStayAndForeignFilesAreRefused) {
  std::string name = unique_name("pre");
  ASSERT_EQ(0, mkfifo(rd_path(name).c_str(), 0600));
  ASSERT_EQ(0, mkfifo(wr_path(name).c_str(), 0600));
  kivo_handle_t p = kivo_pipe_create(name.c_str());
  ASSERT_NE(nullptr, p);
  kivo_pipe_destroy(p);
  EXPECT_TRUE(exists(rd_path(name)));
  EXPECT_TRUE(exists(wr_path(name)));
  unlink(rd_path(name).c_str());
  unlink(wr_path(name).c_str());

  // A planted link and a regular file are not used.
  kivo_test::TempDir dir;
  std::string target = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(target.c_str(), 0600));
  std::string linked = unique_name("link");
  ASSERT_EQ(0, symlink(target.c_str(), rd_path(linked).c_str()));
  EXPECT_EQ(nullptr, kivo_pipe_create(linked.c_str()));
  EXPECT_TRUE(exists(rd_path(linked)));  // not ours to remove
  unlink(rd_path(linked).c_str());
  EXPECT_FALSE(exists(wr_path(linked)));  // what the call made is gone again

  std::string plain = unique_name("plain");
  kivo_test::write_file(wr_path(plain), "x");
  EXPECT_EQ(nullptr, kivo_pipe_open(plain.c_str()));
  unlink(wr_path(plain).c_str());
  EXPECT_FALSE(exists(rd_path(plain)));
}

}  // namespace
