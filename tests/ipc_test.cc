// Local IPC: the receive state machine and sequence numbers on their own,
// then real servers and clients in this process and in helper processes, and
// a raw-socket peer that sends hand-made frames.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_data.h"
#include "kivo_ipc.h"
#include "kivo_ipc_internal.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_systick.h"
#include "kivo_thread.h"
#include "pcap_writer.h"
#include "test_support.h"

namespace {

namespace wire = kivo::internal::ipc;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang tells of sanitizers through __has_feature, GCC through the __SANITIZE_ macros tested
// below, so both forms are asked.
#define IPC_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Should both tests hold in one build, this line repeats the definition above word for word, which
// the preprocessor accepts. ThousandClientsCallAtOnce skips itself when the macro is set.
#define IPC_TEST_SANITIZED 1
#endif

// The process id keeps test processes that run side by side apart, and the counter keeps names
// within one process apart: the first two calls might give "ipct_srv_1234_0" and
// "ipct_cli_1234_1". The counter is atomic because names are also made on other threads, such as
// the one in Relay.
std::string unique_name(const char *what) {
  static std::atomic<int> n{0};
  return std::string("ipct_") + what + "_" + std::to_string(getpid()) + "_" +
         std::to_string(n.fetch_add(1));
}

// The caller owns the result and frees it with kivo_data_free. Once a value has been chained
// behind another with kivo_data_add_tail, the tests free only the head of the chain.
kivo_handle_t u32(uint32_t v) { return kivo_data_alloc(KIVO_DATA_TYPE_UINT32, &v, nullptr); }
// The length passed on counts the terminating zero, so "hello" is stored as 6 bytes. The
// size-limit tests depend on this: it is the "- 1" in their kMaxArgsLen sums.
kivo_handle_t text(const std::string &s) {
  uint32_t len = (uint32_t)s.size() + 1;
  return kivo_data_alloc(KIVO_DATA_TYPE_STRING, s.c_str(), &len);
}
// Reads the head of a chain only. A value that cannot be read as a number gives 0 and a non-fatal
// failure, so the helper can also be used inside handlers, where leaving early with ASSERT is no
// option.
uint32_t as_u32(kivo_handle_t v) {
  uint32_t x = 0;
  EXPECT_TRUE(kivo_data_get_as_uint32(v, &x));
  return x;
}

// One kivo_init and kivo_uninit around the whole run, not one per test. Helper processes do not
// rely on this class and call kivo_init themselves.
class Lib : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(kivo_init()); }
  void TearDown() override { kivo_uninit(); }
};
// Registered during static initialisation, before the tests are run. GoogleTest takes ownership of
// the object, so nothing here may delete it.
const auto *kEnv = ::testing::AddGlobalTestEnvironment(new Lib);

// --- the state machine alone --------------------------------------------------

struct Frames {
  // The three vectors grow together in sink: data[i], seq[i] and cmd[i] describe the same frame,
  // in the order of arrival.
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint8_t> seq, cmd;
  // Returning true means that the record has been taken over, which is why it is freed here after
  // its payload was copied out. A consumer that returns false must not free it, because the record
  // then stays with the machine.
  static bool sink(void *ctx, IPC_COMM_DATA *cd) {
    auto *f = static_cast<Frames *>(ctx);
    f->seq.push_back(cd->seq_num);
    f->cmd.push_back(cd->cmd);
    f->data.emplace_back(wire::data_of(cd), wire::data_of(cd) + cd->data_len);
    kivo_mem_free(cd);
    return true;
  }
};

// Builds 9 header bytes, the data and 3 tail bytes, so a payload of 3 bytes gives a frame of 15.
// Exactly three characters are read from `tail`; tests pass something other than "ETX" to make a
// frame with a broken end.
std::vector<uint8_t> frame(uint8_t seq, uint8_t cmd, const std::vector<uint8_t> &data,
                           const char *tail = "ETX") {
  std::vector<uint8_t> f(9);
  wire::frame_header(f.data(), seq, cmd, (uint32_t)data.size());
  f.insert(f.end(), data.begin(), data.end());
  f.insert(f.end(), tail, tail + 3);
  return f;
}

// Hands the bytes over in pieces of at most `step`. recv_fsm may use up less than it was offered,
// for example when one piece holds the end of a frame and the start of the next, so the inner loop
// offers the rest again. A return of 0 is its error value, and the assertion then leaves the loop,
// which would otherwise never advance.
void feed(wire::RecvMachine *m, Frames *out, const std::vector<uint8_t> &bytes, size_t step) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t n = std::min(step, bytes.size() - pos);
    const uint8_t *p = bytes.data() + pos;
    uint32_t left = (uint32_t)n;
    while (left > 0) {
      uint32_t used = wire::recv_fsm(m, p, left, Frames::sink, out);
      ASSERT_GT(used, 0u);
      p += used;
      left -= used;
    }
    pos += n;
  }
}

TEST(IpcWire, ExportedTexts) {
  // Comparing 4 bytes takes in the terminator, so the tags are pinned to be exactly three
  // characters long.
  EXPECT_EQ(0, memcmp(KIVO_IPC_COMM_BEGIN_TAG, "STX", 4));
  EXPECT_EQ(0, memcmp(KIVO_IPC_COMM_END_TAG, "ETX", 4));
  // 20 characters and the terminating zero. The zero is part of what goes over the socket: RawPeer
  // reads 21 bytes before its first frame.
  EXPECT_EQ(21u, sizeof(KIVO_IPC_NEGOTIATION));
  EXPECT_STREQ("KIVO_IPC_NEGOTIATION", KIVO_IPC_NEGOTIATION);
}

TEST(IpcWire, FrameSplitAtEveryByteIsReassembled) {
  std::vector<uint8_t> payload(300);
  // The factor 7 is odd, so the byte pattern repeats only after 256 positions. A piece stored at a
  // slightly wrong offset therefore changes the payload and fails the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 7);
  auto f = frame(9, 2, payload);
  // The frame is 9 + 300 + 3 = 312 bytes. Step 1 cuts it between all its bytes, the odd sizes cut
  // the header, data and tail at shifting places, and 1000 delivers it in one piece.
  for (size_t step : {1, 2, 3, 5, 8, 13, 64, 1000}) {
    wire::RecvMachine m;
    Frames out;
    feed(&m, &out, f, step);
    ASSERT_EQ(1u, out.data.size()) << step;
    EXPECT_EQ(payload, out.data[0]);
    EXPECT_EQ(9, out.seq[0]);
    EXPECT_EQ(2, out.cmd[0]);
    wire::recv_reset(&m);
  }
}

TEST(IpcWire, StreamCases) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    size_t frames;
  };
  // The first argument is taken by value, so appending to it leaves the caller's vector, such as
  // `one`, unchanged for the cases after it.
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> one = frame(1, 2, {1, 2, 3});
  std::vector<uint8_t> big(KIVO_IPC_MAX_DATA_LEN, 0x5a);
  std::vector<uint8_t> too_big_head(9);
  // Only a header, with no data behind it. The machine has to refuse the length at once and look
  // for the next "STX" directly after these 9 bytes; were it to skip the announced 524289 bytes,
  // it would swallow the good frame that follows.
  wire::frame_header(too_big_head.data(), 3, 2, KIVO_IPC_MAX_DATA_LEN + 1);
  // The tail "ETS" is chosen because its S could be the start of a new frame. The real frame
  // begins with another S right after it, so the machine must cope with "SSTX" here too, after a
  // failed end tag instead of at the start.
  std::vector<Case> cases = {
      {"two frames in one read", cat(one, frame(2, 3, {4})), 2},
      {"garbage first", cat({'x', 'y'}, one), 1},
      {"SSTX keeps the frame", cat({'S'}, one), 1},
      {"ST then frame", cat({'S', 'T'}, one), 1},
      {"bad end tag drops it", frame(1, 2, {1}, "EXX"), 0},
      {"bad end tag then a good one", cat(frame(1, 2, {1}, "ETS"), one), 1},
      {"length 0", frame(4, 1, {}), 1},
      {"length 524288", frame(5, 2, big), 1},
      {"length 524289 dropped, next found", cat(too_big_head, one), 1},
  };
  for (const auto &c : cases) {
    wire::RecvMachine m;
    Frames out;
    feed(&m, &out, c.bytes, c.bytes.size());
    EXPECT_EQ(c.frames, out.data.size()) << c.what;
    wire::recv_reset(&m);
  }
}

// Data of a large frame can be received straight into the record, without passing through
// recv_fsm. The path here is 19 bytes through the machine (9 header, 10 data), 50000 and then
// 49990 bytes in place, and the 3 tail bytes through the machine again, which then delivers one
// whole frame.
TEST(IpcWire, LargeFrameReceivedInPlace) {
  std::vector<uint8_t> payload(100000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 13);
  auto f = frame(3, 2, payload);
  wire::RecvMachine m;
  Frames out;
  uint32_t missing = 0;
  EXPECT_EQ(nullptr, wire::recv_direct(&m, 1, &missing));  // not inside a frame
  feed(&m, &out, std::vector<uint8_t>(f.begin(), f.begin() + 9 + 10), 64);
  uint8_t *place = wire::recv_direct(&m, 1000, &missing);
  ASSERT_NE(nullptr, place);
  ASSERT_EQ(payload.size() - 10, missing);
  memcpy(place, f.data() + 19, 50000);  // two receives in place
  wire::recv_direct_done(&m, 50000);
  // The place and the missing count must be fetched anew after each recv_direct_done. `missing` is
  // now 99990 - 50000 = 49990, and the copy below relies on that value for its length.
  place = wire::recv_direct(&m, 1, &missing);
  ASSERT_NE(nullptr, place);
  memcpy(place, f.data() + 19 + 50000, missing);
  wire::recv_direct_done(&m, missing);
  // In-place receiving covers the data only. With the data complete, the end tag has to go through
  // recv_fsm, since that is where the tag is checked and the frame handed to the sink.
  EXPECT_EQ(nullptr, wire::recv_direct(&m, 1, &missing));  // now the end tag
  feed(&m, &out, std::vector<uint8_t>(f.end() - 3, f.end()), 1);
  ASSERT_EQ(1u, out.data.size());
  EXPECT_EQ(payload, out.data[0]);
  wire::recv_reset(&m);
}

// A record kept after a large frame (one no handler took) is given back
// once frames are small again.
TEST(IpcWire, LargeRecordIsReleasedWhenFramesAreSmallAgain) {
  wire::RecvMachine m;
  // A consumer that leaves every record with the machine, as heartbeats do.
  auto keep = [](void *, IPC_COMM_DATA *) { return false; };
  // Does the work of feed for a whole frame at once, but with the consumer that returns false.
  // Nobody takes the record, so its capacity can be looked at between two frames.
  auto push = [&](const std::vector<uint8_t> &f) {
    const uint8_t *p = f.data();
    uint32_t left = (uint32_t)f.size();
    while (left > 0) {
      uint32_t used = wire::recv_fsm(&m, p, left, keep, nullptr);
      ASSERT_GT(used, 0u);
      p += used;
      left -= used;
    }
  };
  push(frame(1, KIVO_IPC_CMD_HEARTBEAT, std::vector<uint8_t>(400000, 7)));
  EXPECT_GE(m.record_cap, 400000u);
  push(frame(2, KIVO_IPC_CMD_HEARTBEAT, std::vector<uint8_t>(100, 7)));
  // The 100-byte frame must have replaced the record of 400000 bytes with a smaller one. Without
  // that, one large frame would hold its memory for as long as the connection lives.
  EXPECT_LT(m.record_cap, 65536u);
  push(frame(3, KIVO_IPC_CMD_HEARTBEAT, std::vector<uint8_t>(60000, 7)));
  EXPECT_GE(m.record_cap, 60000u);  // small frames share one record
  wire::recv_reset(&m);
}

// The machine answers an empty input with 0, the same value that feed treats as failure. A caller
// must therefore not pass on a read that brought no bytes.
TEST(IpcWire, ZeroLengthIsAnError) {
  wire::RecvMachine m;
  Frames out;
  uint8_t b = 'S';
  EXPECT_EQ(0u, wire::recv_fsm(&m, &b, 0, Frames::sink, &out));
}

