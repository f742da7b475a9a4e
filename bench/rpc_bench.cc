// RPC endpoints on loopback TCP: round trips of 64 B and 4 KiB against raw
// socket ping-pong (the limit) and gRPC unary calls; messages per second
// sent without waiting (pipelined) from 1 and 8 threads against raw socket
// writes; element encoding and decoding against msgpack-c.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_check.h"

#include "kivo.h"
#include "kivo_rpc.h"

#ifdef KIVO_HAVE_GRPC
#include <grpcpp/grpcpp.h>

#include "rpc_bench_echo.grpc.pb.h"
#endif
#ifdef KIVO_HAVE_MSGPACK
#include <msgpack.h>
#endif

namespace {

// Compares RPC endpoints with raw sockets and gRPC for latency and throughput, and with msgpack-c
// for encoding cost. The network benchmarks create their server and client on first use and keep
// them in statics, so connection setup stays out of the timed loops and later runs reuse the
// connection. A message with kEchoId gets its text back, while one with kPostId is just counted.
// Pipelined senders compare that count with their own to limit what is in flight and, at the end,
// to confirm that everything arrived. The encoding benchmarks need no connection and work on one
// fixed set of elements.
constexpr uint32_t kEchoId = 1000;
constexpr uint32_t kPostId = 1001;
// Messages sent and not yet seen by the server, at most, when pipelining.
constexpr long kWindow = 4096;

// Binds to port 0, which makes the kernel pick an unused loopback port, then reads the number
// back. The socket is closed before returning, so the port is free for the caller to bind but is
// not reserved; KivoPair therefore tries more than once.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// ---- our endpoints -------------------------------------------------------

std::atomic<long> g_posts{0};

// Posts are counted and return without touching rsp, since their sender asks for no reply. For
// other ids, the string in element 1 is written to element 1 of the reply, which is where
// BM_round_trip_kivo looks for it.
int echo_on_msg(kivo_handle_t, uint32_t, uint32_t msg_id, kivo_rpc_msg_t *req, kivo_rpc_msg_t *rsp,
                void *) {
  if (msg_id == kPostId) {
    // Relaxed order is enough because the counter publishes no other data.
    g_posts.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  void *p = nullptr;
  uint32_t len = 0;
  if (req != nullptr && rsp != nullptr &&
      kivo_rpc_msg_get_element_ptr(req, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0)
    kivo_rpc_msg_write_element_value(rsp, 1, MSG_ELM_TYPE_STRING, p, len);
  return 0;
}
// The accepted endpoint has its own loop, separate from the one KivoPair starts on the listening
// server.
void echo_on_connect(kivo_handle_t ep, void *) { kivo_rpc_loop_start(ep); }
void echo_on_disconnect(kivo_handle_t ep, void *) { kivo_rpc_destroy(ep); }
// Runs for a connecting peer and fills in the callbacks of the new endpoint; the server's own
// callback table holds nothing but this function.
int echo_on_peer(kivo_handle_t, void *, const char *, kivo_handle_t, KIVO_RPC_CALLBACK *cb,
                 void **) {
  cb->on_msg = echo_on_msg;
  cb->on_connect = echo_on_connect;
  cb->on_disconnect = echo_on_disconnect;
  return 0;
}

// One server and one connected client for the whole run.
struct KivoPair {
  kivo_handle_t server = KIVO_INVALID_HANDLE, client = KIVO_INVALID_HANDLE;
  KivoPair() {
    kivo_rpc_init();
    KIVO_RPC_CALLBACK cb{};
    cb.size = sizeof(cb);
    cb.on_peer_connecting = echo_on_peer;
    std::string port;
    // Each attempt asks for a fresh port, since another process can take one between free_port and
    // the bind. A failed create puts the handle back to invalid, which keeps the loop going for up
    // to five tries.
    for (int i = 0; i < 5 && server == KIVO_INVALID_HANDLE; ++i) {
      port = std::to_string(free_port());
      if (kivo_rpc_server_create(nullptr, "127.0.0.1", port.c_str(), 5000, 16, &cb, nullptr,
                                 &server) != 0)
        server = KIVO_INVALID_HANDLE;
    }
    kivo_rpc_loop_start(server);
    kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", port.c_str(), 5000, nullptr,
                           nullptr, &client);
    kivo_rpc_loop_start(client);
    // Polls 1000 times at 5 ms, about 5 s in total, and stops as soon as the client is connected.
    for (int i = 0; i < 1000 && !kivo_rpc_is_connected(client); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

KivoPair &kivo_pair() {
  // Initialization of a local static runs once even when eight benchmark threads arrive together.
  // The object is not deleted, so no destructor runs at exit while endpoint loops may still be
  // using it.
  static KivoPair *p = new KivoPair;  // lives to the end of the run
  return *p;
}

// Waits up to 5 s until the receiver has counted all that was sent.
bool all_arrived(const std::atomic<long> &sent, const std::atomic<long> &received) {
  for (int i = 0; i < 5000; ++i) {
    // Reaching the count ends the wait, and equality then decides: too many messages fail at once,
    // too few fail after the timeout.
    if (received.load() >= sent.load()) return received.load() == sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void BM_round_trip_kivo(benchmark::State &state) {
  kivo_handle_t c = kivo_pair().client;
  // The argument is the payload size in bytes, 64 or 4096 as set by sizes().
  std::string payload(state.range(0), 'k');
  uint32_t seq = 0;
  for (auto _ : state) {
    kivo_rpc_msg_t *rsp = nullptr;
    // Passing &rsp and a timeout of 5000 makes this call wait for the reply, in contrast to the
    // posts below, which pass null and 0.
    int32_t rc = kivo_rpc_msg_send_single(c, ++seq, kEchoId, 1, MSG_ELM_TYPE_STRING, payload.data(),
                                          static_cast<uint32_t>(payload.size()), &rsp, 5000);
    if (rc != 0 || rsp == nullptr) {
      state.SkipWithError("no reply");
      break;
    }
    // The echo carries the request's text back.
    void *back = nullptr;
    uint32_t back_len = 0;
    // The length is compared before memcmp, so a short reply is not read past its end. The result
    // is worked out before the release, while the message that back came from still exists.
    bool same = kivo_rpc_msg_get_element_ptr(rsp, 1, MSG_ELM_TYPE_STRING, &back, &back_len) == 0 &&
                back_len == payload.size() && memcmp(back, payload.data(), back_len) == 0;
    kivo_rpc_msg_release(rsp);
    if (!KIVO_BENCH_CHECK(state, same)) break;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_pipelined_kivo(benchmark::State &state) {
  kivo_handle_t c = kivo_pair().client;
  // Shared by all threads of the benchmark, since g_posts counts their messages together and
  // cannot tell them apart.
  static std::atomic<long> sent{0};
  // Earlier runs have already raised g_posts, so sent starts from its present value. The library
  // holds every thread at the start of the timed loop until all have reached it, so this store
  // comes before the first send.
  if (state.thread_index() == 0) sent = g_posts.load();
  std::string payload(64, 'p');
  // The thread index fills the top byte to keep sequence numbers apart: thread 3 starts from
  // 0x03000000 and first sends 0x03000001. The ranges stay separate for about 16.7 million
  // messages per thread.
  uint32_t seq = static_cast<uint32_t>(state.thread_index()) << 24;
  for (auto _ : state) {
    // Holds senders back while the server lags, so that the queue of unsent data stays bounded.
    // The test and the increment below are separate steps, so threads passing together can go a
    // few messages over the window.
    while (sent.load(std::memory_order_relaxed) - g_posts.load(std::memory_order_relaxed) > kWindow)
      std::this_thread::yield();
    // Counting before the send keeps the server's count from overtaking sent, which the final
    // equality test in all_arrived relies on.
    sent.fetch_add(1, std::memory_order_relaxed);
    if (kivo_rpc_msg_send_single(c, ++seq, kPostId, 1, MSG_ELM_TYPE_STRING, payload.data(), 64,
                                 nullptr, 0) != 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  // Every post sent reaches the server.
  if (state.thread_index() == 0) KIVO_BENCH_CHECK(state, all_arrived(sent, g_posts));
  state.SetItemsProcessed(state.iterations());
}

// ---- raw sockets ---------------------------------------------------------

// A server thread per connection: echoes fixed-size records, or only
// counts them when `echo` is false.
struct RawPair {
  // The benchmark's end of the connection. The other end belongs to the server thread, which
  // closes it when it stops.
  int client = -1;
  // Held for a whole send, so records from several threads do not interleave on the shared socket.
  std::mutex send_lock;
  std::atomic<long> received{0};
  RawPair(size_t record, bool echo) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(lfd, 1);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection through the listen backlog, so one thread can connect
    // first and accept afterwards without blocking itself.
    connect(client, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int srv = accept(lfd, nullptr, nullptr);
    close(lfd);
    int one = 1;
    // Turns off Nagle's algorithm at both ends. Otherwise a small record could wait for the
    // acknowledgement of the previous one, and the benchmark would measure that delay.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The detached thread uses this object's counter, so a RawPair must outlive it. Both users
    // keep theirs behind static pointers that are not deleted.
    std::thread([this, srv, record, echo] {
      // At least 64 KiB, so one recv can collect many small records, and never smaller than a
      // record, so a partial one always has room to be completed.
      std::vector<char> buf(record > 65536 ? record : 65536);
      size_t have = 0;
      for (;;) {
        ssize_t r = recv(srv, buf.data() + have, buf.size() - have, 0);
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        // TCP keeps no record boundaries, so the count is rounded down to whole records. With
        // 88-byte records and 200 bytes held, whole is 176; the remaining 24 bytes move to the
        // front and wait for the rest.
        size_t whole = have / record * record;
        if (whole == 0) continue;
        received.fetch_add(static_cast<long>(whole / record), std::memory_order_relaxed);
        if (echo && send(srv, buf.data(), whole, MSG_NOSIGNAL) != static_cast<ssize_t>(whole))
          break;
        memmove(buf.data(), buf.data() + whole, have - whole);
        have -= whole;
      }
      close(srv);
    }).detach();
  }
};

// One recv may return part of the data, so this loops until n bytes are in. A closed connection or
// an error gives false.
bool read_all(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_round_trip_raw(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  static std::map<size_t, RawPair *> pairs;
  // One connection per record size, kept because the library calls this function repeatedly while
  // it settles on an iteration count. The map needs no lock, as this benchmark is registered
  // without extra threads.
  if (pairs[n] == nullptr) pairs[n] = new RawPair(n, true);
  int fd = pairs[n]->client;
  std::string out(n, 'r'), in(n, '\0');
  for (auto _ : state) {
    if (send(fd, out.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n) ||
        !read_all(fd, in.data(), n)) {
      state.SkipWithError("raw echo failed");
      break;
    }
    if (!KIVO_BENCH_CHECK(state, in == out)) break;
  }
  state.SetItemsProcessed(state.iterations());
}

// The same 88 bytes as our pipelined frame (24 header bytes, 64 data bytes).
void BM_pipelined_raw(benchmark::State &state) {
  static RawPair *pair = new RawPair(88, false);
  static std::atomic<long> sent{0};
  if (state.thread_index() == 0) sent = pair->received.load();
  char rec[88];
  memset(rec, 'p', sizeof(rec));
  for (auto _ : state) {
    while (sent.load(std::memory_order_relaxed) - pair->received.load(std::memory_order_relaxed) >
           kWindow)
      std::this_thread::yield();
    sent.fetch_add(1, std::memory_order_relaxed);
    // Taken after the window wait, so a thread that is yielding does not block the others from
    // sending.
    std::lock_guard<std::mutex> lock(pair->send_lock);
    if (send(pair->client, rec, sizeof(rec), MSG_NOSIGNAL) != sizeof(rec)) {
      state.SkipWithError("raw send failed");
      break;
    }
  }
  if (state.thread_index() == 0) KIVO_BENCH_CHECK(state, all_arrived(sent, pair->received));
  state.SetItemsProcessed(state.iterations());
}

// ---- gRPC ----------------------------------------------------------------

#ifdef KIVO_HAVE_GRPC
class EchoImpl final : public kivo_bench::Echo::Service {
  grpc::Status Call(grpc::ServerContext *, const kivo_bench::Blob *req,
                    kivo_bench::Blob *rsp) override {
    rsp->set_data(req->data());
    return grpc::Status::OK;
  }
};

// Keeps the service, server and client stub together. The service is declared before the server
// because the server uses it for as long as it lives, and members are destroyed in reverse order.
struct GrpcPair {
  EchoImpl service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<kivo_bench::Echo::Stub> stub;
  GrpcPair() {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    // The chosen port is written to port during this call, so the channel has to be created after
    // it.
    server = b.BuildAndStart();
    stub = kivo_bench::Echo::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                         grpc::InsecureChannelCredentials()));
  }
};

void BM_round_trip_grpc(benchmark::State &state) {
  static GrpcPair *pair = new GrpcPair;
  kivo_bench::Blob req, rsp;
  req.set_data(std::string(state.range(0), 'g'));
  for (auto _ : state) {
    // A ClientContext serves a single call, so each iteration needs a new one.
    grpc::ClientContext ctx;
    grpc::Status s = pair->stub->Call(&ctx, req, &rsp);
    if (!s.ok() || rsp.data() != req.data()) {
      state.SkipWithError("grpc call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
#endif

// ---- element encoding ----------------------------------------------------

// 16 elements: integers of each width, a string, a struct of two.
constexpr int kElements = 16;
// The array takes 24 bytes with its terminator; callers pass sizeof - 1, so 23 bytes of text are
// encoded.
const char kText[] = "element text 24 bytes..";

// Writes ids 1 to 16 with values that mostly need the full width of their type, such as 200 in a
// uint8. encode_msgpack repeats these ids and values by hand, so a change here must be made there
// too. The checks in BM_encode_kivo also depend on elements 15 and 16.
void encode_kivo(kivo_rpc_msg_t *m) {
  uint8_t u8 = 200;
  uint16_t u16 = 60000;
  uint32_t u32 = 4000000000u;
  uint64_t u64 = 0x123456789ABCDEF0ull;
  int8_t i8 = -100;
  int16_t i16 = -30000;
  int32_t i32 = -2000000000;
  int64_t i64 = -5;
  kivo_rpc_msg_write_element_value(m, 1, MSG_ELM_TYPE_UINT8, &u8, 1);
  kivo_rpc_msg_write_element_value(m, 2, MSG_ELM_TYPE_UINT16, &u16, 2);
  kivo_rpc_msg_write_element_value(m, 3, MSG_ELM_TYPE_UINT32, &u32, 4);
  kivo_rpc_msg_write_element_value(m, 4, MSG_ELM_TYPE_UINT64, &u64, 8);
  kivo_rpc_msg_write_element_value(m, 5, MSG_ELM_TYPE_INT8, &i8, 1);
  kivo_rpc_msg_write_element_value(m, 6, MSG_ELM_TYPE_INT16, &i16, 2);
  kivo_rpc_msg_write_element_value(m, 7, MSG_ELM_TYPE_INT32, &i32, 4);
  kivo_rpc_msg_write_element_value(m, 8, MSG_ELM_TYPE_INT64, &i64, 8);
  kivo_rpc_msg_write_element_value(m, 9, MSG_ELM_TYPE_STRING, kText, sizeof(kText) - 1);
  kivo_rpc_msg_write_element_value(m, 10, MSG_ELM_TYPE_UINT32, &u32, 4);
  kivo_rpc_msg_write_element_value(m, 11, MSG_ELM_TYPE_STRING, kText, sizeof(kText) - 1);
  kivo_rpc_msg_write_element_value(m, 12, MSG_ELM_TYPE_INT32, &i32, 4);
  // Elements 14 and 15 fall between begin and end and so are nested in struct 13; 16 is back at
  // the top level.
  kivo_rpc_msg_write_struct_begin(m, 13);
  kivo_rpc_msg_write_element_value(m, 14, MSG_ELM_TYPE_UINT16, &u16, 2);
  kivo_rpc_msg_write_element_value(m, 15, MSG_ELM_TYPE_STRING, kText, sizeof(kText) - 1);
  kivo_rpc_msg_write_struct_end(m);
  kivo_rpc_msg_write_element_value(m, 16, MSG_ELM_TYPE_UINT64, &u64, 8);
}

void BM_encode_kivo(benchmark::State &state) {
  // Called here as well as in KivoPair, because a filtered run may never build the pair.
  kivo_rpc_init();
  kivo_rpc_msg_t *last = nullptr;
  for (auto _ : state) {
    kivo_rpc_msg_t *m = kivo_rpc_msg_create();
    encode_kivo(m);
    benchmark::DoNotOptimize(kivo_rpc_msg_get_raw_buffer(m));
    // Releases the previous message instead of the current one, so the newest survives the loop
    // for the check below.
    kivo_rpc_msg_release(last);
    last = m;
  }
  // The last message reads back: the nested string and the last element.
  char text[64] = "";
  uint32_t text_len = 0;
  uint64_t u64 = 0;
  uint32_t u64_len = 0;
  bool right =
      last != nullptr &&
      kivo_rpc_msg_read_element(last, 15, MSG_ELM_TYPE_STRING, text, sizeof(text), &text_len) ==
          0 &&
      text_len == sizeof(kText) - 1 && memcmp(text, kText, text_len) == 0 &&
      kivo_rpc_msg_read_element(last, 16, MSG_ELM_TYPE_UINT64, &u64, sizeof(u64), &u64_len) == 0 &&
      u64 == 0x123456789ABCDEF0ull;
  kivo_rpc_msg_release(last);
  KIVO_BENCH_CHECK(state, right);
  state.SetItemsProcessed(state.iterations() * kElements);
}

// Every element's id, type and value (copied out), nested ones included.
void BM_decode_kivo(benchmark::State &state) {
  kivo_rpc_init();
  kivo_rpc_msg_t *m = kivo_rpc_msg_create();
  encode_kivo(m);
  int values = 0;
  for (auto _ : state) {
    kivo_rpc_msg_iter_t *it = nullptr;
    kivo_rpc_msg_read_begin(m, &it);
    uint64_t sum = 0;
    // Reset on each pass, so after the loop it holds the count of a single walk and not a total.
    values = 0;
    do {
      uint8_t t = kivo_rpc_msg_element_type(it);
      sum += kivo_rpc_msg_element_id(it);
      // In a do-while loop, continue jumps to the condition, so the iterator still advances past
      // the struct markers.
      if (t == MSG_ELM_TYPE_STRUCT || t == MSG_ELM_TYPE_STRUCT_END) continue;
      char v[64];
      // Set again for every element, since the call receives its address along with the buffer.
      uint32_t len = sizeof(v);
      if (kivo_rpc_msg_element_value(it, v, &len) == 0) ++values;
      sum += len + static_cast<uint8_t>(v[0]);
    } while (kivo_rpc_msg_next_element(it) == 0);
    kivo_rpc_msg_read_end(it);
    benchmark::DoNotOptimize(sum);
  }
  // Every element but the struct holds a value that was read.
  KIVO_BENCH_EXPECT(state, values, kElements - 1);
  kivo_rpc_msg_release(m);
  state.SetItemsProcessed(state.iterations() * kElements);
}

#ifdef KIVO_HAVE_MSGPACK
// The same elements as a map of id to value.
void encode_msgpack(msgpack_packer *pk) {
  // The outer map has 14 entries: ids 1 to 13 and 16. Ids 14 and 15 sit in the nested map of 2
  // under id 13. MessagePack has no end marker, so these counts must equal the pairs that follow.
  msgpack_pack_map(pk, 14);
  // Each line packs a key and then its value. The library picks the shortest form that holds an
  // integer, so id 1 takes one byte even through the uint16 call.
  msgpack_pack_uint16(pk, 1), msgpack_pack_uint8(pk, 200);
  msgpack_pack_uint16(pk, 2), msgpack_pack_uint16(pk, 60000);
  msgpack_pack_uint16(pk, 3), msgpack_pack_uint32(pk, 4000000000u);
  msgpack_pack_uint16(pk, 4), msgpack_pack_uint64(pk, 0x123456789ABCDEF0ull);
  msgpack_pack_uint16(pk, 5), msgpack_pack_int8(pk, -100);
  msgpack_pack_uint16(pk, 6), msgpack_pack_int16(pk, -30000);
  msgpack_pack_uint16(pk, 7), msgpack_pack_int32(pk, -2000000000);
  msgpack_pack_uint16(pk, 8), msgpack_pack_int64(pk, -5);
  msgpack_pack_uint16(pk, 9), msgpack_pack_str_with_body(pk, kText, sizeof(kText) - 1);
  msgpack_pack_uint16(pk, 10), msgpack_pack_uint32(pk, 4000000000u);
  msgpack_pack_uint16(pk, 11), msgpack_pack_str_with_body(pk, kText, sizeof(kText) - 1);
  msgpack_pack_uint16(pk, 12), msgpack_pack_int32(pk, -2000000000);
  msgpack_pack_uint16(pk, 13), msgpack_pack_map(pk, 2);
  msgpack_pack_uint16(pk, 14), msgpack_pack_uint16(pk, 60000);
  msgpack_pack_uint16(pk, 15), msgpack_pack_str_with_body(pk, kText, sizeof(kText) - 1);
  msgpack_pack_uint16(pk, 16), msgpack_pack_uint64(pk, 0x123456789ABCDEF0ull);
}

// The size of the packed elements, made once the same way.
size_t packed_size() {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  encode_msgpack(&pk);
  size_t n = sbuf.size;
  msgpack_sbuffer_destroy(&sbuf);
  return n;
}

void BM_encode_msgpack(benchmark::State &state) {
  size_t size = 0;
  for (auto _ : state) {
    // A new buffer per iteration puts its allocation and release inside the timing, as with the
    // message created per iteration in BM_encode_kivo.
    msgpack_sbuffer sbuf;
    msgpack_sbuffer_init(&sbuf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
    encode_msgpack(&pk);
    benchmark::DoNotOptimize(sbuf.data);
    size = sbuf.size;
    msgpack_sbuffer_destroy(&sbuf);
  }
  KIVO_BENCH_CHECK(state, size == packed_size());
  state.SetItemsProcessed(state.iterations() * kElements);
}

// Adds up keys and values recursively so that every decoded object is read. The pair 1 and 200
// contributes 201, and the text contributes its length 23 plus 101 for 'e'. Negative values wrap
// modulo 2^64, which is well defined for unsigned sums. Reading ptr[0] requires strings that are
// not empty, which holds for kText.
uint64_t walk(const msgpack_object &o) {
  switch (o.type) {
    case MSGPACK_OBJECT_MAP: {
      uint64_t s = 0;
      for (uint32_t i = 0; i < o.via.map.size; ++i)
        s += walk(o.via.map.ptr[i].key) + walk(o.via.map.ptr[i].val);
      return s;
    }
    case MSGPACK_OBJECT_POSITIVE_INTEGER:
      return o.via.u64;
    case MSGPACK_OBJECT_NEGATIVE_INTEGER:
      return static_cast<uint64_t>(o.via.i64);
    case MSGPACK_OBJECT_STR:
      return o.via.str.size + static_cast<uint8_t>(o.via.str.ptr[0]);
    default:
      return 0;
  }
}

void BM_decode_msgpack(benchmark::State &state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  encode_msgpack(&pk);
  bool right = true;
  for (auto _ : state) {
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    // Once false, right stays false, so one bad pass fails the whole run. Comparing off with the
    // size shows that the buffer was consumed to its end.
    right = right &&
            msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) == MSGPACK_UNPACK_SUCCESS &&
            off == sbuf.size && result.data.type == MSGPACK_OBJECT_MAP &&
            result.data.via.map.size == 14;
    // The walk comes before the destroy, which frees the memory zone holding the decoded objects.
    benchmark::DoNotOptimize(walk(result.data));
    msgpack_unpacked_destroy(&result);
  }
  KIVO_BENCH_CHECK(state, right);
  msgpack_sbuffer_destroy(&sbuf);
  state.SetItemsProcessed(state.iterations() * kElements);
}
#endif

// Much of the work happens in server threads, so rates are based on wall time and not on the CPU
// time of the calling thread.
void sizes(benchmark::internal::Benchmark *b) { b->Arg(64)->Arg(4096)->UseRealTime(); }
void threads(benchmark::internal::Benchmark *b) { b->Threads(1)->Threads(8)->UseRealTime(); }

}  // namespace

BENCHMARK(BM_round_trip_kivo)->Name("rpc_round_trip/kivo")->Apply(sizes);
BENCHMARK(BM_round_trip_raw)->Name("rpc_round_trip/raw")->Apply(sizes);
#ifdef KIVO_HAVE_GRPC
BENCHMARK(BM_round_trip_grpc)->Name("rpc_round_trip/grpc")->Apply(sizes);
#endif
BENCHMARK(BM_pipelined_kivo)->Name("rpc_pipelined/kivo")->Apply(threads);
BENCHMARK(BM_pipelined_raw)->Name("rpc_pipelined/raw")->Apply(threads);
BENCHMARK(BM_encode_kivo)->Name("rpc_encode16/kivo");
BENCHMARK(BM_decode_kivo)->Name("rpc_decode16/kivo");
#ifdef KIVO_HAVE_MSGPACK
BENCHMARK(BM_encode_msgpack)->Name("rpc_encode16/msgpack");
BENCHMARK(BM_decode_msgpack)->Name("rpc_decode16/msgpack");
#endif
