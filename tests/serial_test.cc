// Serial ports on pseudo terminals: line settings, read-ahead, writes against
// a full queue, hang-ups, the lock file across processes, modem lines and
// events through the ioctl seam.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug_level.h"
#include "kivo.h"
#include "kivo_event.h"
#include "kivo_serial.h"
#include "linux/kivo_serial_internal.h"
#include "linux/kivo_serial_line.h"
#include "test_support.h"

namespace {

using kivo_test::CaptureStdout;
using kivo_test::TempDir;

// The lock file of a device node, as the library names it.
std::string lock_path_of(const std::string &node) {
  std::string path = "/tmp/kivo_serial" + node;
  // Index 5 is the first character after "/tmp/", so the two slashes of the directory part survive
  // and the later ones become underscores.
  for (size_t i = 5; i < path.size(); ++i)
    if (path[i] == '/') path[i] = '_';
  return path;
}

// Fixture around one pseudo terminal pair. The library opens the slave side by its name, the test
// plays the remote device on master_, and slave_ is a second descriptor on the same line for
// looking at its queues or filling them. Opening the port is left to each test, because some need
// to prepare the path or the lock file first.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivo_init());
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
    // Both ends are non-blocking: drain_master must be able to give up at its deadline, and the
    // test that fills the output queue waits for EAGAIN instead of hanging in write.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    if (port_ != KIVO_INVALID_HANDLE) kivo_close_handle(port_);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    // The ioctl seam, the write budget and the trace switch take no port argument, so they outlive
    // the handle and would leak into the next test if they were not reset here.
    kivo_testing_serial_set_ioctl(nullptr);
    kivo_testing_serial_set_write_budget(0);
    kivo_serial_set_trace_traffic(false);
    // Closing a port leaves its lock file in place, so the fixture removes it by name.
    unlink(lock_path_of(name_).c_str());
    kivo_uninit();
  }

  // The ASSERT in here only leaves this helper, not the calling test. After a failed open the test
  // goes on with port_ still invalid.
  void open_port(uint32_t baud = 115200, int32_t bytesize = 8, int32_t stopbits = 1,
                 int32_t parity = KIVO_SERIAL_PARITY_NONE) {
    port_ = kivo_serial_open(name_.c_str(), baud, bytesize, stopbits, parity);
    ASSERT_NE(port_, KIVO_INVALID_HANDLE);
  }
  // Reads the settings through the port's own descriptor, so it shows what the driver holds after
  // an open or a setter. It uses EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  struct termios attrs() {
    struct termios t;
    EXPECT_EQ(tcgetattr(kivo_testing_serial_fd(port_), &t), 0);
    return t;
  }
  // Needs an open port: before that the line is in canonical mode, where bytes without a newline
  // are not reported as readable and the poll would time out. It returns once the queue holds at
  // least as many bytes as were sent, or after about one second (500 rounds of 2 ms).
  void send_to_port(const std::string &bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The line discipline hands bytes over asynchronously.
    struct pollfd p = {slave_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    for (int i = 0; i < 500; ++i) {
      // FIONREAD on slave_ counts bytes still in the driver and does not consume them, so the port
      // finds them all there on its next read.
      int pending = 0;
      ioctl(slave_, FIONREAD, &pending);
      if (pending >= static_cast<int>(bytes.size())) break;
      usleep(2000);
    }
  }
  // Reads up to size bytes and gives back just those the port reported, with the return code in
  // rc.
  std::string read_port(uint32_t size, int32_t *rc) {
    std::string buf(size, '\0');
    // A start value no test expects: if the read left the count untouched, the result would be
    // 12345 bytes long and the comparison would fail.
    uint32_t got = 12345;
    *rc = kivo_serial_read(port_, buf.data(), size, &got);
    buf.resize(got);
    return buf;
  }
  // Collects bytes on the remote side until want bytes are there or the time is up. On a timeout
  // it returns the shorter string instead of failing, so callers have to compare the result. An
  // empty queue and a read error are handled alike, with a 1 ms pause and another try.
  std::string drain_master(size_t want, int timeout_ms) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
      ssize_t n = read(master_, buf, sizeof(buf));
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else {
        usleep(1000);
      }
    }
    return out;
  }

  // -1 marks a closed end. A test that closes master_ itself must set it back to -1, or TearDown
  // would close that number a second time.
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  kivo_handle_t port_ = KIVO_INVALID_HANDLE;
};

TEST_F(SerialTest, OpenMakesARawLocalLine) {
  open_port(115200);
  struct termios t = attrs();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & (CRTSCTS | CSTOPB | PARENB), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_NE(t.c_iflag & IGNPAR, 0u);
  // VMIN 1 with VTIME 0 is the termios setting in which a blocking read waits for one byte and no
  // timer runs.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(kivo_serial_is_opened(name_.c_str()), port_);
}