// One buffer serves all cases. Its data is a 4-byte function id, a 4-byte word and the encoded
// values from offset 8 on; the word is the output flag in a request and the return value in a
// response. The values here are a tag, 42 in big-endian form and an end byte, so data_len is 8 + 6
// = 14.
TEST(IpcWire, ParseRequestAndResponse) {
  std::vector<uint8_t> buf(64);
  auto *cd = reinterpret_cast<IPC_COMM_DATA *>(buf.data());
  uint8_t *d = wire::data_of(cd);
  wire::put_be32(d, 77);
  wire::put_be32(d + 4, 5);  // any non-zero flag is 1
  const uint8_t args[] = {0x05, 0, 0, 0, 42, 0};
  memcpy(d + 8, args, sizeof(args));
  cd->data_len = 8 + sizeof(args);
  wire::Request rq;
  ASSERT_TRUE(wire::parse_request(cd, &rq, "a", "b"));
  EXPECT_EQ(77u, rq.func_id);
  EXPECT_TRUE(rq.args_out_from_caller);
  EXPECT_EQ(42u, as_u32(rq.args_in));
  // A successful parse hands the decoded values to the caller, who has to free them. The same
  // holds for args_out of a response below.
  kivo_data_free(rq.args_in);
  for (uint32_t short_len : {0u, 3u, 7u}) {
    // Fewer than 8 bytes cannot hold both the function id and the flag, so the request is refused
    // whole, even at 7.
    cd->data_len = short_len;
    EXPECT_FALSE(wire::parse_request(cd, &rq, "a", "b")) << short_len;
  }
  d[8] = 0x10;  // an unknown tag: dropped without an answer
  cd->data_len = 10;
  EXPECT_FALSE(wire::parse_request(cd, &rq, "a", "b"));

  wire::put_be32(d + 4, (uint32_t)-5);
  memcpy(d + 8, args, sizeof(args));
  cd->data_len = 8 + sizeof(args);
  wire::Response rs;
  ASSERT_TRUE(wire::parse_response(cd, &rs, true));
  EXPECT_EQ(-5, rs.ret);
  EXPECT_EQ(42u, as_u32(rs.args_out));
  kivo_data_free(rs.args_out);
  // 6 bytes hold the function id but only half of the return value. Unlike a request, a response
  // this short still parses, and has_ret tells the caller that there is no return value to use.
  cd->data_len = 6;
  wire::Response only_id;
  ASSERT_TRUE(wire::parse_response(cd, &only_id, true));
  EXPECT_FALSE(only_id.has_ret);
}

// Numbers run from 1 to 255, and 0 means that none is free. After the first loop the table is
// full, so each later next() can return only a number that the lines before it have just given
// back. The time is passed in as milliseconds, so the 30-second rest is tested without waiting.
TEST(IpcWire, SequenceNumbersCycleAndRest) {
  wire::SeqTable t;
  for (int i = 1; i <= 255; ++i) ASSERT_EQ(i, t.next(0));
  EXPECT_EQ(0, t.next(0));  // the 256th
  t.release(7);
  EXPECT_EQ(7, t.next(0));
  t.release(3);
  t.release(200);
  EXPECT_EQ(200, t.next(0));  // cyclic from the last issued (7)
  EXPECT_EQ(3, t.next(0));
  // A timed-out number rests 30 s, or until its late reply comes.
  t.rest(10, 1000);
  EXPECT_EQ(0, t.next(1000 + 29999));
  EXPECT_EQ(10, t.next(1000 + 30000));
  t.rest(11, 5000);
  // The late reply ends the rest early: the number comes back at 5001, one millisecond after it
  // was put to rest, not at 35000.
  t.reply_without_call(11);
  EXPECT_EQ(11, t.next(5001));
  // A stray reply for a number that a live call holds frees nothing.
  t.reply_without_call(11);
  EXPECT_TRUE(t.in_use(11));
}

// --- endpoints in this process -----------------------------------------------------

// A server whose functions: 1 echoes its input as output and returns the
// count; 2 sleeps the first value's milliseconds; 3 records posts; 4 calls
// back the caller's function 1 (nested); 5 returns args_in itself.
struct Echo {
  // The counters are atomic because handlers raise them on library threads while the test thread
  // polls them. The plain flags and the sleep time have no such protection and are set by the
  // tests before the client is opened.
  std::atomic<int> posts{0};
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
  std::atomic<int> calls{0};
  // -1000 marks that the call from on_connected has not finished. A count of values or a library
  // return code replaces it, and a test waits for that change.
  std::atomic<int> on_connected_call_ret{-1000};
  bool call_from_on_connected = false;
  bool post_from_on_connected = false;
  int on_connected_sleep_ms = 0;
  // Counts calls that arrive while `connected` is still 0. Since `connected` never goes down
  // again, this says something about the first connection of an Echo only.
  std::atomic<int> calls_before_connected{0};
  kivo_handle_t server = nullptr;
  // Guards conns, which on_connected extends on a library thread while tests read it.
  std::mutex mu;
  std::vector<kivo_handle_t> conns;
};

// Shared by all connections and tests in the process. A test closes the gate before it starts
// calls of function 8 and has to open it again, or those handlers stay until their own limit runs
// out.
std::atomic<bool> g_gate_open{false};

// Serves both ends of a connection. `user` may be null, as several tests give no Echo, so each use
// of it is guarded. Function ids without a case of their own fall to the default branch, which
// makes function 1 the plain echo.
int echo_on_call(kivo_handle_t conn, uint32_t func_id, kivo_handle_t args_in,
                 kivo_handle_t *args_out, void *user) {
  auto *e = static_cast<Echo *>(user);
  if (e) e->calls++;
  if (e && e->connected.load() == 0) e->calls_before_connected++;
  switch (func_id) {
    case 2: {
      uint32_t ms = args_in ? as_u32(args_in) : 0;
      kivo_systick_sleep(ms);
      return 2;
    }
    case 3:
      if (e) e->posts++;
      return 3;
    case 4: {
      int r = -1;
      kivo_handle_t out = nullptr;
      // Calls back over the connection on which this request came in, while its caller is still
      // waiting. Adding 1000 keeps a good result apart from the library's negative codes: two
      // values echoed by the other side give 1002.
      int rc = kivo_ipc_call(conn, 1, args_in, &r, &out);
      kivo_data_free(out);
      return rc == 0 ? 1000 + r : rc;
    }
    case 5:
      // Hands back the very handle that came in, without a clone. Input and output are then one
      // object, and the library has to deal with that without freeing it twice.
      if (args_out) *args_out = args_in;
      return 5;
    case 6:  // the input and one more value
      if (args_out && args_in) {
        *args_out = kivo_data_clone(args_in);
        // The extra number takes 5 bytes when encoded, a tag and four bytes of value. The tests of
        // the output limit count on exactly this growth.
        kivo_data_add_tail(*args_out, u32(6));
      }
      return 6;
    case 7:
      return e ? e->posts.load() : -1;
    case 8:  // waits until the test opens the gate
      // At most 2000 waits of 10 ms, about 20 seconds, so a test that fails before it opens the
      // gate does not block a handler for good.
      for (int i = 0; i < 2000 && !g_gate_open.load(); ++i) kivo_systick_sleep(10);
      return 8;
    case 9:  // how many on_connected had returned on this side
      return e ? e->connected.load() : -1;
    default:
      if (args_out && args_in) *args_out = kivo_data_clone(args_in);
      return (int)(args_in ? kivo_data_count(args_in) : 0);
  }
}

void echo_on_connected(kivo_handle_t conn, const char *, void *user) {
  auto *e = static_cast<Echo *>(user);
  if (!e) return;
  // The post goes out before the sleep and before `connected` is raised. The other side can thus
  // receive a frame while this callback is still running, which is the situation
  // RequestsWaitForOnConnectedToReturn needs.
  if (e->post_from_on_connected) kivo_ipc_call(conn, 3, nullptr, nullptr, nullptr);
  if (e->on_connected_sleep_ms) kivo_systick_sleep(e->on_connected_sleep_ms);
  {
    std::lock_guard<std::mutex> lock(e->mu);
    e->conns.push_back(conn);
  }
  // Raised only after the handle is in conns. A test that has seen `connected` reach 1 can
  // therefore take the lock and read conns[0] without checking for an empty vector.
  e->connected++;
  if (e->call_from_on_connected) {
    int r = 0;
    kivo_handle_t in = u32(9);
    int rc = kivo_ipc_call(conn, 1, in, &r, nullptr);
    kivo_data_free(in);
    e->on_connected_call_ret = rc == 0 ? r : rc;
  }
}
void echo_on_disconnected(kivo_handle_t, const char *, void *user) {
  if (auto *e = static_cast<Echo *>(user)) e->disconnected++;
}
// Runs once per incoming connection and fills in the callbacks for it, passing the server's own
// user pointer on, so that all connections of one server count into the same Echo. Returning 0
// accepts; refuse_on_connect returns -1 to turn the client away.
int echo_on_connect(kivo_handle_t server, const char *, kivo_ipc_conn_callbacks_t *cb, void *user) {
  cb->on_connected = echo_on_connected;
  cb->on_disconnected = echo_on_disconnected;
  cb->on_call = echo_on_call;
  cb->user_data = user;
  return 0;
}

kivo_ipc_conn_callbacks_t client_callbacks(Echo *e) {
  return {echo_on_connected, echo_on_disconnected, echo_on_call, e};
}

// Checks the condition first and then every 5 ms until the time is up. The condition may run many
// times, which matters where a test makes an IPC call inside it. It uses the steady clock, so a
// change of the system time does not shorten or stretch the wait.
bool wait_until(const std::function<bool()> &f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Server and client live in one process, each with its own Echo. The Echo objects are members, and
// TearDown destroys both endpoints first, so no callback can run on an Echo that is already gone.
class IpcLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = unique_name("srv");
    kivo_ipc_server_callbacks_t scb = {echo_on_connect, &server_side_};
    server_ = kivo_ipc_create(name_.c_str(), 300, &scb);
    ASSERT_NE(nullptr, server_);
  }
  void TearDown() override {
    // A test that destroys the client itself must set client_ to null, or it would be destroyed a
    // second time here.
    if (client_) EXPECT_TRUE(kivo_ipc_destroy(client_));
    EXPECT_TRUE(kivo_ipc_destroy(server_));
  }
  kivo_handle_t open_client() {
    auto cb = client_callbacks(&client_side_);
    client_ = kivo_ipc_open(name_.c_str(), unique_name("cli").c_str(), &cb);
    return client_;
  }
  std::string name_;
  Echo server_side_, client_side_;
  kivo_handle_t server_ = nullptr;
  kivo_handle_t client_ = nullptr;
};

TEST_F(IpcLocal, CallsPostsAndOutputs) {
  ASSERT_NE(nullptr, open_client());
  EXPECT_EQ(1, client_side_.connected.load());
  // The client's on_connected has finished when the open returns, so its counter is checked
  // directly above. The server's side runs on its own thread and has to be waited for.
  ASSERT_TRUE(wait_until([&] { return server_side_.connected.load() == 1; }));

  kivo_handle_t in = u32(11);
  kivo_data_add_tail(in, text("hello"));
  int r = 0;
  kivo_handle_t out = nullptr;
  ASSERT_EQ(0, kivo_ipc_call(client_, 1, in, &r, &out));
  EXPECT_EQ(2, r);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(2u, kivo_data_count(out));
  EXPECT_EQ(11u, as_u32(out));
  EXPECT_STREQ("hello", kivo_data_get_str_buffer(kivo_data_get_at(out, 1)));
  kivo_data_free(out);

  // No place for output: none comes back. args_in itself as output: once.
  out = nullptr;
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, in, &r, nullptr));
  EXPECT_EQ(0, kivo_ipc_call(client_, 5, in, &r, &out));
  EXPECT_EQ(5, r);
  EXPECT_EQ(2u, kivo_data_count(out));
  kivo_data_free(out);
  // No input.
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, nullptr, &r, &out));
  EXPECT_EQ(0, r);
  EXPECT_EQ(nullptr, out);

  // Posts return at once and run on the callee.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, kivo_ipc_call(client_, 3, in, nullptr, nullptr));
  EXPECT_TRUE(wait_until([&] { return server_side_.posts.load() == 5; }));
  kivo_data_free(in);
}

