// File transfer over RPC endpoints: random files checked by MD5 and byte
// comparison, progress, resume, refused names and texts, two transfers at
// once on one endpoint, unknown tokens and a file altered before its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_conn_internal.h"
#include "kivo_md5.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "kivo_socket.h"
#include "rpc_test_util.h"
#include "test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, GCC through its own macros below. Repeating an
// identical definition is allowed. The large transfer uses it to send about 3 MiB in place of 200
// MiB.
#define RPC_FILE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RPC_FILE_TEST_SANITIZED 1
#endif

namespace {

using namespace std::chrono_literals;
using kivo_test::CaptureStdout;
using kivo_test::TempDir;

std::string unique_name(const char *what) {
  return kivo_test::unique_rpc_name("rpc_file_test_", what);
}
using kivo_test::wait_until;

// The same size and seed give the same bytes. Eight bytes are filled per step and the last copy is
// cut to what is left: for n 77, nine copies of 8 and one of 5.
std::string random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, n - i < 8 ? n - i : 8);
  }
  return s;
}

// The buffer holds 32 digits and the terminator. A file that cannot be read gives a text that
// matches no digest, so a comparison with a real one fails.
std::string md5_of(const std::string &path) {
  char text[33] = {0};
  if (kivo_md5_file(path.c_str(), text, sizeof(text)) != 0) return "<unreadable>";
  return text;
}

// Descriptors open in this process now.
int open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) n++;
  closedir(d);
  return n;  // the same overhead (".", "..", the directory's own) every time
}

// The receiving application: names are confined to one directory (a plain
// name only: no absolute path, no "..", no subdirectory); the library opens
// the path without following a link.
struct Receiver {
  std::string dir;
  // Callbacks may run on an endpoint's loop thread while the test thread reads these, so they are
  // atomic.
  std::atomic<int> begins{0}, ends{0}, progress_calls{0};
  std::atomic<uint32_t> last_percent{0};

  // With no slash allowed, "../escape.bin", "sub/x.bin" and absolute paths fall out together; the
  // two dot names and the empty name need checks of their own.
  static bool confined(const char *name) {
    std::string n = name;
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
  }
  // Called for each begin request that passed the library's own checks. It counts before it looks
  // at the name, so begins includes names refused here. A negative result refuses the transfer.
  static int on_begin(const char *name, uint32_t, char **path, void *ctx) {
    auto *self = static_cast<Receiver *>(ctx);
    self->begins++;
    if (!confined(name)) return -13;
    // The caller gets a pointer into this string after the function has returned, so it cannot be
    // an ordinary local. It stays valid until the next begin on the same thread.
    thread_local std::string where;
    where = self->dir + "/" + name;
    *path = where.data();
    return 0;
  }
  static void on_progress(uint32_t percent, void *ctx) {
    auto *self = static_cast<Receiver *>(ctx);
    self->progress_calls++;
    self->last_percent = percent;
  }
  static void on_end(void *ctx) { static_cast<Receiver *>(ctx)->ends++; }
  // On success the setter returns the handle it was given, which is what the assertion checks; for
  // a null handle it returns null.
  void attach(kivo_handle_t rpc) {
    ASSERT_EQ(kivo_rpc_file_recv_callback_set(rpc, on_begin, on_progress, on_end, this), rpc);
  }
};

// A server whose incoming endpoints run their own loops and receive files
// into a temporary directory; a client connected to it.
class RpcFile : public ::testing::Test {
 protected:
  // Builds the pair in a fixed order: server with its callbacks, server loop, client, client loop.
  // It returns once the client is connected, so each test can begin a transfer at once.
  void SetUp() override {
    ASSERT_TRUE(kivo_init());
    receiver_.dir = recv_dir_.path();
    name_ = unique_name("svr");
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    // Captureless lambdas are needed here because the fields are plain function pointers; the
    // fixture comes in through ctx. The callback fills in the callbacks and context of the new
    // endpoint and returns 0 to accept it.
    cb.on_peer_connecting = [](kivo_handle_t, void *ctx, const char *, kivo_handle_t ep,
                               KIVO_RPC_CALLBACK *ncb, void **nctx) -> int {
      auto *self = static_cast<RpcFile *>(ctx);
      ncb->on_connect = [](kivo_handle_t e, void *) { kivo_rpc_loop_start(e); };
      // Kept until TearDown destroys them.
      ncb->on_disconnect = [](kivo_handle_t, void *) {};
      *nctx = self;
      // This runs on the server's side while a test may be looking at incoming_, so both take mu_.
      std::lock_guard<std::mutex> lock(self->mu_);
      self->incoming_.push_back(ep);
      return 0;
    };
    ASSERT_EQ(kivo_rpc_server_create(nullptr, name_.c_str(), nullptr, 100, 16, &cb, this, &server_),
              0);
    // The receiver is set on the server, yet files arrive at its incoming endpoints. It is
    // therefore set before the loop starts and the first of them can appear.
    receiver_.attach(server_);
    ASSERT_EQ(kivo_rpc_loop_start(server_), 0);
    ASSERT_EQ(kivo_rpc_client_create(nullptr, nullptr, nullptr, name_.c_str(), nullptr, 2000,
                                     nullptr, nullptr, &client_),
              0);
    ASSERT_EQ(kivo_rpc_loop_start(client_), 0);
    ASSERT_TRUE(wait_until([&] { return kivo_rpc_is_connected(client_); }));
  }
  // The server goes first, so no endpoint is added while incoming_ is walked without the lock. The
  // library is shut down only after the handles are gone.
  void TearDown() override {
    if (server_ != KIVO_INVALID_HANDLE) kivo_rpc_destroy(server_);
    for (kivo_handle_t h : incoming_) kivo_rpc_destroy(h);
    if (client_ != KIVO_INVALID_HANDLE) kivo_rpc_destroy(client_);
    kivo_uninit();
  }