// The rows share one termios and run in order, so each row also checks what the row before left
// behind. Reordering them changes the expected flags: "none" shows CMSPAR set only because it
// follows space, and clear in the last row because even was applied in between.
TEST(SerialLine, ParitySettingsFollowTheTable) {
  struct Case {
    int32_t parity;
    bool parenb, parodd, cmspar, inpck, ignpar;
  } const cases[] = {
      {KIVO_SERIAL_PARITY_ODD, true, true, false, false, false},
      {KIVO_SERIAL_PARITY_EVEN, true, false, false, false, false},
      {KIVO_SERIAL_PARITY_MARK, true, true, true, false, false},
      {KIVO_SERIAL_PARITY_SPACE, true, false, true, false, false},
      // none keeps the odd and stick flags of space from the row before
      {KIVO_SERIAL_PARITY_NONE, false, false, true, false, true},
      {KIVO_SERIAL_PARITY_EVEN, true, false, false, false, false},
      {9, false, false, false, false, true},  // unknown values mean none
  };
  struct termios t;
  memset(&t, 0, sizeof(t));
  // INPCK is set beforehand so that the first row proves it gets cleared, not merely left alone.
  t.c_iflag = INPCK;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.parity);
    kivo::internal::apply_parity(&t, c.parity);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parenb);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.cmspar);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.inpck);
    EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.ignpar);
  }
}

TEST(SerialLine, ByteSizeAndStopBitsFollowTheTable) {
  struct termios t;
  memset(&t, 0, sizeof(t));
  // The sizes outside 5 to 8 fall back to eight bits.
  const std::pair<int32_t, tcflag_t> sizes[] = {{5, CS5}, {6, CS6}, {7, CS7},
                                                {8, CS8}, {9, CS8}, {0, CS8}};
  for (const auto &s : sizes) {
    kivo::internal::apply_bytesize(&t, s.first);
    EXPECT_EQ(t.c_cflag & CSIZE, s.second) << s.first;
  }
  // The second 2 sets CSTOPB again, so that the row with 3 shows an unknown count clearing the
  // flag and not just finding it clear.
  const std::pair<int32_t, bool> stops[] = {{2, true}, {1, false}, {2, true}, {3, false}};
  for (const auto &s : stops) {
    kivo::internal::apply_stopbits(&t, s.first);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, s.second) << s.first;
  }
}

TEST_F(SerialTest, SettersWriteTheLineAndKeepItWhenRefused) {
  open_port();
  ASSERT_EQ(kivo_serial_set_stopbits(port_, 2), 0);
  EXPECT_NE(attrs().c_cflag & CSTOPB, 0u);
  ASSERT_EQ(kivo_serial_set_parity(port_, KIVO_SERIAL_PARITY_MARK), 0);
  // PARENB is left out of this check because the Linux pseudo terminal driver clears it whatever
  // is asked for.
  EXPECT_EQ(attrs().c_cflag & (PARODD | CMSPAR), static_cast<tcflag_t>(PARODD | CMSPAR));
  ASSERT_EQ(kivo_serial_set_stopbits(port_, 1), 0);
  EXPECT_EQ(attrs().c_cflag & CSTOPB, 0u);
  // A pseudo terminal refuses other byte sizes: the setter says so and the
  // line keeps its settings.
  CaptureStdout out;
  EXPECT_EQ(kivo_serial_set_bytesize(port_, 6), -2);
  EXPECT_NE(out.finish().find("fail to set attr"), std::string::npos);
  EXPECT_EQ(attrs().c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // Mark parity was set before the refused call, so this shows that the refusal did not reset
  // unrelated flags either.
  EXPECT_EQ(attrs().c_cflag & (PARODD | CMSPAR), static_cast<tcflag_t>(PARODD | CMSPAR));
  kivo_handle_t again = kivo_serial_open(name_.c_str(), 9600, 7, 2, KIVO_SERIAL_PARITY_EVEN);
  EXPECT_EQ(again, KIVO_INVALID_HANDLE);  // already open in this process
}

// termios has no B constant for 250000, so such a rate lives outside the normal speed codes. A
// setter that reads the settings, changes one flag and writes them back could drop it, which is
// why the rate is read again after the stop bit and parity calls.
TEST_F(SerialTest, CustomRateSurvivesTheOtherSetters) {
  open_port(250000, 8, 1, KIVO_SERIAL_PARITY_NONE);
  int fd = kivo_testing_serial_fd(port_);
  uint32_t speed = 0;
  bool explicit_rate = false;
  ASSERT_TRUE(kivo::internal::serial_get_speed(fd, &speed, &explicit_rate));
  EXPECT_EQ(speed, 250000u);
  EXPECT_TRUE(explicit_rate);

  ASSERT_EQ(kivo_serial_set_stopbits(port_, 2), 0);
  ASSERT_EQ(kivo_serial_set_parity(port_, KIVO_SERIAL_PARITY_ODD), 0);
  ASSERT_TRUE(kivo::internal::serial_get_speed(fd, &speed, &explicit_rate));
  EXPECT_EQ(speed, 250000u);
  EXPECT_TRUE(explicit_rate);
  EXPECT_NE(attrs().c_cflag & CSTOPB, 0u);

  ASSERT_EQ(kivo_serial_set_baudrate(port_, 9600), 0);
  ASSERT_EQ(kivo_serial_set_stopbits(port_, 2), 0);
  ASSERT_TRUE(kivo::internal::serial_get_speed(fd, &speed, &explicit_rate));
  // 9600 has a speed code, so choosing it must also end the explicit mode, and the stop bit call
  // in between must not bring it back.
  EXPECT_FALSE(explicit_rate);
  struct termios now = attrs();
  EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));

  ASSERT_EQ(kivo_serial_set_baudrate(port_, 1000000), 0);
  ASSERT_TRUE(kivo::internal::serial_get_speed(fd, &speed, &explicit_rate));
  EXPECT_EQ(speed, 1000000u);
  // Linux does have a B1000000 constant, yet the port sets this rate explicitly as well.
  EXPECT_TRUE(explicit_rate);
}