TEST_F(IpcLocal, ReturnCodes) {
  ASSERT_NE(nullptr, open_client());
  int r;
  kivo_handle_t out;
  EXPECT_EQ(-1, kivo_ipc_call(nullptr, 1, nullptr, &r, nullptr));
  // Output can only come with an answer, and a post gets none, so asking for output without a
  // place for the return value is refused.
  EXPECT_EQ(-2, kivo_ipc_call(client_, 1, nullptr, nullptr, &out));
  EXPECT_EQ(-3, kivo_ipc_call(server_, 1, nullptr, &r, nullptr));

  std::vector<uint8_t> buf(64);
  // The required size is found from both sides: 12 bytes and 13 bytes are both too small but give
  // different codes, and 64 is enough. On success `len` is overwritten with the length used.
  uint32_t len = 12;
  EXPECT_EQ(-1, kivo_ipc_format_request_buffer(nullptr, 1, nullptr, buf.data(), &len, true));
  EXPECT_EQ(-2, kivo_ipc_format_request_buffer(client_, 1, nullptr, nullptr, &len, true));
  EXPECT_EQ(-3, kivo_ipc_format_request_buffer(client_, 1, nullptr, buf.data(), nullptr, true));
  EXPECT_EQ(-4, kivo_ipc_format_request_buffer(client_, 1, nullptr, buf.data(), &len, true));
  len = 13;
  EXPECT_EQ(-6, kivo_ipc_format_request_buffer(client_, 1, nullptr, buf.data(), &len, true));
  len = 64;
  EXPECT_EQ(-5, kivo_ipc_format_request_buffer(server_, 1, nullptr, buf.data(), &len, true));
  ASSERT_EQ(0,
            kivo_ipc_format_request_buffer(client_, 0x01020304, nullptr, buf.data(), &len, true));
  auto *cd = reinterpret_cast<IPC_COMM_DATA *>(buf.data());
  // 4 bytes of function id, 4 of flag and a single end byte of 0, because there are no values. The
  // length reported back is 9 more than that, 18, and a call that states 17 is refused below.
  EXPECT_EQ(9u, cd->data_len);
  EXPECT_EQ(18u, len);
  EXPECT_EQ(KIVO_IPC_CMD_REQUEST, cd->cmd);
  EXPECT_EQ(0x01020304u, wire::get_be32(cd->data_buf));
  EXPECT_EQ(0, wire::data_of(cd)[8]);

  EXPECT_EQ(-1, kivo_ipc_call_by_request_buffer(nullptr, buf.data(), len, &r, nullptr));
  // The stated length is looked at before the missing return value: with 11 bytes the same null
  // pointer gives -3, and with the full length on the next line it gives -2.
  EXPECT_EQ(-3, kivo_ipc_call_by_request_buffer(client_, buf.data(), 11, nullptr, &out));
  EXPECT_EQ(-2, kivo_ipc_call_by_request_buffer(client_, buf.data(), len, nullptr, &out));
  EXPECT_EQ(-4, kivo_ipc_call_by_request_buffer(client_, buf.data(), 17, &r, nullptr));
  EXPECT_EQ(-5, kivo_ipc_call_by_request_buffer(server_, buf.data(), len, &r, nullptr));
  // Starting from 99 shows that the call really writes the value: the echo counts no input values
  // and returns 0.
  r = 99;
  EXPECT_EQ(0, kivo_ipc_call_by_request_buffer(client_, buf.data(), len, &r, nullptr));
  EXPECT_EQ(0, r);

  // A server-owned connection is not the caller's to destroy.
  ASSERT_TRUE(wait_until([&] { return server_side_.connected.load() == 1; }));
  EXPECT_FALSE(kivo_ipc_destroy(nullptr));
}

// A frame's data may be 524288 bytes. The function id and flag take 8 and the end byte 1, which
// leaves 524279 for encoded values. A string costs 5 bytes of tag and length and 1 of terminator,
// so 524273 characters just fit, and one more is refused before anything is sent.
TEST_F(IpcLocal, OversizeRequestsAreRefusedUnsent) {
  ASSERT_NE(nullptr, open_client());
  // The largest arguments that fit: 524279 bytes of encoding.
  std::string s(kivo::internal::ipc::kMaxArgsLen - 5 - 1, 'a');
  kivo_handle_t fits = text(s);
  int r = 0;
  kivo_handle_t out = nullptr;
  ASSERT_EQ(0, kivo_ipc_call(client_, 1, fits, &r, &out));
  EXPECT_EQ(1, r);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(s.size() + 1, kivo_data_get_str_len(out));
  kivo_data_free(out);
  kivo_data_free(fits);
  kivo_handle_t too_big = text(s + "b");
  EXPECT_EQ(-106, kivo_ipc_call(client_, 1, too_big, &r, nullptr));
  kivo_data_free(too_big);

  // A hand-built buffer beyond one frame: -12, and the connection still works.
  std::vector<uint8_t> buf(KIVO_IPC_MAX_BUFFER_LEN + 16);
  uint32_t len = (uint32_t)buf.size();
  ASSERT_EQ(0, kivo_ipc_format_request_buffer(client_, 1, nullptr, buf.data(), &len, true));
  auto *cd = reinterpret_cast<IPC_COMM_DATA *>(buf.data());
  // The length in the buffer's own header is raised by hand to one over the limit, while the
  // buffer itself is large enough. The refusal must thus come from the frame limit and must leave
  // the stream intact for the ordinary call after it.
  cd->data_len = KIVO_IPC_MAX_DATA_LEN + 1;
  EXPECT_EQ(
      -12, kivo_ipc_call_by_request_buffer(client_, buf.data(), (uint32_t)buf.size(), &r, nullptr));
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, nullptr, &r, nullptr));
}

// The string is 5 characters shorter than the longest possible one, so the number added by
// function 6 brings the answer to exactly kMaxArgsLen. With one more "z" the request still fits
// but the answer does not. The call itself then succeeds with 0, and the failure shows in the
// return value and in the missing output.
TEST_F(IpcLocal, OutputTooLargeForAFrameGivesMinusOne) {
  ASSERT_NE(nullptr, open_client());
  // Function 6 answers with 5 bytes more than it got: the output fills the
  // frame exactly, then by one byte too much.
  std::string s(kivo::internal::ipc::kMaxArgsLen - 5 - 1 - 5, 'z');
  kivo_handle_t in = text(s);
  int r = 0;
  kivo_handle_t out = nullptr;
  ASSERT_EQ(0, kivo_ipc_call(client_, 6, in, &r, &out));
  EXPECT_EQ(6, r);
  EXPECT_EQ(2u, kivo_data_count(out));
  kivo_data_free(out);
  kivo_data_free(in);
  in = text(s + "z");
  // The handle from the first call has been freed. Without this reset the null check below would
  // look at a stale pointer.
  out = nullptr;
  ASSERT_EQ(0, kivo_ipc_call(client_, 6, in, &r, &out));
  EXPECT_EQ(-1, r);
  EXPECT_EQ(nullptr, out);
  kivo_data_free(in);
}

TEST_F(IpcLocal, CallFromServerOnConnectedArrives) {
  server_side_.call_from_on_connected = true;
  ASSERT_NE(nullptr, open_client());
  // The server calls the client's function 1 with one value, so the result is 1. The wait ends as
  // soon as the marker -1000 is gone, which also lets an error code through to the comparison,
  // where it can be read.
  ASSERT_TRUE(wait_until([&] { return server_side_.on_connected_call_ret.load() != -1000; }));
  EXPECT_EQ(1, server_side_.on_connected_call_ret.load());
}

TEST_F(IpcLocal, DestroyDuringWaitEndsTheCall) {
  ASSERT_NE(nullptr, open_client());
  std::atomic<int> rc{1};
  std::atomic<int> ret{0};
  std::thread t([&] {
    kivo_handle_t in = u32(1500);
    int r = 0;
    rc = kivo_ipc_call(client_, 2, in, &r, nullptr);
    ret = r;
    kivo_data_free(in);
  });
  // The handler must have started before the destroy, otherwise the call might be refused up front
  // and not be ended while it waits. The handler sleeps 1500 ms, which leaves time for the
  // destroy.
  ASSERT_TRUE(wait_until([&] { return server_side_.calls.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(kivo_ipc_destroy(client_));
  client_ = nullptr;
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A call cut off by the end of its connection reports -213 and puts -8 into the return value. A
  // call that only times out also gives -213 but leaves the return value alone, as
  // TimedOutCallLeavesRetUntouched checks.
  EXPECT_EQ(-213, rc.load());
  EXPECT_EQ(-8, ret.load());
  EXPECT_EQ(1, client_side_.disconnected.load());
  // The server reaps its side and reports it.
  EXPECT_TRUE(wait_until([&] { return server_side_.disconnected.load() == 1; }));
}

// A sequence number is one byte and 0 is not used, so 255 requests can wait at once. All of them
// are held at the gate in function 8, and the 256th finds no number and fails with -209 without
// waiting. After the gate opens the numbers are free again and an ordinary call succeeds.
TEST_F(IpcLocal, TwoHundredFiftyFiveOutstandingAndOneMore) {
  ASSERT_NE(nullptr, open_client());
  g_gate_open = false;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 255; ++i)
    ts.emplace_back([&] {
      kivo_handle_t in = nullptr;
      int r = 0;
      if (kivo_ipc_call(client_, 8, in, &r, nullptr) == 0 && r == 8) ok++;
      kivo_data_free(in);
    });
  ASSERT_TRUE(wait_until([&] { return server_side_.calls.load() == 255; }, 20000));
  int r = 0;
  EXPECT_EQ(-209, kivo_ipc_call(client_, 1, nullptr, &r, nullptr));
  g_gate_open = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(255, ok.load());
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, nullptr, &r, nullptr));
}

TEST_F(IpcLocal, TheListOfWaitingCallsHoldsExactlyItsLimit) {
  struct ListMax {
    // The limit belongs to the process, not to a connection, so the destructor sets it back to 0
    // and later tests do not run with room for only four calls.
    ListMax() { wire::set_request_list_max(4); }
    ~ListMax() { wire::set_request_list_max(0); }
  } four;
  ASSERT_NE(nullptr, open_client());
  g_gate_open = false;
  std::vector<std::jthread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      int r = 0;
      if (kivo_ipc_call(client_, 8, nullptr, &r, nullptr) == 0 && r == 8) ok++;
    });
  // EXPECT and not ASSERT, so that a failure here still reaches the line that opens the gate. The
  // jthreads join when they are destroyed and would otherwise sit in function 8 until its limit.
  EXPECT_TRUE(wait_until([&] { return server_side_.calls.load() == 4; }));
  int r = 0;
  EXPECT_EQ(-211, kivo_ipc_call(client_, 1, nullptr, &r, nullptr));
  g_gate_open = true;
  for (auto &t : ts) t.join();
  EXPECT_EQ(4, ok.load());
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, nullptr, &r, nullptr));
}

// Large frames in both directions at once: neither side's receiving may
// wait for its own blocked sends.
TEST_F(IpcLocal, LargeCallsBothWaysAtOnce) {
  ASSERT_NE(nullptr, open_client());
  ASSERT_TRUE(wait_until([&] { return server_side_.connected.load() == 1; }));
  kivo_handle_t server_conn;
  {
    std::lock_guard<std::mutex> lock(server_side_.mu);
    server_conn = server_side_.conns[0];
  }
  // Even threads call from the client and odd ones from the server, each sending 400 KiB five
  // times and getting as much back, so 8 * 5 = 40 calls must succeed. If one side stopped
  // receiving while its own send was blocked, both would end up waiting for each other.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      kivo_handle_t in = text(std::string(400 * 1024, (char)('a' + i)));
      kivo_handle_t conn = i % 2 ? server_conn : client_;
      for (int k = 0; k < 5; ++k) {
        int r = 0;
        kivo_handle_t out = nullptr;
        if (kivo_ipc_call(conn, 1, in, &r, &out) == 0 && r == 1 &&
            kivo_data_get_str_len(out) == 400 * 1024 + 1)
          ok++;
        kivo_data_free(out);
      }
      kivo_data_free(in);
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(40, ok.load());
}

TEST_F(IpcLocal, NestedSymmetricCalls) {
  ASSERT_NE(nullptr, open_client());
  kivo_handle_t in = u32(4);
  kivo_data_add_tail(in, u32(5));
  int r = 0;
  // The server's function 4 calls the client's function 1 on the same
  // connection while the client waits.
  ASSERT_EQ(0, kivo_ipc_call(client_, 4, in, &r, nullptr));
  EXPECT_EQ(1002, r);
  kivo_data_free(in);
}

TEST(IpcEndpoints, OpenAndCreateChecks) {
  auto cb = client_callbacks(nullptr);
  EXPECT_EQ(nullptr, kivo_ipc_open(nullptr, "a", &cb));
  EXPECT_EQ(nullptr, kivo_ipc_open("a", "", &cb));
  EXPECT_EQ(nullptr, kivo_ipc_open("a", "b", nullptr));
  kivo_ipc_conn_callbacks_t partial = cb;
  partial.on_call = nullptr;
  EXPECT_EQ(nullptr, kivo_ipc_open("a", "b", &partial));
  // Nobody listens.
  EXPECT_EQ(nullptr, kivo_ipc_open(unique_name("none").c_str(), unique_name("c").c_str(), &cb));
  kivo_ipc_server_callbacks_t scb = {echo_on_connect, nullptr};
  EXPECT_EQ(nullptr, kivo_ipc_create("", 1, &scb));
  EXPECT_EQ(nullptr, kivo_ipc_create("x", 0, &scb));
  kivo_ipc_server_callbacks_t none = {nullptr, nullptr};
  EXPECT_EQ(nullptr, kivo_ipc_create("x", 1, &none));
  std::string name = unique_name("dup");
  kivo_handle_t s = kivo_ipc_create(name.c_str(), 1, &scb);
  ASSERT_NE(nullptr, s);
  // The first server has to be open across this line, since its hold on the name is what makes the
  // second create fail.
  EXPECT_EQ(nullptr, kivo_ipc_create(name.c_str(), 1, &scb));  // name in use
  kivo_close_handle(s);
}