  std::string make_source(const std::string &name, size_t size, uint32_t seed) {
    std::string path = send_dir_.file(name);
    kivo_test::write_file(path, random_bytes(size, seed));
    return path;
  }

  // Sends and waits for the outcome; the percentages seen go to `percents`.
  struct Outcome {
    bool done = false;
    std::string error;
    bool failed = false;
    std::vector<uint32_t> percents;
    // Guards the fields of the outcome, which the progress callback writes while the test thread
    // waits.
    std::mutex mu;
    std::condition_variable cv;
    // Counts reports of 100 percent without an error. A file of one block gives one for the block
    // and one for the outcome, so 2 means the transfer has finished.
    int hundreds = 0;
  };
  // Records each report and decides when the transfer is over. The context must be an Outcome that
  // lives until the transfer is ended.
  static void on_progress(kivo_rpc_file_send_t *, uint32_t percent, const char *error, void *u) {
    auto *o = static_cast<Outcome *>(u);
    std::lock_guard<std::mutex> lock(o->mu);
    o->percents.push_back(percent);
    if (percent >= 100 && error == nullptr) o->hundreds++;
    if (error != nullptr) {
      o->failed = true;
      o->error = error;
    }
    // The last call: an error, or the second report of the whole file.
    if (error != nullptr || o->hundreds >= 2) {
      o->done = true;
      // Notified under the lock: the waiter cannot return and let the Outcome go out of scope
      // before this call is done with it.
      o->cv.notify_all();
    }
  }
  // Returns false when the limit passes first. The predicate also covers a transfer that finished
  // before the wait began.
  static bool wait(Outcome &o, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(o.mu);
    return o.cv.wait_for(lock, limit, [&] { return o.done; });
  }
  // True means that an outcome arrived, not that it was good: a refused transfer also returns
  // true, and the caller has to look at o.failed.
  bool send(kivo_handle_t via, const std::string &src, const char *dst, uint32_t start,
            Outcome &o) {
    kivo_rpc_file_send_t *fs =
        kivo_rpc_file_send_begin(via, src.c_str(), dst, start, 10000, on_progress, &o);
    if (fs == nullptr) return false;
    EXPECT_STREQ(kivo_rpc_file_send_dst_file_name_get(fs), dst);
    bool finished = wait(o);
    // Ended even when the wait ran out, because the callback holds a pointer to o, which belongs
    // to the caller and may soon go out of scope.
    kivo_rpc_file_send_end(fs);
    return finished;
  }

  // The incoming endpoint exists and has carried a whole transfer: every
  // descriptor of the endpoints is open before a test counts them.
  void warm_up() {
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return incoming_.size() == 1;
    }));
    Outcome o;
    ASSERT_TRUE(send(client_, make_source("warm.bin", 10, 13), "warm.bin", 0, o));
    ASSERT_FALSE(o.failed) << o.error;
  }

  TempDir recv_dir_, send_dir_;
  Receiver receiver_;
  std::string name_;
  kivo_handle_t server_ = KIVO_INVALID_HANDLE, client_ = KIVO_INVALID_HANDLE;
  std::mutex mu_;
  std::vector<kivo_handle_t> incoming_;
};

TEST_F(RpcFile, ARandomFileArrivesWholeAndItsMd5Matches) {
#if defined(RPC_FILE_TEST_SANITIZED)
  // Three blocks of 1 MiB and a short last one of 77 bytes.
  const size_t size = 3 * 1024 * 1024 + 77;
#else
  const size_t size = 200u * 1024 * 1024;
#endif
  std::string src = make_source("big.bin", size, 1);
  Outcome o;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(client_, src, "big.bin", 0, o));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(o.failed) << o.error;
  std::string dst = recv_dir_.file("big.bin");
  EXPECT_EQ(md5_of(dst), md5_of(src));
  // Compared inside EXPECT_TRUE so that a difference does not print both files, which may be 200
  // MiB each.
  EXPECT_TRUE(kivo_test::read_file(dst) == kivo_test::read_file(src)) << "the bytes differ";
  EXPECT_EQ(receiver_.ends.load(), 1);
  EXPECT_EQ(receiver_.last_percent.load(), 100u);
  printf("%zu bytes in %.2f s: %.1f MB/s\n", size, s, size / s / 1e6);
}