// After a custom rate a standard one sets both directions: the kernel's
// input speed follows, also for the next open of the device.
TEST_F(SerialTest, AStandardRateAfterACustomOneSetsTheInputSpeedToo) {
  open_port(250000, 8, 1, KIVO_SERIAL_PARITY_NONE);
  int fd = kivo_testing_serial_fd(port_);
  uint32_t ispeed = 0, ospeed = 0;
  bool explicit_in = false, explicit_out = false;
  ASSERT_TRUE(kivo::internal::serial_get_input_speed(fd, &ispeed, &explicit_in));
  EXPECT_EQ(ispeed, 250000u);

  ASSERT_EQ(kivo_serial_set_baudrate(port_, 9600), 0);
  ASSERT_TRUE(kivo::internal::serial_get_input_speed(fd, &ispeed, &explicit_in));
  ASSERT_TRUE(kivo::internal::serial_get_speed(fd, &ospeed, &explicit_out));
  EXPECT_EQ(ospeed, 9600u);
  EXPECT_EQ(ispeed, 9600u);
  EXPECT_FALSE(explicit_in);
  EXPECT_FALSE(explicit_out);

  // A custom rate left behind by an earlier user of the device: a new open at
  // a standard rate sets both directions again.
  ASSERT_EQ(kivo_serial_set_baudrate(port_, 250000), 0);
  kivo_serial_close(port_);
  port_ = KIVO_INVALID_HANDLE;
  open_port(19200, 8, 1, KIVO_SERIAL_PARITY_NONE);
  fd = kivo_testing_serial_fd(port_);
  ASSERT_TRUE(kivo::internal::serial_get_input_speed(fd, &ispeed, &explicit_in));
  ASSERT_TRUE(kivo::internal::serial_get_speed(fd, &ospeed, &explicit_out));
  EXPECT_EQ(ospeed, 19200u);
  EXPECT_EQ(ispeed, 19200u);
  EXPECT_FALSE(explicit_in);
}

// The first read asks for 10 of 25 bytes, but the port takes all 25 off the device and keeps 15.
// The return code is 1 for the read that went to the device and 0 for the one served from the kept
// bytes, so 0 does not mean that nothing was delivered.
TEST_F(SerialTest, ReadAheadHandsOutAtMostThirtyBytesInOrder) {
  open_port();
  int32_t rc;
  EXPECT_EQ(read_port(10, &rc), "");
  EXPECT_EQ(rc, 0);

  std::string first = "abcdefghijklmnopqrstuvwxy";  // 25 bytes
  send_to_port(first);
  EXPECT_EQ(read_port(10, &rc), first.substr(0, 10));
  EXPECT_EQ(rc, 1);
  close(master_);  // the rest must come from the read-ahead, not the device
  master_ = -1;
  EXPECT_EQ(read_port(100, &rc), first.substr(10));
  EXPECT_EQ(rc, 0);
}

// With 40 bytes waiting, a request for 100 gets 30 and the next one the other 10. A caller that
// wants everything has to repeat the read until it comes back empty.
TEST_F(SerialTest, OneReadReturnsAtMostThirtyBytes) {
  open_port();
  std::string data(40, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i);
  send_to_port(data);
  int32_t rc;
  EXPECT_EQ(read_port(100, &rc), data.substr(0, 30));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(read_port(100, &rc), data.substr(30));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(read_port(100, &rc), "");
  EXPECT_EQ(rc, 0);
}

// The first read asks for 4 of 16 bytes and moves the other 12 into the read-ahead. XYZ arrives
// later and is still in the driver when the purge runs, so the 12 older bytes are delivered and
// the newer three are lost.
TEST_F(SerialTest, PurgeActsOnTheDriverQueuesOnly) {
  open_port();
  send_to_port("0123456789abcdef");
  int32_t rc;
  EXPECT_EQ(read_port(4, &rc), "0123");
  send_to_port("XYZ");
  EXPECT_EQ(kivo_serial_purge(port_, true, false), 0);
  EXPECT_EQ(read_port(100, &rc), "456789abcdef");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_port(100, &rc), "");  // XYZ was discarded in the driver
  // Choosing neither queue is an error, not an empty success.
  EXPECT_EQ(kivo_serial_purge(port_, false, false), -1);
  EXPECT_EQ(kivo_serial_purge(port_, false, true), 0);
  EXPECT_EQ(kivo_serial_purge(port_, true, true), 0);
}