int refuse_on_connect(kivo_handle_t, const char *, kivo_ipc_conn_callbacks_t *, void *) {
  return -1;
}

TEST(IpcEndpoints, RefusingServerFailsTheOpen) {
  std::string name = unique_name("refuse");
  kivo_ipc_server_callbacks_t scb = {refuse_on_connect, nullptr};
  kivo_handle_t s = kivo_ipc_create(name.c_str(), 4, &scb);
  ASSERT_NE(nullptr, s);
  auto cb = client_callbacks(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, kivo_ipc_open(name.c_str(), unique_name("c").c_str(), &cb));
  // A refusal is not reported at once: the open comes back with null only after more than 1.5
  // seconds. Code that opens a connection has to allow for that wait.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(kivo_ipc_destroy(s));
}

// A server whose on_connected keeps the server-side connection.
std::atomic<kivo_handle_t> g_server_conn{nullptr};
// Leaves user_data null, so the shared echo callbacks count nothing for these connections. The
// only trace of a connection is its handle in g_server_conn.
int grab_on_connect(kivo_handle_t, const char *, kivo_ipc_conn_callbacks_t *cb, void *) {
  cb->on_connected = [](kivo_handle_t c, const char *, void *) { g_server_conn = c; };
  cb->on_disconnected = echo_on_disconnected;
  cb->on_call = echo_on_call;
  cb->user_data = nullptr;
  return 0;
}

TEST(IpcEndpoints, ServerSideConnectionIsNotTheCallersToDestroy) {
  std::string name = unique_name("own");
  Echo side;
  // The variable is shared with DestroyFromOwnHandler. Without the reset, the wait below could be
  // satisfied by a handle left over from that test.
  g_server_conn = nullptr;
  kivo_ipc_server_callbacks_t scb = {grab_on_connect, nullptr};
  kivo_handle_t s = kivo_ipc_create(name.c_str(), 4, &scb);
  ASSERT_NE(nullptr, s);
  auto cb = client_callbacks(&side);
  kivo_handle_t c = kivo_ipc_open(name.c_str(), unique_name("c").c_str(), &cb);
  ASSERT_NE(nullptr, c);
  ASSERT_TRUE(wait_until([&] { return g_server_conn.load() != nullptr; }));
  EXPECT_FALSE(kivo_ipc_destroy(g_server_conn.load()));
  // It still works, both ways.
  int r = 0;
  EXPECT_EQ(0, kivo_ipc_call(c, 1, nullptr, &r, nullptr));
  EXPECT_EQ(0, kivo_ipc_call(g_server_conn.load(), 1, nullptr, &r, nullptr));
  EXPECT_TRUE(kivo_ipc_destroy(c));
  EXPECT_TRUE(kivo_ipc_destroy(s));
}

// A connection destroyed from inside its own handler: the destroy does not
// wait for that handler, and the object goes when the handler ends.
TEST(IpcEndpoints, DestroyFromOwnHandler) {
  std::string name = unique_name("selfd");
  static std::atomic<int> destroyed{0};
  g_server_conn = nullptr;
  destroyed = 0;
  kivo_ipc_server_callbacks_t scb = {grab_on_connect, nullptr};
  kivo_handle_t s = kivo_ipc_create(name.c_str(), 4, &scb);
  ASSERT_NE(nullptr, s);
  kivo_ipc_conn_callbacks_t cb = {
      echo_on_connected, echo_on_disconnected,
      [](kivo_handle_t conn, uint32_t func_id, kivo_handle_t, kivo_handle_t *, void *) {
        // 0 means that the handler has not run, 1 that the destroy succeeded and 2 that it was
        // refused. The variable is static because a lambda that becomes a plain function pointer
        // can capture nothing.
        if (func_id == 42) destroyed = kivo_ipc_destroy(conn) ? 1 : 2;
        return 0;
      },
      nullptr};
  kivo_handle_t c = kivo_ipc_open(name.c_str(), unique_name("c").c_str(), &cb);
  ASSERT_NE(nullptr, c);
  ASSERT_TRUE(wait_until([&] { return g_server_conn.load() != nullptr; }));
  // Sent as a post, since no answer can be expected over a connection that its own handler is
  // taking down. The test does not destroy `c` again afterwards, because the handler has already
  // done so.
  EXPECT_EQ(0, kivo_ipc_call(g_server_conn.load(), 42, nullptr, nullptr, nullptr));
  EXPECT_TRUE(wait_until([&] { return destroyed.load() != 0; }));
  EXPECT_EQ(1, destroyed.load());
  EXPECT_TRUE(kivo_ipc_destroy(s));
}

// --- other processes ------------------------------------------------------------

// The echo server in a helper process, until it is killed (or 60 s pass).
KIVO_TEST_HELPER(ipc_echo_server) {
  // argv[0] is the name to serve under. The exit codes tell a missing argument or failed start (2)
  // from a server that could not be created (3).
  if (argc < 1 || !kivo_init()) return 2;
  static Echo side;
  kivo_ipc_server_callbacks_t scb = {echo_on_connect, &side};
  kivo_handle_t s = kivo_ipc_create(argv[0], 64, &scb);
  if (s == nullptr) return 3;
  // 600 * 100 ms is the 60 seconds. The limit makes the helper end by itself if the test process
  // dies before it can kill it.
  for (int i = 0; i < 600; ++i) kivo_systick_sleep(100);
  kivo_ipc_destroy(s);
  kivo_uninit();
  return 0;
}

// Starts this same test binary again with a --kivo-helper flag, so a helper has the same library
// code as the tests. The owner's scope decides how long the process lives, and the destructor
// kills it without giving it a chance to clean up, which is what the tests of lost peers want.
class Child {
 public:
  Child(const char *helper, const std::string &arg) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string flag = std::string("--kivo-helper=") + helper;
      execl("/proc/self/exe", "/proc/self/exe", flag.c_str(), arg.c_str(), (char *)nullptr);
      // Reached only if execl failed. _exit leaves without running the exit handlers that the
      // child inherited from the test process.
      _exit(127);
    }
  }
  ~Child() { kill_now(); }
  void kill_now() {
    // After a kill pid_ is -1, so the destructor does nothing after an explicit kill_now. The
    // check also covers a failed fork; kill with a pid of -1 would signal every process that the
    // user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Collects the exit status, so that the killed helper does not remain as a zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A helper process needs a moment before its name can be reached, and opens fail until then. Up to
// 100 tries with 50 ms between them give it at least 5 seconds. The result is null if the last try
// fails as well.
kivo_handle_t open_retry(const std::string &name, const std::string &caller,
                         kivo_ipc_conn_callbacks_t *cb) {
  for (int i = 0; i < 100; ++i) {
    if (kivo_handle_t c = kivo_ipc_open(name.c_str(), caller.c_str(), cb)) return c;
    kivo_systick_sleep(50);
  }
  return nullptr;
}

// The echo server in another process and a client of it here.
class IpcProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = unique_name("psrv");
    server_ = std::make_unique<Child>("ipc_echo_server", name_);
    auto cb = client_callbacks(&side_);
    c_ = open_retry(name_, unique_name("pcli"), &cb);
    // There is no TearDown here: each test destroys c_ itself, and the server process is killed
    // when the fixture goes away.
    ASSERT_NE(nullptr, c_);
  }
  std::string name_;
  std::unique_ptr<Child> server_;
  Echo side_;
  kivo_handle_t c_ = nullptr;
};

TEST_F(IpcProcesses, CallsPostsAndNestedCalls) {
  kivo_handle_t c = c_;
  Echo &side = side_;
  kivo_handle_t in = u32(8);
  int r = 0;
  kivo_handle_t out = nullptr;
  ASSERT_EQ(0, kivo_ipc_call(c, 1, in, &r, &out));
  EXPECT_EQ(1, r);
  EXPECT_EQ(8u, as_u32(out));
  kivo_data_free(out);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, kivo_ipc_call(c, 3, in, nullptr, nullptr));
  // The posts run on their own schedule in the other process, so the counter is asked for
  // repeatedly through function 7 until it shows all 20.
  EXPECT_TRUE(
      wait_until([&] { return kivo_ipc_call(c, 7, nullptr, &r, nullptr) == 0 && r == 20; }));
  ASSERT_EQ(0, kivo_ipc_call(c, 4, in, &r, nullptr));  // calls back our function 1
  EXPECT_EQ(1001, r);
  // Of all the calls in this test only the one made by the server's function 4 came back to this
  // side. Its result of 1001 is 1000 plus the one value echoed here.
  EXPECT_EQ(1, side.calls.load());
  kivo_data_free(in);
  EXPECT_TRUE(kivo_ipc_destroy(c));
}

TEST_F(IpcProcesses, ServerKilledMidCallEndsTheCallSoon) {
  kivo_handle_t c = c_;
  Echo &side = side_;
  std::thread killer([&] {
    kivo_systick_sleep(300);
    server_->kill_now();
  });
  kivo_handle_t in = u32(10000);
  int r = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The handler would sleep 10 seconds, and the server is killed after 300 ms. Returning within
  // 2.5 seconds shows that the call was ended by the loss of the connection and not by a time-out.
  EXPECT_EQ(-213, kivo_ipc_call(c, 2, in, &r, nullptr));
  auto took = std::chrono::steady_clock::now() - t0;
  killer.join();
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(-8, r);
  EXPECT_TRUE(wait_until([&] { return side.disconnected.load() == 1; }));
  EXPECT_EQ(-4, kivo_ipc_call(c, 1, nullptr, &r, nullptr));
  kivo_data_free(in);
  EXPECT_TRUE(kivo_ipc_destroy(c));
  // The loss was already reported when the server died, so destroying the handle afterwards must
  // not report it a second time.
  EXPECT_EQ(1, side.disconnected.load());
}

TEST(IpcReconnect, AsyncOpenReconnectsAfterServerRestart) {
  std::string name = unique_name("asrv");
  Echo side;
  auto cb = client_callbacks(&side);
  kivo_handle_t c = kivo_ipc_open_async(name.c_str(), unique_name("acli").c_str(), &cb);
  ASSERT_NE(nullptr, c);
  int r = 0;
  EXPECT_EQ(-4, kivo_ipc_call(c, 1, nullptr, &r, nullptr));  // nobody there yet
  {
    // The server process lives only inside this block. Its destructor kills it at the closing
    // brace, and the client, still open, has to notice that and find the second server under the
    // same name.
    Child server("ipc_echo_server", name);
    ASSERT_TRUE(wait_until([&] { return side.connected.load() == 1; }, 10000));
    EXPECT_EQ(0, kivo_ipc_call(c, 1, nullptr, &r, nullptr));
  }
  ASSERT_TRUE(wait_until([&] { return side.disconnected.load() == 1; }));
  {
    Child server("ipc_echo_server", name);
    ASSERT_TRUE(wait_until([&] { return side.connected.load() == 2; }, 10000));
    EXPECT_EQ(0, kivo_ipc_call(c, 1, nullptr, &r, nullptr));
    EXPECT_EQ(1, side.disconnected.load());
    EXPECT_TRUE(kivo_ipc_destroy(c));
  }
  EXPECT_EQ(2, side.disconnected.load());  // the destroy reports the live one
}

// --- a raw peer with hand-made frames --------------------------------------------