TEST_F(RpcFile, BlocksAndProgressOfSmallFiles) {
  struct Case {
    size_t size;
    // Percentages are rounded down: of 1500000 bytes the first block carries 1048576, which is
    // 69.9 percent and is reported as 69. A file of exactly 1048576 bytes takes one block, with no
    // empty block after it.
    std::vector<uint32_t> percents;
  };
  // This receiver asks for blocks of 1 MiB: a percentage after each, then
  // the outcome once more.
  for (const Case &c : {Case{1000, {100, 100}}, Case{1, {100, 100}}, Case{1500000, {69, 100, 100}},
                        Case{1048576, {100, 100}}}) {
    std::string name = "small" + std::to_string(c.size);
    std::string src = make_source(name, c.size, 2);
    Outcome o;
    ASSERT_TRUE(send(client_, src, name.c_str(), 0, o)) << c.size;
    EXPECT_FALSE(o.failed) << o.error;
    EXPECT_EQ(o.percents, c.percents) << c.size;
    EXPECT_EQ(kivo_test::read_file(recv_dir_.file(name)), kivo_test::read_file(src));
  }
}

// A receiver of another make on a raw socket: it keeps the sender's block
// size (it returns no element 1) and records what the sender sent.
// `session_count`: the write size it returns counts only what this
// transfer wrote, not the resumed part before it.
struct RawReceiver {
  int listen_fd = -1, fd = -1;
  std::string port;
  std::vector<uint32_t> block_sizes, seqs;
  std::map<uint16_t, std::string> begin_elements;
  std::thread thread;
  bool session_count;
  // `watch_flight`: before answering a block, waits a little for the next
  // request and counts the blocks whose successor came before their reply.
  bool watch_flight;
  int early_blocks = 0;

  explicit RawReceiver(bool session = false, bool watch = false)
      : session_count(session), watch_flight(watch) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(listen_fd, 1);
    socklen_t len = sizeof(a);
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
    thread = std::thread([this] { serve(); });
  }
  // Ends the serving thread; what it recorded may be read afterwards.
  void finish() {
    if (!thread.joinable()) return;
    shutdown(listen_fd, SHUT_RDWR);
    thread.join();
  }
  ~RawReceiver() {
    finish();
    if (fd >= 0) close(fd);
    close(listen_fd);
  }
  static uint32_t be(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  static void put(std::string &s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  }
  bool read_all(void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Top-level elements of the scalar and string types the transfer uses.
  static std::map<uint16_t, std::string> elements(const std::string &d) {
    std::map<uint16_t, std::string> out;
    size_t at = 0;
    while (at + 3 <= d.size()) {
      uint8_t type = static_cast<uint8_t>(d[at]);
      uint16_t id = static_cast<uint16_t>((uint8_t(d[at + 1]) << 8) | uint8_t(d[at + 2]));
      size_t n = type == 32 ? 4 : type == 33 ? 8 : 0;
      if (type == 60) {
        uint32_t l = be(reinterpret_cast<const uint8_t *>(d.data()) + at + 3);
        out[id] = d.substr(at + 7, l);
        at += 7 + l + 1;
      } else {
        out[id] = d.substr(at + 3, n);
        at += 3 + n;
      }
    }
    return out;
  }
  void serve() {
    fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uint32_t written = 0;
    for (;;) {
      uint8_t head[24];
      if (!read_all(head, sizeof(head))) return;
      uint32_t seq = be(head + 8), id = be(head + 12), len = be(head + 16);
      std::string data(len, '\0');
      if (!read_all(data.data(), len)) return;
      auto el = elements(data);
      seqs.push_back(seq);
      std::string rsp;
      if (id == KIVO_RPC_MSG_FILE_BEGIN) {
        begin_elements = el;
        rsp = std::string("\x21\x00\x05", 3);
        put(rsp, 77, 8);  // the token
        written =
            el.count(7) && !session_count ? be(reinterpret_cast<const uint8_t *>(el[7].data())) : 0;
      } else {
        if (id == KIVO_RPC_MSG_FILE_BLOCK) {
          block_sizes.push_back(static_cast<uint32_t>(el[2].size()));
          written += static_cast<uint32_t>(el[2].size());
        }
        rsp = std::string("\x20\x00\x08", 3);
        put(rsp, written, 4);
        if (watch_flight && id == KIVO_RPC_MSG_FILE_BLOCK) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 200) == 1) early_blocks++;
        }
      }
      std::string f = "KrPC";
      put(f, 16 + rsp.size(), 4);
      put(f, seq, 4);
      put(f, 0x80000000u | id, 4);
      put(f, rsp.size(), 4);
      put(f, 0, 4);
      f += rsp;
      if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return;
    }
  }
};