TEST_F(SerialTest, WriteDeliversEveryByteAndFlushDrains) {
  open_port();
  std::string data(1000, 'q');
  ASSERT_EQ(kivo_serial_write(port_, data.data(), data.size()), 0);
  // The flush runs before anything reads the master side, so it must not wait for the peer to take
  // the bytes.
  EXPECT_EQ(kivo_serial_flush(port_), 0);
  EXPECT_EQ(drain_master(data.size(), 5000), data);
  // A null buffer is accepted when the length is zero.
  EXPECT_EQ(kivo_serial_write(port_, nullptr, 0), 0);
}

TEST_F(SerialTest, WriteRefusedAtOnceFailsAtOnce) {
  open_port();
  // Fill the output queue through another descriptor of the same line, until
  // it stays full: the driver moves queued bytes on in the background.
  std::string chunk(4096, 'f');
  // Any write that makes progress starts the count again. Five refusals in a row with 20 ms
  // between them are taken as a full queue, since a single EAGAIN may be followed by room once the
  // driver has moved bytes on.
  for (int quiet = 0; quiet < 5;) {
    if (write(slave_, chunk.data(), chunk.size()) > 0 || write(slave_, "f", 1) == 1) {
      quiet = 0;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    ++quiet;
    usleep(20 * 1000);
  }
  auto start = std::chrono::steady_clock::now();
  // Not one byte gets in here, so the call gives up without waiting for room. The next two tests
  // cover the other case, where part of the data was accepted and the port keeps trying.
  EXPECT_EQ(kivo_serial_write(port_, "x", 1), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SerialTest, WriteFinishesAfterAPartialWriteWhenThePeerDrains) {
  open_port();
  // 256 KiB is more than the terminal queues take at once, so the writer is stuck midway until the
  // master side is drained.
  std::string data(256 * 1024, '\0');
  // The i / 251 term shifts the pattern so that it does not repeat every 256 bytes: offset 0 holds
  // 0, offset 256 holds 1 and offset 4096 holds 16. A lost, doubled or swapped block therefore
  // shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  int32_t result = 1;
  // The write needs its own thread because it cannot return before this one drains the master. The
  // result is read only after the join.
  std::thread writer([&] { result = kivo_serial_write(port_, data.data(), data.size()); });
  usleep(200 * 1000);  // let the queue fill up first
  std::string got = drain_master(data.size(), 20000);
  writer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(got.size(), data.size());
  // Compared as a bool so that a failure does not print both 256 KiB strings.
  EXPECT_TRUE(got == data);
}

TEST_F(SerialTest, WriteThatCannotFinishFailsAfterItsBudget) {
  open_port();
  // The budget is in milliseconds. The lower bound checked below is 250, which leaves some room
  // for timer rounding, and the upper one is wide enough for a busy machine.
  kivo_testing_serial_set_write_budget(300);
  std::string data(256 * 1024, 'z');
  CaptureStdout out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kivo_serial_write(port_, data.data(), data.size()), -1);
  auto took = std::chrono::steady_clock::now() - start;
  std::string log = out.finish();
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(log.find("write failed after "), std::string::npos) << log;
  EXPECT_NE(log.find(" of 262144 bytes"), std::string::npos) << log;
}

// Once the master side is closed, a read returns -1, while a quiet line gives 0. Waiting for a
// received character must also end with false, as no byte can arrive any more.
TEST_F(SerialTest, AHangUpIsAnErrorNotSilence) {
  open_port();
  close(master_);
  master_ = -1;
  int32_t rc;
  read_port(10, &rc);
  EXPECT_EQ(rc, -1);
  ASSERT_TRUE(kivo_serial_set_comm_mask(port_, KIVO_SERIAL_EV_RXCHAR));
  uint32_t events = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(kivo_serial_wait_comm_event(port_, &events));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SerialTest, ASecondOpenInTheProcessIsRefusedUnderAnyName) {
  open_port();
  TempDir dir;
  // A chain of a relative and an absolute link to the same device.
  ASSERT_EQ(symlink(name_.c_str(), dir.file("abs").c_str()), 0);
  ASSERT_EQ(symlink("abs", dir.file("rel").c_str()), 0);
  // Each alias leads to the same node, and the message names that node and not the alias, so the
  // port is looked up by its resolved path.
  for (const std::string &alias : {name_, dir.file("abs"), dir.file("rel")}) {
    CaptureStdout out;
    EXPECT_EQ(kivo_serial_open(alias.c_str(), 9600, 8, 1, 0), KIVO_INVALID_HANDLE) << alias;
    EXPECT_NE(out.finish().find("serial port " + name_ + " has been opened!"), std::string::npos);
    EXPECT_EQ(kivo_serial_is_opened(alias.c_str()), port_);
  }
  kivo_serial_close(port_);
  // Cleared so that TearDown does not close the same handle again.
  port_ = KIVO_INVALID_HANDLE;
  EXPECT_EQ(kivo_serial_is_opened(name_.c_str()), KIVO_INVALID_HANDLE);
  port_ = kivo_serial_open(dir.file("rel").c_str(), 9600, 8, 1, 0);
  EXPECT_NE(port_, KIVO_INVALID_HANDLE);
}

// The end of a helper that opens port `name` in a process of its own: 0
// when it opened, 3 when it was refused.
int open_close_and_stop(const char *name) {
  kivo_handle_t h = kivo_serial_open(name, 9600, 8, 1, 0);
  int code = h != KIVO_INVALID_HANDLE ? 0 : 3;
  kivo_serial_close(h);
  kivo_uninit();
  return code;
}

KIVO_TEST_HELPER(serial_open_port) {
  if (argc < 1 || !kivo_init()) return 2;
  return open_close_and_stop(argv[0]);
}

TEST_F(SerialTest, TheLockFileGuardsThePortAcrossProcesses) {
  open_port();
  kivo_test::ProcResult held = kivo_test::run_helper("serial_open_port", {name_});
  EXPECT_EQ(held.exit_code, 3);
  EXPECT_NE(held.output.find("serial port " + name_ + " has been opened!"), std::string::npos)
      << held.output;
  kivo_serial_close(port_);
  port_ = KIVO_INVALID_HANDLE;
  // The lock file still exists at this point. What frees the port is the lock given up by the
  // close, not the file going away.
  EXPECT_EQ(kivo_test::run_helper("serial_open_port", {name_}).exit_code, 0);
}

TEST_F(SerialTest, TheLockFileIsNeverReachedThroughALink) {
  TempDir dir;
  std::string victim = dir.file("victim");
  kivo_test::write_file(victim, "keep");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  std::string lock = lock_path_of(name_);
  // A file left from an earlier run would make the symlink call fail with EEXIST.
  unlink(lock.c_str());
  ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
  EXPECT_EQ(kivo_serial_open(name_.c_str(), 9600, 8, 1, 0), KIVO_INVALID_HANDLE);
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  // Mode and content are both checked: following the link could change the target by setting its
  // mode to 0666 or by writing to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kivo_test::read_file(victim), "keep");
  unlink(lock.c_str());

  // Made fresh, the lock file is a regular file of mode 0666 whatever the umask.
  mode_t old = umask(077);
  // Under umask 077 a plain create with 0666 would give 0600, and other users could not open the
  // lock. The library has to set the mode itself after creating the file.
  open_port();
  umask(old);
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  kivo_serial_close(port_);
  port_ = KIVO_INVALID_HANDLE;
  EXPECT_EQ(lstat(lock.c_str(), &st), 0);  // kept after close
  unlink(lock.c_str());
}

// A modem that remembers its lines, standing in for a real port.
int g_modem_status = 0;
// Goes up when a break starts and down when it ends, so 0 means the two calls were balanced.
int g_breaks = 0;
// Makes each request fail with EIO, like a device that cannot report its status.
bool g_modem_fails = false;
// Takes the place of ioctl for the requests the port sends through the seam. The descriptor is
// ignored, so the state is shared by all ports and stays from one test to the next.
int fake_modem(int, unsigned long request, void *arg) {
  if (g_modem_fails) {
    errno = EIO;
    return -1;
  }
  switch (request) {
    case TIOCMGET:
      *static_cast<int *>(arg) = g_modem_status;
      return 0;
    case TIOCMSET:
      // TIOCMSET replaces the whole status word, so changing one line means reading the word first
      // and writing it back with one bit altered.
      g_modem_status = *static_cast<int *>(arg);
      return 0;
    case TIOCSBRK:
      ++g_breaks;
      return 0;
    case TIOCCBRK:
      --g_breaks;
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

// Each line number must set and clear its own bit and no other, which is why the whole word is
// compared, first with that bit and then with 0. Break has no bit in the word and goes through its
// own pair of requests.
TEST_F(SerialTest, ModemLinesMapToTheirStatusBits) {
  open_port();
  g_modem_status = 0;
  g_breaks = 0;
  g_modem_fails = false;
  kivo_testing_serial_set_ioctl(fake_modem);
  const std::pair<int32_t, int> lines[] = {{1, TIOCM_DSR}, {2, TIOCM_DTR}, {3, TIOCM_RTS},
                                           {4, TIOCM_CTS}, {5, TIOCM_CAR}, {6, TIOCM_RNG}};
  for (const auto &l : lines) {
    SCOPED_TRACE(l.first);
    EXPECT_FALSE(kivo_serial_get_mcb(port_, l.first));
    kivo_serial_set_mcb(port_, l.first, true);
    EXPECT_EQ(g_modem_status, l.second);
    EXPECT_TRUE(kivo_serial_get_mcb(port_, l.first));
    kivo_serial_set_mcb(port_, l.first, false);
    EXPECT_EQ(g_modem_status, 0);
  }
  kivo_serial_set_mcb(port_, KIVO_SERIAL_MCB_BREAK, true);
  EXPECT_EQ(g_breaks, 1);
  kivo_serial_set_mcb(port_, KIVO_SERIAL_MCB_BREAK, false);
  EXPECT_EQ(g_breaks, 0);
  g_modem_status = ~0;
  EXPECT_FALSE(kivo_serial_get_mcb(port_, KIVO_SERIAL_MCB_BREAK));
  EXPECT_FALSE(kivo_serial_get_mcb(port_, 0));
  // Clearing is the telling direction here: had 8 been mapped to a line, a bit would be missing
  // from the word afterwards.
  kivo_serial_set_mcb(port_, 8, false);  // ignored
  EXPECT_EQ(g_modem_status, ~0);
  g_modem_fails = true;
  EXPECT_FALSE(kivo_serial_get_mcb(port_, KIVO_SERIAL_MCB_CTS));
}

// Lock files are shared by every user and never deleted: one left by another
// user is taken as it is (no truncation), read-only where it may not be
// written; other kinds of entry at the name are still refused.
KIVO_TEST_HELPER(serial_open_as_nobody) {
  if (argc < 1) return 2;
  if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 4;
  if (!kivo_init()) return 2;
  return open_close_and_stop(argv[0]);
}

TEST_F(SerialTest, AnotherUsersLockFileIsTakenAsItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  std::string lock = lock_path_of(name_);
  unlink(lock.c_str());
  kivo_test::write_file(lock, "stale");
  ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
  open_port();
  // Held: a second process is told the port is open.
  kivo_test::ProcResult held = kivo_test::run_helper("serial_open_port", {name_});
  EXPECT_EQ(held.exit_code, 3) << held.output;
  kivo_serial_close(port_);
  port_ = KIVO_INVALID_HANDLE;
  EXPECT_EQ(kivo_test::read_file(lock), "stale");

  // A user who may not write root's file still locks it, read-only; the
  // pseudo terminal is handed over for the purpose.
  ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  ASSERT_EQ(chown(name_.c_str(), 65534, 65534), 0);
  kivo_test::ProcResult nobody = kivo_test::run_helper("serial_open_as_nobody", {name_});
  EXPECT_EQ(nobody.exit_code, 0) << nobody.output;
  ASSERT_EQ(chown(lock.c_str(), 1, 1), 0);  // a third user's
  nobody = kivo_test::run_helper("serial_open_as_nobody", {name_});
  EXPECT_EQ(nobody.exit_code, 0) << nobody.output;
  unlink(lock.c_str());

  // Entries that are no regular file stay refused.
  ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
  EXPECT_EQ(kivo_serial_open(name_.c_str(), 9600, 8, 1, 0), KIVO_INVALID_HANDLE);
  unlink(lock.c_str());
  ASSERT_EQ(mkdir(lock.c_str(), 0777), 0);
  EXPECT_EQ(kivo_serial_open(name_.c_str(), 9600, 8, 1, 0), KIVO_INVALID_HANDLE);
  rmdir(lock.c_str());
}

// A mask of data bits never asks for the modem status: a device without
// modem lines waits for its data instead of failing at once.
TEST_F(SerialTest, ADataOnlyWaitIgnoresMissingModemLines) {
  open_port();
  g_modem_fails = true;
  kivo_testing_serial_set_ioctl(fake_modem);
  ASSERT_TRUE(kivo_serial_set_comm_mask(port_, KIVO_SERIAL_EV_RXCHAR | KIVO_SERIAL_EV_RXFLAG));
  std::thread sender([&] {
    usleep(200 * 1000);
    ASSERT_EQ(write(master_, "!", 1), 1);
  });
  uint32_t events = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kivo_serial_wait_comm_event(port_, &events));
  sender.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(events, KIVO_SERIAL_EV_RXCHAR | KIVO_SERIAL_EV_RXFLAG);

  // Data and modem bits with no modem lines: the data still ends the wait.
  uint8_t drop[8];
  uint32_t got = 0;
  kivo_serial_read(port_, drop, sizeof(drop), &got);
  ASSERT_TRUE(kivo_serial_set_comm_mask(port_, KIVO_SERIAL_EV_RXCHAR | KIVO_SERIAL_EV_CTS));
  std::thread sender2([&] {
    usleep(200 * 1000);
    ASSERT_EQ(write(master_, "?", 1), 1);
  });
  events = 0;
  EXPECT_TRUE(kivo_serial_wait_comm_event(port_, &events));
  sender2.join();
  EXPECT_EQ(events, KIVO_SERIAL_EV_RXCHAR);
  g_modem_fails = false;
}

TEST_F(SerialTest, CommEventsReportWhatTheMaskAsksFor) {
  open_port();
  // Starts as 1 so that the 0 below proves the call wrote the mask.
  uint32_t mask = 1;
  EXPECT_TRUE(kivo_serial_get_comm_mask(port_, &mask));
  EXPECT_EQ(mask, 0u);
  {
    kivo_test::DebugLevel debug;
    CaptureStdout out;
    EXPECT_FALSE(kivo_serial_get_comm_mask(port_, nullptr));
    EXPECT_FALSE(kivo_serial_wait_comm_event(port_, nullptr));
    std::string log = out.finish();
    EXPECT_NE(log.find("RVON(event_mask,false) failed"), std::string::npos) << log;
  }

  g_modem_fails = false;
  kivo_testing_serial_set_ioctl(fake_modem);
  // The nine low mask bits. The receive and transmit events are taken out for the first wait, so
  // only the modem status can answer it, and the bits with no source here must not show up in the
  // result.
  const uint32_t all = 0x1FF;
  ASSERT_TRUE(kivo_serial_set_comm_mask(
      port_, all & ~KIVO_SERIAL_EV_RXCHAR & ~KIVO_SERIAL_EV_RXFLAG & ~KIVO_SERIAL_EV_TXEMPTY));
  uint32_t events = 0;
  ASSERT_TRUE(kivo_serial_wait_comm_event(port_, &events));
  // Modem bits are reported as soon as the status is read; 0x040 never.
  EXPECT_EQ(events,
            KIVO_SERIAL_EV_CTS | KIVO_SERIAL_EV_DSR | KIVO_SERIAL_EV_RLSD | KIVO_SERIAL_EV_RING);

  ASSERT_TRUE(kivo_serial_set_comm_mask(port_, KIVO_SERIAL_EV_RXCHAR | KIVO_SERIAL_EV_RXFLAG));
  // The byte is sent 100 ms after the thread starts, so the wait has to block until it arrives.
  // The bound of 80 ms leaves slack for the time the thread needs to start.
  std::thread sender([&] {
    usleep(100 * 1000);
    ASSERT_EQ(write(master_, "!", 1), 1);
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(kivo_serial_wait_comm_event(port_, &events));
  sender.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  // One received byte raises both events when both are in the mask.
  EXPECT_EQ(events, KIVO_SERIAL_EV_RXCHAR | KIVO_SERIAL_EV_RXFLAG);

  ASSERT_TRUE(kivo_serial_set_comm_mask(port_, KIVO_SERIAL_EV_TXEMPTY | KIVO_SERIAL_EV_BREAK));
  ASSERT_TRUE(kivo_serial_wait_comm_event(port_, &events));
  // Nothing is queued for output, so the wait returns at once. Break was asked for too but is not
  // reported.
  EXPECT_EQ(events, KIVO_SERIAL_EV_TXEMPTY);

  g_modem_fails = true;  // no status: the wait ends without events
  ASSERT_TRUE(kivo_serial_set_comm_mask(port_, KIVO_SERIAL_EV_CTS));
  EXPECT_FALSE(kivo_serial_wait_comm_event(port_, &events));
}

TEST_F(SerialTest, TrafficTraceLogsTextAndHexDumps) {
  open_port();
  // The debug level alone does not log traffic, as the first block shows. The trace switch has to
  // be on as well.
  kivo_test::DebugLevel debug;
  {
    CaptureStdout out;
    ASSERT_EQ(kivo_serial_write(port_, "ping", 4), 0);
    EXPECT_EQ(out.finish().find("buf_len"), std::string::npos);  // tracing is off
  }
  kivo_serial_set_trace_traffic(true);
  CaptureStdout out;
  ASSERT_EQ(kivo_serial_write(port_, "hello", 5), 0);
  send_to_port("pong");
  int32_t rc;
  EXPECT_EQ(read_port(10, &rc), "pong");
  std::string log = out.finish();
  EXPECT_NE(log.find("[" + name_ + "] buf_len = [5], str = [hello]"), std::string::npos) << log;
  EXPECT_NE(log.find("[" + name_ + "] buf_len = [4], str = [pong]"), std::string::npos) << log;
  // The ASCII codes of "hello", as they appear in the hex dump.
  EXPECT_NE(log.find("68 65 6c 6c 6f"), std::string::npos) << log;
}

// The library must have handlers in place for both signals, since their default action would end
// the test process. raise returns only after the handler has run, so the write that follows
// already sees the new state.
TEST_F(SerialTest, UserSignalsSwitchTheTrafficTrace) {
  open_port();
  kivo_test::DebugLevel debug;
  raise(SIGUSR1);
  {
    CaptureStdout out;
    ASSERT_EQ(kivo_serial_write(port_, "on", 2), 0);
    EXPECT_NE(out.finish().find("buf_len = [2], str = [on]"), std::string::npos);
  }
  raise(SIGUSR2);
  CaptureStdout out;
  ASSERT_EQ(kivo_serial_write(port_, "off", 3), 0);
  EXPECT_EQ(out.finish().find("buf_len"), std::string::npos);
}

TEST_F(SerialTest, ReopenKeepsTheHandleAndReportsWhatWentWrong) {
  TempDir dir;
  std::string link = dir.file("port");
  ASSERT_EQ(symlink(name_.c_str(), link.c_str()), 0);
  // Opened through a link so that the test can change what the path leads to while the terminal
  // itself stays as it is.
  port_ = kivo_serial_open(link.c_str(), 9600, 8, 1, 0);
  ASSERT_NE(port_, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_serial_reopen(port_), 0);
  send_to_port("after");
  int32_t rc;
  EXPECT_EQ(read_port(10, &rc), "after");

  ASSERT_EQ(unlink(link.c_str()), 0);
  // -1 means the path could not be opened, -2 that something was opened which is not a terminal.
  EXPECT_EQ(kivo_serial_reopen(port_), -1);
  kivo_test::write_file(link, "not a terminal");
  EXPECT_EQ(kivo_serial_reopen(port_), -2);
  read_port(10, &rc);
  EXPECT_EQ(rc, -1);  // no device behind the handle now
  EXPECT_EQ(kivo_serial_write(port_, "x", 1), -1);
}

// The search matches part of an entry name and considers links only. The result is /dev/ plus the
// last part of the link target, so ../../ttyUSB3 gives /dev/ttyUSB3 even though the link leads
// nowhere in this directory.
TEST(SerialById, FindsTheDeviceBehindAnIdLink) {
  ASSERT_TRUE(kivo_init());
  TempDir dir;
  ASSERT_EQ(symlink("../../ttyUSB3", dir.file("usb-Maker_Cable_A1B2-if00-port0").c_str()), 0);
  kivo_test::write_file(dir.file("usb-Plain_File_A1B2"), "");
  kivo_testing_serial_set_by_id_dir(dir.path().c_str());
  char buf[64];
  EXPECT_EQ(kivo_serial_get_tty_name_by_id("Cable_A1B2", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/dev/ttyUSB3");
  EXPECT_EQ(kivo_serial_get_tty_name_by_id("nothing", buf, sizeof(buf)), -2);
  EXPECT_EQ(kivo_serial_get_tty_name_by_id("Plain_File", buf, sizeof(buf)), -2);
  char small[8] = "xxxxxxx";
  // /dev/ttyUSB3 needs 13 bytes with its terminator and only 8 are there. The buffer is emptied
  // rather than filled with a cut-off name that might belong to another device.
  EXPECT_EQ(kivo_serial_get_tty_name_by_id("Cable", small, sizeof(small)), -3);
  EXPECT_STREQ(small, "");
  const std::string missing = dir.file("missing");
  kivo_testing_serial_set_by_id_dir(missing.c_str());
  {
    kivo_test::DebugLevel debug;
    CaptureStdout out;
    EXPECT_EQ(kivo_serial_get_tty_name_by_id("Cable", buf, sizeof(buf)), -1);
    EXPECT_NE(out.finish().find("RVON(dir,-1) failed"), std::string::npos);
  }
  // The directory setting is global, so it goes back to its default for later users.
  kivo_testing_serial_set_by_id_dir(nullptr);
  kivo_uninit();
}

TEST_F(SerialTest, TheInterfaceTableCallsThePortFunctions) {
  const kivo_serial_port_if_t &t = KIVO_DEFAULT_SERIAL_PORT_IF_IMPL;
  EXPECT_EQ(t.is_opened, &kivo_serial_is_opened);
  EXPECT_EQ(t.reopen, &kivo_serial_reopen);
  EXPECT_EQ(t.set_baudrate, &kivo_serial_set_baudrate);
  EXPECT_EQ(t.set_bytesize, &kivo_serial_set_bytesize);
  EXPECT_EQ(t.set_stopbits, &kivo_serial_set_stopbits);
  EXPECT_EQ(t.set_parity, &kivo_serial_set_parity);
  EXPECT_EQ(t.read, &kivo_serial_read);
  EXPECT_EQ(t.write, &kivo_serial_write);
  EXPECT_EQ(t.flush, &kivo_serial_flush);
  EXPECT_EQ(t.purge, &kivo_serial_purge);
  EXPECT_EQ(t.get_mcb, &kivo_serial_get_mcb);
  EXPECT_EQ(t.set_mcb, &kivo_serial_set_mcb);
  // open and close are checked by calling them. The open succeeds although it asks for 7 data
  // bits, while set_bytesize on a pseudo terminal reports -2 for a size the driver refuses.
  kivo_handle_t h = t.open(name_.c_str(), 57600, 7, 2, KIVO_SERIAL_PARITY_EVEN);
  ASSERT_NE(h, KIVO_INVALID_HANDLE);
  EXPECT_EQ(t.is_opened(name_.c_str()), h);
  t.close(h);
  t.close(KIVO_INVALID_HANDLE);
  EXPECT_EQ(t.is_opened(name_.c_str()), KIVO_INVALID_HANDLE);
}

TEST_F(SerialTest, WrongHandlesAreRefused) {
  // A valid handle of another kind: the port functions must check the type of the object, not just
  // that the handle exists.
  kivo_handle_t event = kivo_event_create(false, false);
  uint32_t got = 7;
  char buf[4];
  EXPECT_EQ(kivo_serial_read(event, buf, sizeof(buf), &got), -1);
  // The count is set to 0 on failure too, so a caller that ignores the return code does not take
  // old buffer content for data.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(kivo_serial_write(nullptr, "x", 1), -1);
  EXPECT_EQ(kivo_serial_set_baudrate(event, 9600), -1);
  EXPECT_FALSE(kivo_serial_get_mcb(nullptr, 1));
  kivo_serial_close(event);  // not a port: left alone
  kivo_serial_close(nullptr);
  kivo_close_handle(event);
  EXPECT_EQ(kivo_serial_open(nullptr, 9600, 8, 1, 0), KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_serial_open("/nonexistent/tty", 9600, 8, 1, 0), KIVO_INVALID_HANDLE);
  TempDir dir;
  kivo_test::write_file(dir.file("plain"), "");
  EXPECT_EQ(kivo_serial_open(dir.file("plain").c_str(), 9600, 8, 1, 0), KIVO_INVALID_HANDLE);
  // These paths are not covered by the fixture, which removes only the lock file of its own
  // terminal.
  unlink(lock_path_of("/nonexistent/tty").c_str());
  unlink(lock_path_of(dir.file("plain")).c_str());
  // Failed opens leave no lock held: the port still opens.
  open_port();
}

}  // namespace