class RawPeer : public IpcLocal {
 protected:
  // Connects by hand to the server that the base fixture made. The peer binds a name of its own
  // first, then connects and reads the greeting of 21 bytes, so that the first bytes a test reads
  // afterwards belong to a frame.
  void SetUp() override {
    IpcLocal::SetUp();
    sock_ = kivo_socket_create_tcp_local();
    ASSERT_NE(nullptr, sock_);
    ASSERT_EQ(0, kivo_socket_bind_local(sock_, unique_name("raw").c_str()));
    ASSERT_EQ(0, kivo_socket_connect_local(sock_, name_.c_str()));
    fd_ = kivo_socket_get_fd(sock_);
    std::vector<uint8_t> nego = read_exact(21, 3000);
    ASSERT_EQ(21u, nego.size());
    EXPECT_EQ(0, memcmp(nego.data(), KIVO_IPC_NEGOTIATION, 21));
  }
  void TearDown() override {
    // The raw socket is closed before the server is destroyed, so the server sees an ordinary
    // disconnect of this peer.
    kivo_socket_destroy(sock_);
    IpcLocal::TearDown();
  }
  // Returns what has arrived when the time is up or the other side closes, so callers have to
  // compare the size. It never asks for more than is still missing, which keeps the bytes of the
  // next frame in the socket for the next read.
  std::vector<uint8_t> read_exact(size_t n, int timeout_ms) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     end - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      std::vector<uint8_t> b(n - out.size());
      ssize_t got = recv(fd_, b.data(), b.size(), 0);
      if (got <= 0) break;
      out.insert(out.end(), b.begin(), b.begin() + got);
    }
    return out;
  }
  // One response frame: its seq_num, return value and output bytes; false
  // when none comes within the time.
  bool response(uint8_t *seq, int32_t *ret, std::vector<uint8_t> *args, int timeout_ms = 3000) {
    auto head = read_exact(9, timeout_ms);
    if (head.size() != 9) return false;
    EXPECT_EQ(0, memcmp(head.data(), "STX", 3));
    EXPECT_EQ(KIVO_IPC_CMD_RESPONSE, head[4]);
    uint32_t len = wire::get_be32(head.data() + 5);
    // The header gives the length of the data only, so 3 more bytes are read for the end tag. A
    // response to a parsed request holds at least the function id and the return value, hence the
    // lower limit of 8.
    auto body = read_exact(len + 3, 5000);
    if (body.size() != len + 3 || len < 8) return false;
    EXPECT_EQ(0, memcmp(body.data() + len, "ETX", 3));
    *seq = head[3];
    *ret = (int32_t)wire::get_be32(body.data() + 4);
    args->assign(body.begin() + 8, body.begin() + len);
    return true;
  }
  // Lays out function id, the flag asking for output, the encoded values and the end byte. With
  // kArgs42 that is 8 + 5 + 1 = 14 bytes; frame() then adds the header and tail.
  static std::vector<uint8_t> request(uint32_t func_id, const std::vector<uint8_t> &args) {
    std::vector<uint8_t> d(8);
    wire::put_be32(d.data(), func_id);
    wire::put_be32(d.data() + 4, 1);
    d.insert(d.end(), args.begin(), args.end());
    d.push_back(0);
    return d;
  }
  // A step of 0 sends everything in one write. MSG_NOSIGNAL makes a send on a closed connection
  // fail with an error, where the default SIGPIPE would end the whole test program.
  void send_bytes(const std::vector<uint8_t> &b, size_t step = 0) {
    if (step == 0) step = b.size();
    for (size_t pos = 0; pos < b.size(); pos += step) {
      size_t n = std::min(step, b.size() - pos);
      ASSERT_EQ((ssize_t)n, send(fd_, b.data() + pos, n, MSG_NOSIGNAL));
    }
  }
  // Any one frame: its seq_num, cmd and data; false when none comes in time.
  bool read_frame(uint8_t *seq, uint8_t *cmd, std::vector<uint8_t> *data, int timeout_ms = 3000) {
    auto head = read_exact(9, timeout_ms);
    if (head.size() != 9) return false;
    uint32_t len = wire::get_be32(head.data() + 5);
    auto body = read_exact(len + 3, 5000);
    if (body.size() != len + 3) return false;
    *seq = head[3];
    *cmd = head[4];
    data->assign(body.begin(), body.begin() + len);
    return true;
  }
  // What this peer answers to a call of the server: no output.
  static std::vector<uint8_t> reply(uint8_t seq, uint32_t func_id, int32_t ret) {
    // The ninth byte stays 0 and is the end byte of an empty list of values.
    std::vector<uint8_t> d(9);
    wire::put_be32(d.data(), func_id);
    wire::put_be32(d.data() + 4, (uint32_t)ret);
    return frame(seq, KIVO_IPC_CMD_RESPONSE, d);
  }
  // A call of `func_id` on a thread of its own, so the peer can answer it.
  struct BackgroundCall {
    std::atomic<int> rc{1}, ret{0};
    // Declared after rc and ret on purpose. Members are built in order and destroyed in reverse,
    // so the atomics exist before the thread writes to them, and the jthread has joined before
    // they go.
    std::jthread thread;
    BackgroundCall(kivo_handle_t conn, uint32_t func_id)
        : thread([this, conn, func_id] {
            int r = 0;
            rc = kivo_ipc_call(conn, func_id, nullptr, &r, nullptr);
            ret = r;
          }) {}
  };
  // The server's side of this peer's connection, which calls the peer.
  kivo_handle_t server_conn() {
    // Waits first, because the server side registers its handle on another thread. Null is
    // returned after the time-out, and the tests check for it.
    if (!wait_until([&] { return server_side_.connected.load() == 1; })) return nullptr;
    std::lock_guard<std::mutex> lock(server_side_.mu);
    return server_side_.conns[0];
  }
  kivo_handle_t sock_ = nullptr;
  int fd_ = -1;
};

// One encoded number: the tag and 42 in four big-endian bytes. The end byte is left out, as
// request() appends it; comparisons with an answer have to add it.
const std::vector<uint8_t> kArgs42 = {0x05, 0, 0, 0, 42};

TEST_F(RawPeer, FrameSplitAtEveryByte) {
  auto f = frame(5, KIVO_IPC_CMD_REQUEST, request(1, kArgs42));
  send_bytes(f, 1);
  uint8_t seq = 0;
  int32_t ret = 0;
  std::vector<uint8_t> args;
  ASSERT_TRUE(response(&seq, &ret, &args));
  EXPECT_EQ(5, seq);
  EXPECT_EQ(1, ret);
  std::vector<uint8_t> want = kArgs42;
  want.push_back(0);
  EXPECT_EQ(want, args);
}

TEST_F(RawPeer, TwoFramesInOneWriteAndResynchronisation) {
  std::vector<uint8_t> bytes;
  auto add = [&](const std::vector<uint8_t> &f) { bytes.insert(bytes.end(), f.begin(), f.end()); };
  add(frame(1, KIVO_IPC_CMD_REQUEST, request(1, kArgs42)));
  add(frame(2, KIVO_IPC_CMD_REQUEST, request(1, {})));
  add(frame(3, KIVO_IPC_CMD_REQUEST, request(1, kArgs42), "EXT"));  // bad end tag
  add(frame(4, KIVO_IPC_CMD_REQUEST, {}));                          // too short: dropped
  // A header that claims one byte more than allowed, again without data. The single "S" and frame
  // 7 follow directly, so the server has to drop this header and still recognise "SSTX" behind it.
  std::vector<uint8_t> too_long(9);
  wire::frame_header(too_long.data(), 6, KIVO_IPC_CMD_REQUEST, KIVO_IPC_MAX_DATA_LEN + 1);
  add(too_long);
  add({'S'});
  add(frame(7, KIVO_IPC_CMD_REQUEST, request(1, kArgs42)));  // after "S": "SSTX"
  add(frame(8, KIVO_IPC_CMD_HEARTBEAT, {}));
  add(frame(9, 99, request(1, {})));  // unknown command
  add(frame(10, KIVO_IPC_CMD_REQUEST, request(1, {})));
  send_bytes(bytes);
  std::vector<int> seqs;
  // Four answers are due: frames 1, 2, 7 and 10. Frame 3 has a broken tail, 4 is too short for a
  // request, 6 is too long, 8 is a heartbeat and 9 has an unknown command. The read with a 300 ms
  // limit at the end makes sure that no fifth answer comes.
  for (int i = 0; i < 4; ++i) {
    uint8_t seq = 0;
    int32_t ret = 0;
    std::vector<uint8_t> args;
    ASSERT_TRUE(response(&seq, &ret, &args)) << i;
    seqs.push_back(seq);
  }
  std::sort(seqs.begin(), seqs.end());  // handlers run side by side
  EXPECT_EQ((std::vector<int>{1, 2, 7, 10}), seqs);
  uint8_t seq;
  int32_t ret;
  std::vector<uint8_t> args;
  EXPECT_FALSE(response(&seq, &ret, &args, 300));
}

TEST_F(RawPeer, LargestFrameIsAnswered) {
  // A string whose encoding fills the request to exactly 524288 data bytes.
  uint32_t n = wire::kMaxArgsLen - 5;
  std::vector<uint8_t> args = {0x0F, 0, 0, 0, 0};
  wire::put_be32(args.data() + 1, n);
  args.resize(5 + n, 'q');
  auto req = request(1, args);
  // 8 bytes of function id and flag, 5 of tag and length, kMaxArgsLen - 5 of text and 1 end byte.
  // The answer replaces the flag with the return value and is just as long, so it fits too, and
  // its output is kMaxArgsLen + 1 bytes with the end byte.
  ASSERT_EQ(KIVO_IPC_MAX_DATA_LEN, req.size());
  send_bytes(frame(11, KIVO_IPC_CMD_REQUEST, req));
  uint8_t seq = 0;
  int32_t ret = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(response(&seq, &ret, &back, 10000));
  EXPECT_EQ(11, seq);
  EXPECT_EQ(1, ret);
  EXPECT_EQ(wire::kMaxArgsLen + 1, back.size());
}

// --- peers that misbehave, and limits ---------------------------------------------

// Shortens the call time-out (and with it the send deadlines) for one test.
class ShortCallTimeout {
 public:
  // The setting belongs to the process, so it holds for the server side in the same process as
  // well. The destructor sets it back to 0, also when an assertion leaves the test early.
  explicit ShortCallTimeout(uint32_t ms) { wire::set_call_timeout_ms(ms); }
  ~ShortCallTimeout() { wire::set_call_timeout_ms(0); }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(IpcLocal, RequestsWaitForOnConnectedToReturn) {
  // The server posts to the client from its on_connected and then takes its
  // time; the client's on_connected takes its time too.
  server_side_.post_from_on_connected = true;
  server_side_.on_connected_sleep_ms = 300;
  client_side_.on_connected_sleep_ms = 200;
  ASSERT_NE(nullptr, open_client());
  int r = -1;
  ASSERT_EQ(0, kivo_ipc_call(client_, 9, nullptr, &r, nullptr));
  // Function 9 returns how many times on_connected had got past its sleep. Had the request been
  // handled during the server's 300 ms sleep, the answer would be 0.
  EXPECT_EQ(1, r);  // the server's on_connected had returned
  ASSERT_TRUE(wait_until([&] { return client_side_.posts.load() == 1; }));
  EXPECT_EQ(0, server_side_.calls_before_connected.load());
  EXPECT_EQ(0, client_side_.calls_before_connected.load());
}

TEST_F(IpcLocal, CallFromClientOnConnectedIsAnswered) {
  client_side_.call_from_on_connected = true;
  ASSERT_NE(nullptr, open_client());
  // Checked without waiting, because the open returns only after the client's on_connected has
  // finished, and that includes the call made in it. The result 1 is the count of the one value
  // sent.
  EXPECT_EQ(1, client_side_.on_connected_call_ret.load());
}

TEST_F(IpcLocal, TimedOutCallLeavesRetUntouched) {
  ASSERT_NE(nullptr, open_client());
  ShortCallTimeout shorter(800);
  kivo_handle_t in = u32(2500);
  // Both outputs start with marker values that a successful call would overwrite. The handle 0x1
  // is only compared and never used or freed.
  int r = 777;
  kivo_handle_t out = reinterpret_cast<kivo_handle_t>(0x1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-213, kivo_ipc_call(client_, 2, in, &r, &out));
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(777, r);
  EXPECT_EQ(reinterpret_cast<kivo_handle_t>(0x1), out);
  kivo_data_free(in);
}

// Handler threads that cannot be had: a request waits for one that runs, or
// is answered at once when none does; a post is dropped.
TEST_F(IpcLocal, RequestsWhenNoHandlerThreadCanStart) {
  ASSERT_NE(nullptr, open_client());
  // Takes the hook away again however the test ends, so that later tests can start handler
  // threads.
  struct Restore {
    ~Restore() { wire::set_handler_start_hook(nullptr); }
  } restore;
  // Idle handler threads go back to the pool after a while.
  ASSERT_TRUE(wait_until([] { return wire::handler_threads_running() == 0; }, 15000));
  wire::set_handler_start_hook([] { return false; });
  int r = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The call returns 0 because an answer did come; that the function never ran is visible only in
  // the return value. A caller has to look at both.
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, nullptr, &r, nullptr));
  EXPECT_EQ(KIVO_IPC_RET_NOT_RUN, r);
  EXPECT_LT(seconds_since(t0), 2.0);
  // A post has no answer to carry such a notice, so it returns 0 although it is dropped. The
  // counter of posts is still 0 at the end of the test.
  EXPECT_EQ(0, kivo_ipc_call(client_, 3, nullptr, nullptr, nullptr));
  // Answered after the post, which was dropped by then.
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, nullptr, &r, nullptr));
  EXPECT_EQ(KIVO_IPC_RET_NOT_RUN, r);
  EXPECT_EQ(0, server_side_.calls.load());

  // With one handler thread running, the next request waits for it.
  wire::set_handler_start_hook(nullptr);
  g_gate_open = false;
  std::atomic<int> r8{0};
  std::thread t([&] {
    int x = 0;
    if (kivo_ipc_call(client_, 8, nullptr, &x, nullptr) == 0) r8 = x;
  });
  // The one running handler must be inside function 8 before new threads are forbidden again. The
  // next request then has a thread to wait for, and it is free once the opener has raised the gate
  // after 300 ms.
  ASSERT_TRUE(wait_until([&] { return server_side_.calls.load() == 1; }));
  wire::set_handler_start_hook([] { return false; });
  std::thread opener([] {
    kivo_systick_sleep(300);
    g_gate_open = true;
  });
  kivo_handle_t in = u32(5);
  r = 0;
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, in, &r, nullptr));
  EXPECT_EQ(1, r);
  kivo_data_free(in);
  opener.join();
  t.join();
  EXPECT_EQ(8, r8.load());
  EXPECT_EQ(0, server_side_.posts.load());
}