TEST_F(RpcFile, TheSenderKeepsItsBlockSizeAndSendsTheStartWhenResuming) {
  struct Case {
    size_t size;
    uint32_t start;
    std::vector<uint32_t> blocks, percents;
    bool session_count = false;
  };
  // Percentages are of the file the receiver holds, however it counts its
  // write size; a transfer that succeeded ends on 100.
  for (const Case &c :
       {Case{1000, 0, {512, 488}, {51, 100, 100}}, Case{512, 0, {512}, {100, 100}},
        Case{1000, 600, {400}, {100, 100}}, Case{1000, 600, {400}, {100, 100}, true},
        Case{1000, 200, {512, 288}, {71, 100, 100}, true}}) {
    RawReceiver peer(c.session_count);
    kivo_handle_t cli = KIVO_INVALID_HANDLE;
    ASSERT_EQ(kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", peer.port.c_str(),
                                     2000, nullptr, nullptr, &cli),
              0);
    ASSERT_EQ(kivo_rpc_loop_start(cli), 0);
    ASSERT_TRUE(wait_until([&] { return kivo_rpc_is_connected(cli); }));
    std::string src = make_source("raw.bin", c.size, 10);
    Outcome o;
    ASSERT_TRUE(send(cli, src, "raw.bin", c.start, o));
    kivo_rpc_destroy(cli);  // the peer's read ends
    peer.finish();
    EXPECT_FALSE(o.failed) << o.error;
    EXPECT_EQ(peer.block_sizes, c.blocks) << c.size << " from " << c.start;
    EXPECT_EQ(o.percents, c.percents) << c.size << " from " << c.start;
    EXPECT_EQ(peer.begin_elements[3], "raw.bin");
    EXPECT_EQ(peer.begin_elements[6], md5_of(src));
    EXPECT_EQ(peer.begin_elements.count(7), c.start > 0 ? 1u : 0u);
    // Sequence numbers count up from the endpoint's counter.
    for (size_t i = 1; i < peer.seqs.size(); ++i) EXPECT_EQ(peer.seqs[i], peer.seqs[i - 1] + 1);
  }
}

// Blocks travel while earlier ones are answered: the next block is on its
// way before the reply to the one before it is written.
TEST_F(RpcFile, SeveralBlocksAreInFlightAndAllRepliesAreChecked) {
  RawReceiver peer(false, true);
  kivo_handle_t cli = KIVO_INVALID_HANDLE;
  ASSERT_EQ(kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", peer.port.c_str(), 2000,
                                   nullptr, nullptr, &cli),
            0);
  ASSERT_EQ(kivo_rpc_loop_start(cli), 0);
  ASSERT_TRUE(wait_until([&] { return kivo_rpc_is_connected(cli); }));
  std::string src = make_source("flight.bin", 8 * 512 + 100, 14);
  Outcome o;
  ASSERT_TRUE(send(cli, src, "flight.bin", 0, o));
  kivo_rpc_destroy(cli);
  peer.finish();
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ(peer.block_sizes, (std::vector<uint32_t>{512, 512, 512, 512, 512, 512, 512, 512, 100}));
  EXPECT_GE(peer.early_blocks, 1);
  // One report per block, in order, then the final one.
  ASSERT_EQ(o.percents.size(), 10u);
  for (size_t i = 1; i < 9; ++i) EXPECT_LT(o.percents[i - 1], o.percents[i]);
  EXPECT_EQ(o.percents[8], 100u);
  EXPECT_EQ(o.percents[9], 100u);
}

// The tool resuming a transfer to a receiver that counts only what this
// transfer wrote: it ends on the final report and exits 0.
TEST_F(RpcFile, TheToolEndsOnTheFinalReportOfAResumedTransfer) {
#if !defined(KIVO_TOOL_PATH)
  GTEST_SKIP() << "built without the kivo tool";
#else
  RawReceiver peer(true);
  std::string src = make_source("tool.bin", 1000, 11);
  auto r = kivo_test::run_program({KIVO_TOOL_PATH, "rpc", "send-file", "--start", "600",
                                   "127.0.0.1", peer.port, src, "tool.bin"},
                                  {}, 30000);
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  peer.finish();
  EXPECT_EQ(peer.block_sizes, std::vector<uint32_t>{400});
#endif
}

TEST_F(RpcFile, ATransferFromTheServerSideReachesTheClient) {
  Receiver at_client;
  // The directories change roles: the source is in recv_dir_ and the client writes into send_dir_.
  at_client.dir = send_dir_.path();
  at_client.attach(client_);
  // A connected client does not prove that the server's callback has stored its endpoint yet, so
  // the test waits before it uses incoming_[0].
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mu_);
    return incoming_.size() == 1;
  }));
  std::string src = recv_dir_.file("back.src");
  kivo_test::write_file(src, random_bytes(70000, 3));
  Outcome o;
  ASSERT_TRUE(send(incoming_[0], src, "back.bin", 0, o));
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ(kivo_test::read_file(send_dir_.file("back.bin")), kivo_test::read_file(src));
}

TEST_F(RpcFile, AResumedTransferKeepsWhatTheReceiverHas) {
  std::string content = random_bytes(300000, 4);
  std::string src = send_dir_.file("resume.bin");
  kivo_test::write_file(src, content);
  // The receiver holds the first 100000 bytes from an earlier attempt.
  kivo_test::write_file(recv_dir_.file("resume.bin"), content.substr(0, 100000));
  Outcome o;
  ASSERT_TRUE(send(client_, src, "resume.bin", 100000, o));
  EXPECT_FALSE(o.failed) << o.error;
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("resume.bin")), content);
  ASSERT_FALSE(o.percents.empty());
  // 100000 of 300000 bytes is 33.3 percent, so a first report below 33 would mean that the skipped
  // part was not counted.
  EXPECT_GE(o.percents.front(), 33u);  // counted from the resumed part on

  // A receiver holding less than the asked start makes the sender start at
  // its end: no hole of zeros in the file.
  kivo_test::write_file(recv_dir_.file("short.bin"), content.substr(0, 1000));
  std::string src2 = send_dir_.file("short.bin");
  kivo_test::write_file(src2, content);
  Outcome o2;
  ASSERT_TRUE(send(client_, src2, "short.bin", 200000, o2));
  EXPECT_FALSE(o2.failed) << o2.error;
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("short.bin")), content);
}

TEST_F(RpcFile, TwoTransfersAtOnceOnOneEndpoint) {
  std::string a = make_source("a.bin", 600000, 5), b = make_source("b.bin", 500000, 6);
  Outcome oa, ob;
  kivo_rpc_file_send_t *fa =
      kivo_rpc_file_send_begin(client_, a.c_str(), "a.bin", 0, 10000, on_progress, &oa);
  kivo_rpc_file_send_t *fb =
      kivo_rpc_file_send_begin(client_, b.c_str(), "b.bin", 0, 10000, on_progress, &ob);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  // Both transfers are begun before either is waited for, so they share the endpoint. A failed
  // expectation lets the test go on, so both are still ended before their Outcomes go out of
  // scope.
  EXPECT_TRUE(wait(oa));
  EXPECT_TRUE(wait(ob));
  kivo_rpc_file_send_end(fa);
  kivo_rpc_file_send_end(fb);
  EXPECT_FALSE(oa.failed) << oa.error;
  EXPECT_FALSE(ob.failed) << ob.error;
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("a.bin")), kivo_test::read_file(a));
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("b.bin")), kivo_test::read_file(b));
  EXPECT_EQ(receiver_.ends.load(), 2);
}