// A client that dies while its calls still run: the server reports it at
// once and goes on accepting; the handlers end in their own time.
KIVO_TEST_HELPER(ipc_long_caller) {
  if (argc < 1 || !kivo_init()) return 2;
  auto cb = client_callbacks(nullptr);
  kivo_handle_t c = open_retry(argv[0], unique_name("long"), &cb);
  if (c == nullptr) return 3;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([c] {
      int r = 0;
      kivo_ipc_call(c, 8, nullptr, &r, nullptr);
    });
  for (auto &t : ts) t.join();
  return 0;
}

TEST_F(IpcLocal, ClientKilledDuringLongCallsDoesNotStopAccepting) {
  g_gate_open = false;
  // Opens the gate on every way out of the test. Locals are destroyed in reverse order, so the
  // helper process is ended first, then the gate opens, and the four handlers can finish before
  // TearDown destroys the server.
  struct Open {
    ~Open() { g_gate_open = true; }
  } open_gate;
  Child caller("ipc_long_caller", name_);
  ASSERT_TRUE(wait_until([&] { return server_side_.calls.load() == 4; }, 10000));
  caller.kill_now();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return server_side_.disconnected.load() == 1; }, 3000));
  EXPECT_LT(seconds_since(t0), 1.5);
  // The four handlers still wait at the gate.
  t0 = std::chrono::steady_clock::now();
  ASSERT_NE(nullptr, open_client());
  int r = 0;
  kivo_handle_t in = u32(3);
  EXPECT_EQ(0, kivo_ipc_call(client_, 1, in, &r, nullptr));
  EXPECT_EQ(1, r);
  kivo_data_free(in);
  EXPECT_LT(seconds_since(t0), 2.0);
  // The gate is still closed here, which proves that the new client was accepted and served while
  // the four handlers of the dead one were waiting.
  EXPECT_FALSE(g_gate_open.load());
}

TEST_F(IpcLocal, EveryDeadConnectionIsReapedAtOnce) {
  const int n = kivo_test::kSanitized ? 40 : 200;
  auto cb = client_callbacks(nullptr);
  std::vector<kivo_handle_t> cs;
  for (int i = 0; i < n; ++i) {
    kivo_handle_t c = kivo_ipc_open(name_.c_str(), unique_name("dead").c_str(), &cb);
    ASSERT_NE(nullptr, c);
    cs.push_back(c);
  }
  ASSERT_TRUE(wait_until([&] { return server_side_.connected.load() == n; }));
  auto t0 = std::chrono::steady_clock::now();
  // All connections are closed one after the other, and the server has to report each one. With a
  // fixed delay per dead connection, 200 of them would go beyond the 5 seconds allowed.
  for (kivo_handle_t c : cs) EXPECT_TRUE(kivo_ipc_destroy(c));
  ASSERT_TRUE(wait_until([&] { return server_side_.disconnected.load() == n; }, 10000))
      << server_side_.disconnected.load() << " of " << n;
  EXPECT_LT(seconds_since(t0), 5.0);
}

// A server that accepts, negotiates and never reads.
class DeafServer {
 public:
  explicit DeafServer(const std::string &name) {
    ls_ = kivo_socket_create_tcp_local();
    EXPECT_EQ(0, kivo_socket_bind_local(ls_, name.c_str()));
    EXPECT_EQ(0, kivo_socket_listen(ls_, 8));
    t_ = std::thread([this] {
      while (!stop_.load()) {
        kivo_handle_t s = kivo_socket_accept_local(ls_, nullptr, 0, 100);
        if (s == nullptr) continue;
        // Without the greeting the client's open would not succeed. After it the server stays
        // silent and reads nothing, so whatever the client sends piles up in the socket.
        kivo_socket_send(s, KIVO_IPC_NEGOTIATION, sizeof(KIVO_IPC_NEGOTIATION));
        peers_.push_back(s);
      }
    });
  }
  ~DeafServer() {
    stop_ = true;
    // The accept thread alone touches peers_ while it runs, so it has to be joined before the list
    // is walked. Accepts time out after 100 ms, which limits how long the join takes.
    t_.join();
    for (kivo_handle_t s : peers_) kivo_socket_destroy(s);
    kivo_socket_destroy(ls_);
  }

 private:
  kivo_handle_t ls_ = nullptr;
  std::atomic<bool> stop_{false};
  std::vector<kivo_handle_t> peers_;
  std::thread t_;
};

TEST(IpcDeadlines, CallsToAPeerThatDoesNotReadEndOnTime) {
  std::string name = unique_name("deaf");
  DeafServer deaf(name);
  ShortCallTimeout shorter(1500);
  Echo side;
  auto cb = client_callbacks(&side);
  kivo_handle_t c = open_retry(name, unique_name("dcli"), &cb);
  ASSERT_NE(nullptr, c);
  kivo_handle_t in = text(std::string(100 * 1024, 'd'));
  std::atomic<int> timed_out{0}, untouched{0}, lost{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  // Eight requests of 100 KiB share one connection that nobody empties, so sends can block once
  // the socket buffer is full. Each thread starts from 4242 to tell a return value that was left
  // alone from the -8 of a lost connection.
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      int r = 4242;
      int rc = kivo_ipc_call(c, 1, in, &r, nullptr);
      if (rc == -213 || rc == -212 || rc == -204) timed_out++;
      if (r == 4242) untouched++;
      if (r == -8) lost++;
    });
  for (auto &t : ts) t.join();
  EXPECT_LT(seconds_since(t0), 6.0);
  EXPECT_EQ(8, timed_out.load());
  // The call whose send ran out of time leaves *ret alone; a call whose
  // request had gone out and that was still waiting when that broke the
  // connection reports the loss (-8), as for any lost connection.
  EXPECT_GE(untouched.load(), 1);
  EXPECT_EQ(8, untouched.load() + lost.load());
  // The connection is broken now and reported.
  EXPECT_TRUE(wait_until([&] { return side.disconnected.load() == 1; }));
  int r = 0;
  EXPECT_EQ(-4, kivo_ipc_call(c, 1, nullptr, &r, nullptr));
  kivo_data_free(in);
  EXPECT_TRUE(kivo_ipc_destroy(c));
}

TEST_F(RawPeer, PeerThatStopsReadingCostsOnlyItsConnection) {
  ShortCallTimeout shorter(2000);
  // Many requests with large answers, and never a read.
  const uint32_t big = 60 * 1024;
  std::vector<uint8_t> args(5 + big + 1, 'x');
  args[0] = 0x0F;
  wire::put_be32(args.data() + 1, big + 1);
  args.back() = 0;
  auto f = frame(1, KIVO_IPC_CMD_REQUEST, request(1, args));
  int sent = 0;
  for (int i = 0; i < 64; ++i) {
    f[3] = (uint8_t)(i + 1);
    size_t pos = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pos < f.size() && std::chrono::steady_clock::now() < end) {
      // Does not block, so the test cannot hang when the server stops taking requests. A frame
      // that is not out after 5 seconds ends the loop, since another frame sent after half of this
      // one would be read as its data.
      ssize_t n = send(fd_, f.data() + pos, f.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        pos += (size_t)n;
      else
        kivo_systick_sleep(1);
    }
    if (pos < f.size()) break;
    ++sent;
  }
  EXPECT_GT(sent, 16);
  ASSERT_TRUE(wait_until([&] { return server_side_.calls.load() >= 8; }));
  // A well-behaved client of the same server is served as usual.
  auto t0 = std::chrono::steady_clock::now();
  // The second client shares the server with the deaf peer. Twenty calls within 2 seconds show
  // that a reply stuck on one connection does not hold up the others.
  ASSERT_NE(nullptr, open_client());
  for (int i = 0; i < 20; ++i) {
    int r = 0;
    kivo_handle_t in = u32(1);
    EXPECT_EQ(0, kivo_ipc_call(client_, 1, in, &r, nullptr));
    kivo_data_free(in);
  }
  EXPECT_LT(seconds_since(t0), 2.0);
  // The reply that could not be written broke the deaf connection.
  EXPECT_TRUE(wait_until([&] { return server_side_.disconnected.load() == 1; }, 10000));
}

TEST_F(RawPeer, OutputThatDoesNotFitGivesFuncIdAndMinusOneOnly) {
  uint32_t n = wire::kMaxArgsLen - 5;
  std::vector<uint8_t> args = {0x0F, 0, 0, 0, 0};
  wire::put_be32(args.data() + 1, n);
  args.resize(5 + n, 'q');
  // Function 6 answers with its input and one more value.
  send_bytes(frame(12, KIVO_IPC_CMD_REQUEST, request(6, args)));
  auto head = read_exact(9, 10000);
  ASSERT_EQ(9u, head.size());
  EXPECT_EQ(12, head[3]);
  // Instead of an answer with cut-off values the server sends the bare 8 bytes: the function id
  // and -1, without even an end byte. The bytes are read here directly, to pin the frame down to
  // its exact length.
  EXPECT_EQ(8u, wire::get_be32(head.data() + 5));
  auto body = read_exact(8 + 3, 5000);
  ASSERT_EQ(11u, body.size());
  EXPECT_EQ(6u, wire::get_be32(body.data()));
  EXPECT_EQ(-1, (int32_t)wire::get_be32(body.data() + 4));
  EXPECT_EQ(0, memcmp(body.data() + 8, "ETX", 3));
}

// Out of descriptors, the accept loop waits instead of spinning. The helper
// prints the CPU time its process used over three seconds of that.
KIVO_TEST_HELPER(ipc_fd_starved_server) {
  if (argc < 1 || !kivo_init()) return 2;
  kivo_ipc_server_callbacks_t scb = {echo_on_connect, nullptr};
  kivo_handle_t s = kivo_ipc_create(argv[0], 64, &scb);
  if (s == nullptr) return 3;
  int open_fds = 0;
  // Counts the descriptors already in use, so that the limit set below leaves room for about two
  // more. The clients queued by the parent then need more descriptors than the server can get.
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++open_fds;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = (rlim_t)open_fds + 2;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 4;
  printf("ready\n");
  fflush(stdout);
  kivo_systick_sleep(1500);  // the parent's clients queue up
  // User and system time of the whole process in milliseconds. A loop that retried accept without
  // a pause would add close to 3000 ms during the sleep that follows.
  auto cpu_ms = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  double c0 = cpu_ms();
  kivo_systick_sleep(3000);
  printf("cpu_ms %.0f\n", cpu_ms() - c0);
  fflush(stdout);
  // Leaves at once, without closing the server or its connections. _exit does not flush stdio,
  // hence the fflush before it.
  _exit(0);
}

TEST(IpcLimits, AcceptBacksOffWhenOutOfDescriptors) {
  std::string name = unique_name("fdsrv");
  std::vector<kivo_handle_t> clients;
  // Has to run on a thread of its own, because run_helper returns only when the helper has ended.
  // It tries every 20 ms until 20 sockets are connected or 200 tries are over, and `clients` is
  // read only after the join.
  std::thread connector([&] {
    for (int i = 0; i < 200 && clients.size() < 20; ++i) {
      kivo_systick_sleep(20);
      kivo_handle_t s = kivo_socket_create_tcp_local();
      if (kivo_socket_connect_local_with_timeout(s, name.c_str(), 200) == 0)
        clients.push_back(s);
      else
        kivo_socket_destroy(s);
    }
  });
  kivo_test::ProcResult pr = kivo_test::run_helper("ipc_fd_starved_server", {name}, {}, 20000);
  connector.join();
  for (kivo_handle_t s : clients) kivo_socket_destroy(s);
  ASSERT_EQ(0, pr.exit_code) << pr.output;
  EXPECT_GE(clients.size(), 10u);
  size_t at = pr.output.find("cpu_ms ");
  ASSERT_NE(std::string::npos, at) << pr.output;
  // "cpu_ms " is 7 characters long, so the number starts right behind it.
  double ms = atof(pr.output.c_str() + at + 7);
  EXPECT_LT(ms, 600.0) << "the accept loop spun: " << ms << " ms of CPU in 3 s";
  // One warning for the whole burst.
  size_t warns = 0;
  for (size_t p = pr.output.find("pausing accepts"); p != std::string::npos;
       p = pr.output.find("pausing accepts", p + 1))
    ++warns;
  EXPECT_EQ(1u, warns) << pr.output;
}