TEST_F(RpcFile, RefusedNamesLeaveNothingOutsideTheDirectory) {
  std::string src = make_source("x.bin", 2000, 7);
  // The sender refuses what it cannot name; the receiver's callback refuses
  // names that leave its directory.
  EXPECT_EQ(kivo_rpc_file_send_begin(client_, src.c_str(), "", 0, 1000, nullptr, nullptr), nullptr);
  EXPECT_EQ(kivo_rpc_file_send_begin(client_, src.c_str(), nullptr, 0, 1000, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(kivo_rpc_file_send_begin(client_, nullptr, "x", 0, 1000, nullptr, nullptr), nullptr);
  TempDir outside;
  for (std::string bad : {std::string("../escape.bin"), outside.file("abs.bin"), std::string(".."),
                          std::string("sub/x.bin")}) {
    Outcome o;
    // The transfer starts and then fails: the name travels in the begin request, and the
    // receiver's refusal comes back as the outcome.
    ASSERT_TRUE(send(client_, src, bad.c_str(), 0, o)) << bad;
    EXPECT_TRUE(o.failed) << bad;
    EXPECT_EQ(o.error, "failed to send KIVO_RPC_MSG_FILE_BEGIN") << bad;
  }
  struct stat st;
  // These are the places the absolute name and the "../" name would have reached if used as given.
  EXPECT_NE(stat(outside.file("abs.bin").c_str(), &st), 0);
  EXPECT_NE(stat((recv_dir_.path() + "/../escape.bin").c_str(), &st), 0);

  // A link planted under the name is not followed.
  std::string target = outside.file("target");
  kivo_test::write_file(target, "keep");
  // "link.bin" passes confined(), so in this case the refusal has to come from opening the path,
  // not from the callback.
  ASSERT_EQ(symlink(target.c_str(), recv_dir_.file("link.bin").c_str()), 0);
  Outcome o;
  {
    CaptureStdout out;
    ASSERT_TRUE(send(client_, src, "link.bin", 0, o));
    out.finish();
  }
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(kivo_test::read_file(target), "keep");
}

TEST_F(RpcFile, TheSenderRefusesWhatTheFormatCannotCarry) {
  std::string src = make_source("five.bin", 5, 8);
  {
    CaptureStdout out;
    // A start equal to the size leaves nothing to send, so it is refused like a start beyond the
    // end.
    EXPECT_EQ(kivo_rpc_file_send_begin(client_, src.c_str(), "five", 5, 1000, nullptr, nullptr),
              nullptr);
    EXPECT_NE(out.finish().find("file_size [5] <= start_pos [5]!"), std::string::npos);
  }
  EXPECT_EQ(kivo_rpc_file_send_begin(client_, send_dir_.file("missing").c_str(), "m", 0, 1000,
                                     nullptr, nullptr),
            nullptr);
  // 4 GiB and more do not fit the 32-bit sizes: refused before any byte is
  // read (a sparse file costs nothing).
  std::string huge = send_dir_.file("huge");
  int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 1 << 32 is one more than the largest 32-bit size, 4294967295. The check is skipped where the
  // file system cannot make such a file.
  if (ftruncate(fd, off_t{1} << 32) == 0) {
    CaptureStdout out;
    EXPECT_EQ(kivo_rpc_file_send_begin(client_, huge.c_str(), "h", 0, 1000, nullptr, nullptr),
              nullptr);
    EXPECT_NE(out.finish().find("too large"), std::string::npos);
  }
  close(fd);
  // Not an endpoint.
  EXPECT_EQ(kivo_rpc_file_send_begin(nullptr, src.c_str(), "five", 0, 1000, nullptr, nullptr),
            nullptr);
  // A null transfer is ignored by the end call, and the two calls after it answer null with null.
  kivo_rpc_file_send_end(nullptr);
  EXPECT_EQ(kivo_rpc_file_send_dst_file_name_get(nullptr), nullptr);
  EXPECT_EQ(kivo_rpc_file_recv_callback_set(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// Requests made by hand, as a peer of another make could send them.
class RpcFileByHand : public RpcFile {
 protected:
  // Each request takes the next number, so no two requests of a test share one.
  uint32_t seq_ = 5000;
  // Builds a begin request from texts that may be malformed. Lengths are passed explicitly so that
  // a name or digest with a zero byte inside goes out whole. The caller owns the message until it
  // hands it to request().
  kivo_rpc_msg_t *begin_msg(const std::string &name, const std::string &md5, uint32_t size) {
    kivo_rpc_msg_t *m = kivo_rpc_msg_create();
    uint32_t block = 512;
    kivo_rpc_msg_write_element_value(m, MSG_ELM_FILE_NAME, MSG_ELM_TYPE_STRING, name.data(),
                                     static_cast<uint32_t>(name.size()));
    kivo_rpc_msg_write_element_value(m, MSG_ELM_MD5_SUM, MSG_ELM_TYPE_STRING, md5.data(),
                                     static_cast<uint32_t>(md5.size()));
    kivo_rpc_msg_write_element_value(m, MSG_ELM_FILE_SIZE, MSG_ELM_TYPE_UINT32, &size, 0);
    kivo_rpc_msg_write_element_value(m, MSG_ELM_BLOCK_SIZE, MSG_ELM_TYPE_UINT32, &block, 0);
    return m;
  }
  // Takes over m and releases it whether or not the send worked, so the caller must not use it
  // again. The reply, if there is one, is the caller's to release. A negative result means failure
  // or refusal.
  int32_t request(uint32_t id, kivo_rpc_msg_t *m, kivo_rpc_msg_t **rsp) {
    int32_t rc = kivo_rpc_msg_send(client_, seq_++, id, m, rsp, 5000);
    kivo_rpc_msg_release(m);
    return rc;
  }
  int32_t begin(const std::string &name, const std::string &md5, uint32_t size, uint64_t *token) {
    kivo_rpc_msg_t *rsp = nullptr;
    int32_t rc = request(KIVO_RPC_MSG_FILE_BEGIN, begin_msg(name, md5, size), &rsp);
    // A refused begin brings no token to read, and callers that expect a refusal pass null.
    if (rc == 0 && token != nullptr)
      EXPECT_EQ(kivo_rpc_msg_read_element(rsp, MSG_ELM_FILE_TOKEN, MSG_ELM_TYPE_UINT64, token, 8,
                                          nullptr),
                0);
    kivo_rpc_msg_release(rsp);
    return rc;
  }
  kivo_rpc_msg_t *token_msg(uint64_t token) {
    kivo_rpc_msg_t *m = kivo_rpc_msg_create();
    kivo_rpc_msg_write_element_value(m, MSG_ELM_FILE_TOKEN, MSG_ELM_TYPE_UINT64, &token, 0);
    return m;
  }
  // Sends the whole of data as one block. The reply's content is dropped; only the result code
  // tells whether the block was taken.
  int32_t block(uint64_t token, const std::string &data) {
    kivo_rpc_msg_t *m = token_msg(token);
    kivo_rpc_msg_write_element_value(m, MSG_ELM_BLOCK_DATA, MSG_ELM_TYPE_STRING, data.data(),
                                     static_cast<uint32_t>(data.size()));
    kivo_rpc_msg_t *rsp = nullptr;
    int32_t rc = request(KIVO_RPC_MSG_FILE_BLOCK, m, &rsp);
    kivo_rpc_msg_release(rsp);
    return rc;
  }
  int32_t end(uint64_t token) {
    kivo_rpc_msg_t *rsp = nullptr;
    int32_t rc = request(KIVO_RPC_MSG_FILE_END, token_msg(token), &rsp);
    kivo_rpc_msg_release(rsp);
    return rc;
  }
};

TEST_F(RpcFileByHand, NamesAndDigestTextsAreChecked) {
  const std::string md5(32, 'a');
  struct Case {
    // Each case spoils one thing: a zero byte inside the name, an empty name, then a digest that
    // is too short, in upper case, with a letter beyond f, or of the right length but ending in a
    // zero byte.
    std::string name, md5;
  };
  CaptureStdout out;
  for (const Case &c : {Case{std::string("a\0b", 3), md5}, Case{"", md5}, Case{"ok.bin", "abc"},
                        Case{"ok.bin", std::string(32, 'A')}, Case{"ok.bin", std::string(32, 'g')},
                        Case{"ok.bin", md5.substr(0, 31) + std::string(1, '\0')}}) {
    EXPECT_LT(begin(c.name, c.md5, 10, nullptr), 0) << c.md5;
  }
  EXPECT_EQ(receiver_.begins.load(), 0);  // refused before the application is asked
  std::string log = out.finish();
  EXPECT_NE(log.find("file name refused"), std::string::npos) << log;
  EXPECT_NE(log.find("MD5 text refused"), std::string::npos) << log;
}

TEST_F(RpcFileByHand, TokensAreCountersAndUnknownOnesAreRefused) {
  const std::string data = "hello";
  char md5[33];
  kivo_md5_str(data.data(), 5, md5, sizeof(md5));
  uint64_t t1 = 0, t2 = 0;
  ASSERT_EQ(begin("one.bin", md5, 5, &t1), 0);
  ASSERT_EQ(begin("two.bin", md5, 5, &t2), 0);
  EXPECT_EQ(t2, t1 + 1);
  {
    CaptureStdout out;
    // A second transfer to a path being received is refused.
    EXPECT_LT(begin("one.bin", md5, 5, nullptr), 0);
    // Tokens go up by one, so t2 + 100 has not been given out yet.
    EXPECT_LT(block(t2 + 100, data), 0);
    EXPECT_LT(end(t2 + 100), 0);
    std::string log = out.finish();
    EXPECT_NE(log.find("already in receiving!"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid token"), std::string::npos) << log;
  }
  // The unknown tokens changed nothing.
  EXPECT_EQ(block(t1, data), 0);
  EXPECT_EQ(end(t1), 0);
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("one.bin")), data);
  // The file altered on the receiving side before the end: the MD5 differs,
  // the end fails and the record is gone.
  EXPECT_EQ(block(t2, data), 0);
  // The new text has the same five bytes of length, so only the digest can show the change.
  kivo_test::write_file(recv_dir_.file("two.bin"), "HELLO");
  EXPECT_LT(end(t2), 0);
  EXPECT_LT(end(t2), 0);
  // Only the transfer of one.bin reached the application's end callback; the failed end of two.bin
  // did not.
  EXPECT_EQ(receiver_.ends.load(), 1);
}

TEST_F(RpcFileByHand, AnIdleTransferGivesItsPathToANewOne) {
  char md5[33];
  kivo_md5_str("abc", 3, md5, sizeof(md5));
  uint64_t t1 = 0, t2 = 0;
  ASSERT_EQ(begin("again.bin", md5, 3, &t1), 0);
  // After a sleep of 60 ms the first transfer has been idle for longer than the 20 ms limit, so a
  // second begin may take over its path instead of being refused.
  kivo::internal::rpc_file_testing_set_stale_ms(20);
  std::this_thread::sleep_for(60ms);
  {
    CaptureStdout out;
    EXPECT_EQ(begin("again.bin", md5, 3, &t2), 0);
    EXPECT_NE(out.finish().find("is replaced"), std::string::npos);
  }
  // The limit is not tied to an endpoint, so it is raised again before the second transfer goes on
  // and before other tests run.
  kivo::internal::rpc_file_testing_set_stale_ms(30000);
  EXPECT_NE(t2, t1);
  {
    CaptureStdout out;
    EXPECT_LT(block(t1, "abc"), 0);  // the old record is gone
    out.finish();
  }
  EXPECT_EQ(block(t2, "abc"), 0);
  EXPECT_EQ(end(t2), 0);
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("again.bin")), "abc");
}

TEST_F(RpcFileByHand, ABlockPastTheAnnouncedSizeIsRefused) {
  const std::string data = "0123456789";
  char md5[33];
  kivo_md5_str(data.data(), 10, md5, sizeof(md5));
  uint64_t t = 0;
  ASSERT_EQ(begin("size.bin", md5, 10, &t), 0);
  {
    CaptureStdout out;
    EXPECT_LT(block(t, std::string(11, 'x')), 0);
    EXPECT_EQ(block(t, "01234"), 0);
    EXPECT_LT(block(t, "567890"), 0);  // one byte too many
    EXPECT_NE(out.finish().find("would pass the file size"), std::string::npos);
  }
  // Nothing of the refused blocks was written; the transfer goes on.
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("size.bin")), "01234");
  EXPECT_EQ(block(t, "56789"), 0);
  EXPECT_EQ(end(t), 0);
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("size.bin")), data);
}

TEST_F(RpcFileByHand, AnIdleTransferIsDroppedWithItsFile) {
  char md5[33];
  kivo_md5_str("abc", 3, md5, sizeof(md5));
  warm_up();
  const int before = open_fds();
  uint64_t t1 = 0, t2 = 0;
  ASSERT_EQ(begin("idle.bin", md5, 3, &t1), 0);
  EXPECT_EQ(open_fds(), before + 1);
  // No request comes for it: the receiver's idle turns drop it.
  kivo::internal::rpc_file_testing_set_stale_ms(50);
  EXPECT_TRUE(wait_until([&] { return open_fds() == before; }, 20000ms));
  kivo::internal::rpc_file_testing_set_stale_ms(30000);
  {
    CaptureStdout out;
    EXPECT_LT(block(t1, "abc"), 0);  // gone
    out.finish();
  }
  ASSERT_EQ(begin("idle.bin", md5, 3, &t2), 0);
  EXPECT_EQ(block(t2, "abc"), 0);
  EXPECT_EQ(end(t2), 0);
  EXPECT_EQ(kivo_test::read_file(recv_dir_.file("idle.bin")), "abc");
}

// A write that fails (here: past the process's file size limit, as on a
// full disk) ends its transfer: its file is closed, and the next transfer
// to the same path on the same endpoint succeeds.
TEST_F(RpcFile, AFailedWriteEndsItsTransferAndClosesItsFile) {
  std::string src = make_source("full.bin", 3u << 20, 12);
  warm_up();
  const int before = open_fds();
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 256u << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Outcome o;
  bool finished = send(client_, src, "full.bin", 0, o);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.error, "failed to send file block message");
  EXPECT_TRUE(wait_until([&] { return open_fds() == before; }, 20000ms))
      << open_fds() << " descriptors, " << before << " before";
  Outcome again;
  ASSERT_TRUE(send(client_, src, "full.bin", 0, again));
  EXPECT_FALSE(again.failed) << again.error;
  EXPECT_EQ(md5_of(recv_dir_.file("full.bin")), md5_of(src));
}