TEST_F(RawPeer, SequenceNumbersRunFrom255BackTo1) {
  kivo_handle_t conn = server_conn();
  ASSERT_NE(nullptr, conn);
  // Posts take numbers too, one at a time.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(0, kivo_ipc_call(conn, 1, nullptr, nullptr, nullptr));
    uint8_t seq = 0, cmd = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(read_frame(&seq, &cmd, &data)) << i;
    EXPECT_EQ(KIVO_IPC_CMD_POST, cmd);
    // Post 0 gets 1, post 254 gets 255 and post 255 gets 1 again. Each frame is read before the
    // next post is made, and 300 posts go past the turn once.
    ASSERT_EQ(i % 255 + 1, seq) << i;
  }
}

TEST_F(RawPeer, AStrayReplyLeavesALiveCallItsNumberAndItsReply) {
  kivo_handle_t conn = server_conn();
  ASSERT_NE(nullptr, conn);
  BackgroundCall caller(conn, 21);
  uint8_t live = 0, cmd = 0, seq = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(read_frame(&live, &cmd, &data));
  ASSERT_EQ(KIVO_IPC_CMD_REQUEST, cmd);
  send_bytes(reply(live, 99, 5));  // its number, another function
  // The live call keeps its number: posts meanwhile, once round all the
  // numbers, take every other one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 255 posts go once round the numbers. If the stray reply had freed the number of the waiting
  // call, one of them would be given it, and the final reply could then belong to two calls.
  for (int i = 0; i < 255; ++i) {
    ASSERT_EQ(0, kivo_ipc_call(conn, 1, nullptr, nullptr, nullptr));
    ASSERT_TRUE(read_frame(&seq, &cmd, &data));
    EXPECT_EQ(KIVO_IPC_CMD_POST, cmd);
    EXPECT_NE(live, seq) << i;
  }
  send_bytes(reply(live, 21, 7));
  caller.thread.join();
  EXPECT_EQ(0, caller.rc.load());
  EXPECT_EQ(7, caller.ret.load());
}

TEST_F(RawPeer, ALateReplyNeverCompletesTheCallAfterIt) {
  kivo_handle_t conn = server_conn();
  ASSERT_NE(nullptr, conn);
  uint8_t old_seq = 0, seq = 0, cmd = 0;
  std::vector<uint8_t> data;
  {
    // The short time-out covers the first call only. The second call runs after this block, with
    // the normal limit, and has time to see both replies.
    ShortCallTimeout quick(300);
    int r = 0;
    EXPECT_EQ(-213, kivo_ipc_call(conn, 21, nullptr, &r, nullptr));
    ASSERT_TRUE(read_frame(&old_seq, &cmd, &data));
  }
  // Once round the other numbers: the next call is where the old one was.
  for (int i = 0; i < 254; ++i) {
    ASSERT_EQ(0, kivo_ipc_call(conn, 1, nullptr, nullptr, nullptr));
    ASSERT_TRUE(read_frame(&seq, &cmd, &data)) << i;
  }
  BackgroundCall caller(conn, 21);
  ASSERT_TRUE(read_frame(&seq, &cmd, &data));
  EXPECT_NE(old_seq, seq);
  // Sent before the right reply on purpose. If the old number had been used again, the second call
  // would end here with 1, not with 2.
  send_bytes(reply(old_seq, 21, 1));  // the reply that came too late
  send_bytes(reply(seq, 21, 2));
  caller.thread.join();
  EXPECT_EQ(0, caller.rc.load());
  EXPECT_EQ(2, caller.ret.load());
}

// A call's response may come behind frames of other kinds, and frames may
// follow when no call waits any more: each is handled once, in order.
TEST_F(RawPeer, FramesAroundAResponseAreHandledAndLaterOnesToo) {
  kivo_handle_t conn = server_conn();
  ASSERT_NE(nullptr, conn);
  for (int round = 0; round < 3; ++round) {
    BackgroundCall caller(conn, 21);
    uint8_t seq = 0, cmd = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(read_frame(&seq, &cmd, &data));
    ASSERT_EQ(KIVO_IPC_CMD_REQUEST, cmd);
    std::vector<uint8_t> bytes;
    auto add = [&](const std::vector<uint8_t> &f) {
      bytes.insert(bytes.end(), f.begin(), f.end());
    };
    add(frame(50, KIVO_IPC_CMD_REQUEST, request(1, kArgs42)));
    add(frame(51, KIVO_IPC_CMD_POST, request(3, {})));
    add(reply(seq, 99, 5));  // another function's: not this call's
    add(reply(seq, 21, 30 + round));
    add(frame(52, KIVO_IPC_CMD_REQUEST, request(1, {})));
    // All five frames go out in one write, so they can reach the waiting call in one read. The two
    // that answer function 21 and 99 share a number, and only the function id shows which is the
    // call's.
    send_bytes(bytes);
    caller.thread.join();
    EXPECT_EQ(0, caller.rc.load());
    EXPECT_EQ(30 + round, caller.ret.load());
    std::set<int> answered;
    for (int i = 0; i < 2; ++i) {
      int32_t r = 0;
      std::vector<uint8_t> args;
      ASSERT_TRUE(response(&seq, &r, &args)) << round << " " << i;
      answered.insert(seq);
    }
    // Handlers run side by side, so the answers to 50 and 52 may come in either order, and a set
    // compares them without regard to it. Frame 51 is a post and shows only in the counter.
    EXPECT_EQ((std::set<int>{50, 52}), answered);
    ASSERT_TRUE(wait_until([&] { return server_side_.posts.load() == round + 1; }));
    // Some time after the call: nobody waits on the connection now.
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 1 ? 40 : 0));
    send_bytes(frame(53, KIVO_IPC_CMD_REQUEST, request(1, {})));
    int32_t r = 0;
    std::vector<uint8_t> args;
    ASSERT_TRUE(response(&seq, &r, &args)) << round;
    EXPECT_EQ(53, seq);
  }
  // The peer goes while a call waits (right after another): the call ends
  // at once, not at its time-out.
  std::jthread answer([&] {
    // Answers one call from another thread, as kivo_ipc_call below blocks this one until the reply
    // is there. The join before the next call keeps two readers from sharing the socket.
    uint8_t seq = 0, cmd = 0;
    std::vector<uint8_t> data;
    if (read_frame(&seq, &cmd, &data)) send_bytes(reply(seq, 21, 1));
  });
  int r1 = 0;
  EXPECT_EQ(0, kivo_ipc_call(conn, 21, nullptr, &r1, nullptr));
  EXPECT_EQ(1, r1);
  answer.join();
  auto t0 = std::chrono::steady_clock::now();
  BackgroundCall caller(conn, 21);
  uint8_t seq = 0, cmd = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(read_frame(&seq, &cmd, &data));
  ::shutdown(fd_, SHUT_RDWR);
  caller.thread.join();
  EXPECT_EQ(-213, caller.rc.load());
  EXPECT_EQ(-8, caller.ret.load());
  EXPECT_LT(seconds_since(t0), 10.0);
}

TEST_F(RawPeer, APostGetsNoResponse) {
  send_bytes(frame(40, KIVO_IPC_CMD_POST, request(3, {})));
  ASSERT_TRUE(wait_until([&] { return server_side_.posts.load() == 1; }));
  uint8_t seq = 0, cmd = 0;
  std::vector<uint8_t> data;
  EXPECT_FALSE(read_frame(&seq, &cmd, &data, 500)) << "a frame with seq_num " << (int)seq;
}

// --- scale -----------------------------------------------------------------------

int count_fds() {
  int n = 0;
  // F_GETFD fails on a number that is not open, so this counts without opening anything itself.
  // Descriptors numbered 65536 or higher would be missed.
  for (int fd = 0; fd < 65536; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// Opens all connections first, lets one thread per connection line up, then starts them together.
// The result is the elapsed time divided by the calls of all clients, so it measures throughput
// and not the wait of one call: 20000 calls in one second give 50 us. The latencies are printed
// separately.
double cost_per_call_us(const std::string &name, int clients, int calls_each) {
  std::vector<kivo_handle_t> conns;
  auto cb = client_callbacks(nullptr);
  for (int i = 0; i < clients; ++i) {
    kivo_handle_t c = kivo_ipc_open(name.c_str(), unique_name("sc").c_str(), &cb);
    EXPECT_NE(nullptr, c);
    if (c == nullptr) break;
    conns.push_back(c);
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Each call's latency, for how fairly the clients are served.
  std::vector<std::vector<double>> lat(conns.size());
  for (size_t i = 0; i < conns.size(); ++i)
    ts.emplace_back([&, i] {
      kivo_handle_t c = conns[i];
      ready++;
      while (!go.load()) std::this_thread::yield();
      kivo_handle_t in = u32(1);
      for (int k = 0; k < calls_each; ++k) {
        int r = 0;
        auto c0 = std::chrono::steady_clock::now();
        if (kivo_ipc_call(c, 1, in, &r, nullptr) == 0 && r == 1) ok++;
        lat[i].push_back(seconds_since(c0) * 1000);
      }
      kivo_data_free(in);
    });
  while (ready.load() < (int)conns.size()) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto &t : ts) t.join();
  double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(clients * calls_each, ok.load());
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  if (!all.empty())
    printf("ipc scale: %d clients, latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", clients,
           all[all.size() / 2], all[(size_t)(0.99 * (all.size() - 1))], all.back());
  for (kivo_handle_t c : conns) EXPECT_TRUE(kivo_ipc_destroy(c));
  return us / (clients * calls_each);
}

TEST(IpcScale, ThousandClientsCallAtOnce) {
#ifdef IPC_TEST_SANITIZED
  GTEST_SKIP() << "scale case runs in the normal build only";
#endif
  std::string name = unique_name("scale");
  kivo_ipc_server_callbacks_t scb = {echo_on_connect, nullptr};
  int fds0 = count_fds();
  uint32_t threads0 = kivo_thread_count();
  kivo_handle_t s = kivo_ipc_create(name.c_str(), 1100, &scb);
  ASSERT_NE(nullptr, s);
  for (int clients : {10, 100, 1000}) {
    double us = cost_per_call_us(name, clients, clients == 1000 ? 20 : 200);
    printf("ipc scale: %d clients, %.2f us per call\n", clients, us);
    RecordProperty("us_per_call_" + std::to_string(clients), std::to_string(us));
  }
  EXPECT_TRUE(kivo_ipc_destroy(s));
  // Every connection, thread and descriptor is gone again (the pool's
  // workers stay).
  EXPECT_TRUE(wait_until([&] { return count_fds() == fds0; }));
  // Pool threads may stay, so the thread count is only held below a ceiling, while the descriptors
  // have to return to the number counted at the start.
  EXPECT_LE(kivo_thread_count(), threads0 + 256);
}

long rss_kb() {
  long kb = 0;
  if (FILE *f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof(line), f))
      if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    fclose(f);
  }
  return kb;
}

// Clients of the 10,000-peer case, in a process of their own: opens `count`
// connections, calls from 100 threads side by side, prints what it saw,
// and exits without closing (the server sees them all die at once).
KIVO_TEST_HELPER(ipc_scale_clients) {
  if (argc < 3 || !kivo_init()) return 2;
  std::string server = argv[0];
  int count = atoi(argv[1]);
  int calls_each = atoi(argv[2]);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one, since each connection takes a descriptor and the usual
  // soft limit may be below the number wanted.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  auto cb = client_callbacks(nullptr);
  std::vector<kivo_handle_t> conns;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    kivo_handle_t c = open_retry(server, unique_name("s10k"), &cb);
    if (c == nullptr) {
      printf("open failed at %d\n", i);
      return 3;
    }
    conns.push_back(c);
  }
  printf("opened %d in %.2f s\n", count, seconds_since(t0));
  const int threads = std::min(100, count);
  std::vector<std::vector<double>> lat(threads);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Thread t calls the connections t, t + threads, t + 2 * threads and so on. With 1000
  // connections, thread 7 has 7, 107 up to 907. No two threads share a connection, and each round
  // of k visits all of its own before the next begins.
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      kivo_handle_t in = u32(1);
      for (int k = 0; k < calls_each; ++k)
        for (size_t i = (size_t)t; i < conns.size(); i += (size_t)threads) {
          int r = 0;
          auto c0 = std::chrono::steady_clock::now();
          if (kivo_ipc_call(conns[i], 1, in, &r, nullptr) == 0 && r == 1) ok++;
          lat[t].push_back(seconds_since(c0) * 1000);
        }
      kivo_data_free(in);
    });
  for (auto &t : ts) t.join();
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0 : all[(size_t)(p * (all.size() - 1))]; };
  printf("calls %d ok %d p50_ms %.3f p99_ms %.3f max_ms %.3f\n", (int)all.size(), ok.load(),
         pct(0.5), pct(0.99), all.empty() ? 0 : all.back());
  printf("client rss_kb %ld threads %u\n", rss_kb(), kivo_thread_count());
  fflush(stdout);
  // _exit skips all clean-up, so the kernel closes the connections together and the server has to
  // cope with the mass loss. The output was flushed just before because _exit would discard it.
  _exit(0);
}

TEST(IpcScale, TenThousandPeersInProcessesOfTheirOwn) {
  // Full size only where nothing else runs beside it (its own CTest entry);
  // the smaller sanitizer case runs anywhere.
  if (!kivo_test::kSanitized && getenv("KIVO_IPC_SCALE_ALONE") == nullptr)
    GTEST_SKIP() << "runs alone: ctest -R IpcScale.TenThousandPeersAlone, or set "
                    "KIVO_IPC_SCALE_ALONE=1";
  // The peers are split evenly, 1000 for each of 10 processes or 100 for each of 4. The numbers
  // must divide without remainder, as the check on the total expects peers * calls_each calls.
  const int peers = kivo_test::kSanitized ? 400 : 10000;
  const int procs = kivo_test::kSanitized ? 4 : 10;
  const int calls_each = kivo_test::kSanitized ? 2 : 5;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < (rlim_t)peers + 512)
    GTEST_SKIP() << "ulimit -n " << lim.rlim_max << " is below " << peers + 512;
  rlimit old = lim;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  struct Restore {
    rlimit l;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &l); }
  } restore{old};
  // Every peer is a thread on each side, below the machine's limits.
  long pid_max = 0, threads_max = 0;
  if (FILE *f = fopen("/proc/sys/kernel/pid_max", "r")) {
    if (fscanf(f, "%ld", &pid_max) != 1) pid_max = 0;
    fclose(f);
  }
  if (FILE *f = fopen("/proc/sys/kernel/threads-max", "r")) {
    if (fscanf(f, "%ld", &threads_max) != 1) threads_max = 0;
    fclose(f);
  }
  long in_use = 0;
  if (FILE *f = fopen("/proc/loadavg", "r")) {
    double a, b, c;
    long run;
    if (fscanf(f, "%lf %lf %lf %ld/%ld", &a, &b, &c, &run, &in_use) != 5) in_use = 0;
    fclose(f);
  }
  // A limit file that cannot be read leaves its value at 0, so there is no room and the test is
  // skipped instead of run blindly. The full size needs 2 * 10000 + 2000 = 22000 free threads.
  long room = std::min(pid_max, threads_max) - in_use;
  rlimit nproc{};
  getrlimit(RLIMIT_NPROC, &nproc);
  if (getuid() != 0 && nproc.rlim_cur != RLIM_INFINITY)
    room = std::min(room, (long)nproc.rlim_cur - in_use);
  if (room < 2L * peers + 2000)
    GTEST_SKIP() << "room for " << room << " more threads, " << 2L * peers + 2000 << " needed";

  std::string name = unique_name("s10k");
  Echo side;
  kivo_ipc_server_callbacks_t scb = {echo_on_connect, &side};
  uint32_t threads0 = kivo_thread_count();
  long rss0 = rss_kb();
  kivo_handle_t s = kivo_ipc_create(name.c_str(), (uint32_t)peers + 100, &scb);
  ASSERT_NE(nullptr, s);
  std::atomic<bool> sampling{true};
  std::atomic<long> rss_peak{0};
  std::atomic<uint32_t> threads_peak{0};
  // Samples memory and thread count every 100 ms, and is the only writer of the two peaks. Until
  // it is joined below the checks are EXPECT only: leaving the function while this thread is
  // joinable would end the program.
  std::thread sampler([&] {
    while (sampling.load()) {
      rss_peak = std::max(rss_peak.load(), rss_kb());
      threads_peak = std::max(threads_peak.load(), kivo_thread_count());
      kivo_systick_sleep(100);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  std::vector<kivo_test::ProcResult> results(procs);
  std::vector<std::thread> runners;
  for (int p = 0; p < procs; ++p)
    runners.emplace_back([&, p] {
      results[p] = kivo_test::run_helper(
          "ipc_scale_clients", {name, std::to_string(peers / procs), std::to_string(calls_each)},
          {}, 240000);
    });
  for (auto &r : runners) r.join();
  double run_s = seconds_since(t0);
  int ok = 0, calls = 0;
  double p99 = 0, max_ms = 0;
  for (auto &r : results) {
    EXPECT_EQ(0, r.exit_code) << r.output;
    size_t at = r.output.find("calls ");
    // A helper that failed prints no such line and is left out of the sums. Its exit code has been
    // reported, and the total of calls below comes out too small.
    if (at == std::string::npos) continue;
    int c = 0, k = 0;
    double p50 = 0, q99 = 0, mx = 0;
    sscanf(r.output.c_str() + at, "calls %d ok %d p50_ms %lf p99_ms %lf max_ms %lf", &c, &k, &p50,
           &q99, &mx);
    calls += c;
    ok += k;
    p99 = std::max(p99, q99);
    max_ms = std::max(max_ms, mx);
  }
  EXPECT_EQ(peers * calls_each, calls);
  EXPECT_EQ(calls, ok) << "every call is answered";
  EXPECT_EQ(peers, side.connected.load());
  // The client processes are gone: every peer is reported and reaped.
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return side.disconnected.load() == peers; }, 60000))
      << side.disconnected.load() << " of " << peers;
  double reap_s = seconds_since(t1);
  EXPECT_TRUE(wait_until([&] { return kivo_thread_count() <= threads0 + 256 + 8; }, 30000))
      << kivo_thread_count();
  sampling = false;
  sampler.join();
  printf(
      "ipc 10k: %d peers in %d processes, %d calls answered in %.1f s, worst p99 %.2f ms, max "
      "%.1f ms; server rss %ld -> %ld kB peak, threads %u -> %u peak; all reaped %.2f s after "
      "the clients died\n",
      peers, procs, ok, run_s, p99, max_ms, rss0, rss_peak.load(), threads0, threads_peak.load(),
      reap_s);
  for (auto &r : results) {
    size_t at = r.output.find("client rss_kb");
    if (at != std::string::npos)
      printf("  %s", r.output.substr(at, r.output.find('\n', at) - at + 1).c_str());
  }
  EXPECT_LT(reap_s, 30.0);
  EXPECT_TRUE(kivo_ipc_destroy(s));
}

// --- the capture dissector ----------------------------------------------------------

// Relays one client to the server and keeps every chunk it passes on, with
// its direction, for a capture file.
class Relay {
 public:
  Relay(const std::string &listen_name, const std::string &server_name)
      : server_name_(server_name) {
    listen_ = kivo_socket_create_tcp_local();
    EXPECT_EQ(0, kivo_socket_bind_local(listen_, listen_name.c_str()));
    EXPECT_EQ(0, kivo_socket_listen(listen_, 4));
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    kivo_socket_destroy(listen_);
  }
  struct Chunk {
    bool to_server;
    std::vector<uint8_t> bytes;
  };
  // Ends the relay as well: the thread is stopped and joined before the list is returned, so it
  // cannot grow while it is copied. The destructor then finds nothing left to join.
  std::vector<Chunk> chunks() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return chunks_;
  }

 private:
  void run() {
    kivo_handle_t client = nullptr;
    while (!stop_ && client == nullptr) client = kivo_socket_accept_local(listen_, nullptr, 0, 100);
    if (client == nullptr) return;
    kivo_handle_t up = kivo_socket_create_tcp_local();
    kivo_socket_bind_local(up, unique_name("relay").c_str());
    while (!stop_ && kivo_socket_connect_local(up, server_name_.c_str()) != 0)
      kivo_systick_sleep(20);
    int fds[2] = {kivo_socket_get_fd(client), kivo_socket_get_fd(up)};
    while (!stop_) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      // The 50 ms limit lets the loop look at stop_ even when neither side sends anything.
      if (poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        std::vector<uint8_t> b(65536);
        ssize_t n = recv(fds[i], b.data(), b.size(), 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        b.resize((size_t)n);
        send(fds[1 - i], b.data(), b.size(), MSG_NOSIGNAL);
        // Index 0 is the client's socket, so bytes read there are going to the server. A chunk is
        // whatever one recv returned; it can hold several frames or only a part of one.
        chunks_.push_back({i == 0, b});
      }
      if (closed) break;
    }
    kivo_socket_destroy(client);
    kivo_socket_destroy(up);
  }
  std::string server_name_;
  kivo_handle_t listen_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Chunk> chunks_;
};

// A pcap file of Linux cooked packets, protocol 0x88B5, one per chunk (cut
// over several where one packet of the capture cannot hold it).
void write_pcap(const std::string &path, const std::vector<Relay::Chunk> &chunks) {
  std::vector<kivo_test::SllChunk> sll;
  for (const auto &c : chunks)
    sll.push_back({c.to_server, std::string(c.bytes.begin(), c.bytes.end())});
  kivo_test::write_sll_pcap(path, sll);
}

TEST(IpcDissector, DecodesFramesCapturedBetweenTwoProcesses) {
  std::string tshark = kivo_test::find_program("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  // A tshark that is installed but cannot start, for example for want of a library, leads to a
  // skip here and not to a failure of the dissector test.
  auto probe = kivo_test::run_program({tshark, "--version"}, {}, 20000);
  if (probe.exit_code != 0) GTEST_SKIP() << "tshark cannot run here: " << probe.output;
  std::string server_name = unique_name("dsrv");
  std::string relay_name = unique_name("drelay");
  Child server("ipc_echo_server", server_name);
  std::vector<Relay::Chunk> chunks;
  {
    Relay relay(relay_name, server_name);
    auto cb = client_callbacks(nullptr);
    kivo_handle_t c = open_retry(relay_name, unique_name("dcli"), &cb);
    ASSERT_NE(nullptr, c);
    kivo_handle_t in = u32(42);
    kivo_data_add_tail(in, text("hello"));
    int r = 0;
    kivo_handle_t out = nullptr;
    ASSERT_EQ(0, kivo_ipc_call(c, 1, in, &r, &out));
    kivo_data_free(out);
    ASSERT_EQ(0, kivo_ipc_call(c, 3, in, nullptr, nullptr));
    // Apart from the post, so it travels in a packet of its own.
    kivo_systick_sleep(100);
    EXPECT_TRUE(
        wait_until([&] { return kivo_ipc_call(c, 7, nullptr, &r, nullptr) == 0 && r == 1; }));
    kivo_data_free(in);
    EXPECT_TRUE(kivo_ipc_destroy(c));
    chunks = relay.chunks();
  }
  ASSERT_GE(chunks.size(), 5u);
  kivo_test::TempDir dir;
  std::string cap = dir.file("ipc.pcap");
  write_pcap(cap, chunks);
  std::string lua = std::string(KIVO_SOURCE_DIR) + "/tools/wireshark/kivo_ipc.lua";
  auto r = kivo_test::run_program({tshark, "-n",
                                   "-X",   "lua_script:" + lua,
                                   "-r",   cap,
                                   "-T",   "fields",
                                   "-e",   "kivo_ipc.negotiation",
                                   "-e",   "kivo_ipc.cmd",
                                   "-e",   "kivo_ipc.seq",
                                   "-e",   "kivo_ipc.func_id",
                                   "-e",   "kivo_ipc.ret",
                                   "-e",   "kivo_ipc.value.text"},
                                  {}, 60000);
  ASSERT_EQ(0, r.exit_code) << r.output;
  const std::string &o = r.output;
  // Columns follow the -e options and are separated by tabs; a field that a packet lacks leaves
  // its column empty. The request line "2 1 1, empty, 42,hello" thus reads as command 2, sequence
  // 1, function 1, no return value and the two values.
  EXPECT_NE(std::string::npos, o.find("KIVO_IPC_NEGOTIATION\t\t\t\t\t")) << o;
  EXPECT_NE(std::string::npos, o.find("\t2\t1\t1\t\t42,hello")) << o;   // request
  EXPECT_NE(std::string::npos, o.find("\t3\t1\t1\t2\t42,hello")) << o;  // response
  EXPECT_NE(std::string::npos, o.find("\t4\t2\t3\t\t42,hello")) << o;   // post
  // The call of function 7 has sequence number 3 because the request and the post took 1 and 2.
  // This needs the first such call to see the post already counted, which the pause before it
  // allows for.
  EXPECT_NE(std::string::npos, o.find("\t3\t3\t7\t1\t")) << o;          // one post counted
}

}  // namespace