TEST_F(RpcFile, EndingATransferStopsItAtAnyPoint) {
  std::string src = make_source("stop.bin", 3 * 1024 * 1024, 9);
  // Ended from its own progress callback: after the first block, and on
  // the final report of a refused transfer. The record goes when the
  // callback returns.
  struct Ctx {
    std::atomic<int> calls{0};
  };
  auto end_at_first = [](kivo_rpc_file_send_t *f, uint32_t, const char *, void *u) {
    // The counter is compared before it is raised, so only the first call ends the transfer;
    // ending it again would use a record that is already gone.
    if (static_cast<Ctx *>(u)->calls++ == 0) kivo_rpc_file_send_end(f);
  };
  for (const char *dst : {"stop.bin", "../refused.bin"}) {
    Ctx ctx;
    kivo_rpc_file_send_t *fs =
        kivo_rpc_file_send_begin(client_, src.c_str(), dst, 0, 10000, end_at_first, &ctx);
    ASSERT_NE(fs, nullptr);
    EXPECT_TRUE(wait_until([&] { return ctx.calls.load() == 1; })) << dst;
    // Leaves time for a late callback to show itself: the source takes three blocks, so without
    // the end more reports would follow.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ctx.calls.load(), 1) << dst;
  }
  // Ended from outside while it runs, and when it has ended.
  for (int wait_ms : {0, 5, 50}) {
    Outcome o;
    // A transfer stopped half-way leaves its record: each uses a name of its
    // own.
    std::string dst = "stopped" + std::to_string(wait_ms);
    kivo_rpc_file_send_t *fs =
        kivo_rpc_file_send_begin(client_, src.c_str(), dst.c_str(), 0, 10000, on_progress, &o);
    ASSERT_NE(fs, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    kivo_rpc_file_send_end(fs);
    std::lock_guard<std::mutex> lock(o.mu);
    // Stopping a transfer from outside is not an error and must not be reported as one.
    EXPECT_FALSE(o.failed) << o.error;
  }
}

}  // namespace
