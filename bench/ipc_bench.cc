// Local IPC calls and posts against a forked server process, side by side
// with raw local-socket ping-pong (the limit), ZeroMQ REQ/REP and PUSH/PULL
// over ipc://, and nng req/rep and push/pull over ipc://. A call carries the
// payload and gets a small answer; a post carries it one way.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo.h"
#include "kivo_data.h"
#include "kivo_ipc.h"
#include "kivo_systick.h"

#ifdef KIVO_HAVE_ZMQ
#include <zmq.h>
#endif
#ifdef KIVO_HAVE_NNG
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#endif

namespace {

// Times calls and posts from this process to forked servers, over the library's IPC and over the
// other transports with the same payload sizes. The first benchmark to call peers() builds the one
// Peers object, which forks three server processes and then connects a client for each transport;
// later benchmarks reuse those connections. The servers live as long as the parent holds the write
// end of a pipe, and closing it ends them. Two further benchmarks read a server's CPU time from
// /proc to compare the library's server with a bare epoll loop.
const int64_t kSizes[] = {0, 64, 4096, 65536, 512000};

struct Names {
  std::string ipc, raw, zmq_rep, zmq_pull, nng_rep, nng_pull, ipc_alone, epoll;
};

// The parent's pid keeps runs at the same time apart, and the names are made before the fork so
// that both sides agree on them. The initializers are matched to the fields by position, so the
// order here must stay that of Names.
Names names_for(pid_t parent) {
  std::string t = std::to_string(parent);
  return {"kivo_bench_ipc_" + t,
          "kivo_bench_raw_" + t,
          "ipc:///tmp/kivo_bench_zmq_rep_" + t,
          "ipc:///tmp/kivo_bench_zmq_pull_" + t,
          "ipc:///tmp/kivo_bench_nng_rep_" + t,
          "ipc:///tmp/kivo_bench_nng_pull_" + t,
          "kivo_bench_ipc_alone_" + t,
          "kivo_bench_epoll_" + t};
}

// Builds a Linux abstract address: the zero byte in front keeps the name out of the file system,
// so there is no file to unlink. The length has to be exact, as all bytes within it belong to the
// name. For the 19 characters of "kivo_bench_raw_1234" it is 2 + 1 + 19 = 22. The name must fit in
// sun_path after the zero byte, at most 107 bytes.
sockaddr_un abstract_addr(const std::string &name, socklen_t *len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  a.sun_path[0] = '\0';
  memcpy(a.sun_path + 1, name.data(), name.size());
  *len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// A stream socket may deliver fewer bytes than asked for, so this loops until n have come. An
// error or a peer that closed gives false; n == 0 gives true without touching the socket, which is
// what an empty payload needs.
bool read_all(int fd, void *buf, size_t n) {
  auto *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

bool write_all(int fd, const void *buf, size_t n) {
  auto *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// Raw protocol: [reply flag u8][length u32][payload]; a call gets 4 bytes.
void raw_peer(int fd) {
  // 1 MiB, above the largest entry of kSizes (512000).
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    uint8_t head[5];
    if (!read_all(fd, head, 5)) break;
    uint32_t len;
    // The length sits at the odd offset 1, so it is copied rather than read through a cast
    // pointer. It is in host byte order, as raw_send writes it on the same machine.
    memcpy(&len, head + 1, 4);
    // The length is compared with the buffer before any payload byte is read into it.
    if (len > buf.size() || !read_all(fd, buf.data(), len)) break;
    if (head[0] && !write_all(fd, "\0\0\0\0", 4)) break;
  }
  close(fd);
}

// Answers with the length of the text that came, so the caller sees its
// arguments arrived whole.
int bench_on_call(kivo_handle_t, uint32_t, kivo_handle_t in, kivo_handle_t *, void *) {
  // A 64-character payload gives 65 here, and a call without arguments gives 0; BM_call_kivo
  // computes the same numbers to compare.
  return in ? (int)kivo_data_get_str_len(in) : 0;
}
void bench_on_event(kivo_handle_t, const char *, void *) {}
int bench_on_connect(kivo_handle_t, const char *, kivo_ipc_conn_callbacks_t *cb, void *) {
  // Both events share the empty handler, so only on_call does any work for a connection.
  cb->on_connected = bench_on_event;
  cb->on_disconnected = bench_on_event;
  cb->on_call = bench_on_call;
  return 0;
}

// The same IPC frames answered by one epoll loop in one thread: the least a
// server can spend per call. It negotiates as the library's server does and
// answers each request with func_id, return value 0 and the terminator.
[[noreturn]] void serve_epoll(int parent_pipe, const std::string &name) {
  // The listener is non-blocking so that the accept loop below ends once no connection is waiting,
  // instead of stalling the one thread.
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  socklen_t alen;
  // Peers opens this server by the plain name through kivo_ipc_open, so the prefix has to be added
  // here for the two to meet.
  sockaddr_un a = abstract_addr("/kivo/sock/" + name, &alen);
  // _exit skips the exit handlers and static destructors that the child inherited from the parent
  // by fork.
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), alen) != 0 || listen(ls, 16) != 0) _exit(3);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  // epoll_ctl copies the event, so the same struct can be filled again for the pipe.
  ev.data.fd = parent_pipe;
  epoll_ctl(ep, EPOLL_CTL_ADD, parent_pipe, &ev);
  struct Peer {
    std::vector<uint8_t> in;
  };
  // Indexed directly by file descriptor, which is why a connection numbered 1024 or higher is
  // turned away below.
  std::vector<Peer> peers(1024);
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    epoll_event evs[64];
    int n = epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      // Nothing is ever written to the pipe, so an event on it means the parent's end was closed.
      if (fd == parent_pipe) _exit(0);
      if (fd == ls) {
        int c;
        // The accepted socket is left blocking, so write_all can wait for room instead of failing
        // on a full socket buffer.
        while ((c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
          if (c >= (int)peers.size() || !write_all(c, KIVO_IPC_NEGOTIATION, 21)) {
            close(c);
            continue;
          }
          // The kernel reuses descriptor numbers, so an incomplete frame from an earlier
          // connection with this number must not run into the new one.
          peers[c].in.clear();
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      // One recv per event is enough: epoll is level-triggered here and reports the socket again
      // while data remains.
      ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      std::vector<uint8_t> &in = peers[fd].in;
      in.insert(in.end(), buf.begin(), buf.begin() + got);
      size_t pos = 0;
      std::vector<uint8_t> out;
      // 12 bytes is the smallest frame: 9 of header ("STX", one byte, the command, a 4-byte
      // length) and 3 of trailer. A frame whose length field says 9 takes 21.
      while (in.size() - pos >= 12) {
        const uint8_t *f = in.data() + pos;
        // The length is big-endian: the bytes 0, 0, 0, 9 give 9.
        uint32_t len = (uint32_t)f[5] << 24 | (uint32_t)f[6] << 16 | (uint32_t)f[7] << 8 | f[8];
        // An incomplete frame stays in the peer's buffer until a later recv brings the rest.
        if (in.size() - pos < 12 + (size_t)len) break;
        // Other commands are skipped without an answer. The length test guarantees the 4 bytes of
        // func_id copied below.
        if (f[4] == KIVO_IPC_CMD_REQUEST && len >= 4) {
          // f[3] is sent back unchanged. The length 9 is 4 bytes of func_id, 4 of return value and
          // 1 terminator, so the trailer starts at 9 + 9 = 18 and the frame ends at 21.
          uint8_t r[21] = {'S', 'T', 'X', f[3], KIVO_IPC_CMD_RESPONSE, 0, 0, 0, 9};
          memcpy(r + 9, f + 9, 4);  // func_id; return value 0 and terminator follow
          memcpy(r + 18, "ETX", 3);
          out.insert(out.end(), r, r + 21);
        }
        pos += 12 + len;
      }
      // Drops the frames handled and keeps a partial one at the front for the next round.
      in.erase(in.begin(), in.begin() + (ptrdiff_t)pos);
      // Answers to all requests found in this read go out together.
      if (!out.empty()) write_all(fd, out.data(), out.size());
    }
  }
}

// The library's IPC server alone in its process, so its CPU time is its own.
[[noreturn]] void serve_ipc_alone(int parent_pipe, const std::string &name) {
  kivo_init();
  kivo_ipc_server_callbacks_t scb = {bench_on_connect, nullptr};
  kivo_handle_t ipc = kivo_ipc_create(name.c_str(), 16, &scb);
  (void)ipc;
  char c;
  // Blocks until the parent closes its end, since no byte is ever sent; read then returns 0.
  while (read(parent_pipe, &c, 1) > 0) {
  }
  _exit(0);
}

// CPU time (user and system, all threads) a process has used, in microseconds.
double process_cpu_us(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return -1;
  char text[1024];
  size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = 0;
  // The process name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last one.
  const char *p = strrchr(text, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state (3) ... utime (14), stime (15).
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  // The kernel counts in clock ticks. At 100 ticks a second one tick is 10000 us, so a difference
  // is only meaningful over a long run.
  return (double)(utime + stime) * 1e6 / (double)sysconf(_SC_CLK_TCK);
}

// The server process: every peer's server until the parent goes away.
[[noreturn]] void serve(int parent_pipe, const Names &n) {
  kivo_init();
  kivo_ipc_server_callbacks_t scb = {bench_on_connect, nullptr};
  kivo_handle_t ipc = kivo_ipc_create(n.ipc.c_str(), 16, &scb);
  (void)ipc;
  int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t alen;
  sockaddr_un a = abstract_addr(n.raw, &alen);
  bind(ls, reinterpret_cast<sockaddr *>(&a), alen);
  listen(ls, 16);
  std::thread([ls] {
    for (;;) {
      int c = accept(ls, nullptr, nullptr);
      if (c < 0) break;
      // One thread per connection reads its messages in order, which the drain in raw_send relies
      // on.
      std::thread(raw_peer, c).detach();
    }
  }).detach();
#ifdef KIVO_HAVE_ZMQ
  void *ctx = zmq_ctx_new();
  std::thread([ctx, n] {
    // The context is shared between threads but a ZeroMQ socket is not, so each is created in the
    // thread that uses it.
    void *rep = zmq_socket(ctx, ZMQ_REP);
    zmq_bind(rep, n.zmq_rep.c_str());
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      if (zmq_recv(rep, buf.data(), buf.size(), 0) < 0) break;
      // A REP socket must answer each request before it can receive the next.
      zmq_send(rep, "\0\0\0\0", 4, 0);
    }
  }).detach();
  std::thread([ctx, n] {
    void *pull = zmq_socket(ctx, ZMQ_PULL);
    zmq_bind(pull, n.zmq_pull.c_str());
    std::vector<uint8_t> buf(1 << 20);
    while (zmq_recv(pull, buf.data(), buf.size(), 0) >= 0) {
    }
  }).detach();
#endif
#ifdef KIVO_HAVE_NNG
  std::thread([n] {
    nng_socket rep;
    nng_rep0_open(&rep);
    nng_listen(rep, n.nng_rep.c_str(), nullptr, 0);
    for (;;) {
      nng_msg *m = nullptr;
      if (nng_recvmsg(rep, &m, 0) != 0) break;
      // The received message is emptied and reused for the answer, which saves an allocation per
      // call.
      nng_msg_clear(m);
      nng_msg_append(m, "\0\0\0\0", 4);
      // A successful send takes over the message; it is still ours to free only when the send
      // fails.
      if (nng_sendmsg(rep, m, 0) != 0) nng_msg_free(m);
    }
  }).detach();
  std::thread([n] {
    nng_socket pull;
    nng_pull0_open(&pull);
    nng_listen(pull, n.nng_pull.c_str(), nullptr, 0);
    for (;;) {
      nng_msg *m = nullptr;
      if (nng_recvmsg(pull, &m, 0) != 0) break;
      nng_msg_free(m);
    }
  }).detach();
#endif
  char c;
  while (read(parent_pipe, &c, 1) > 0) {
  }
  _exit(0);
}

// The clients of the parent, made once.
struct Peers {
  Names n;
  kivo_handle_t ipc = nullptr;
  int raw = -1;
#ifdef KIVO_HAVE_ZMQ
  void *zctx = nullptr, *zreq = nullptr, *zpush = nullptr;
#endif
#ifdef KIVO_HAVE_NNG
  nng_socket nreq{}, npush{};
#endif
  pid_t child = -1, alone_child = -1, epoll_child = -1;
  kivo_handle_t ipc_alone = nullptr, ipc_epoll = nullptr;
  // The write end whose closing tells the three servers to exit.
  int pipe_w = -1;

  // The servers start at their own pace, so the open is tried up to 200 times with 10 ms between
  // tries, about 2 seconds. A null result is passed on, and the benchmarks on that connection are
  // skipped with an error.
  static kivo_handle_t open(const std::string &server, const std::string &caller) {
    static kivo_ipc_conn_callbacks_t cb = {bench_on_event, bench_on_event, bench_on_call, nullptr};
    kivo_handle_t c = nullptr;
    for (int i = 0; i < 200 && c == nullptr; ++i) {
      c = kivo_ipc_open(server.c_str(), caller.c_str(), &cb);
      if (c == nullptr) kivo_systick_sleep(10);
    }
    return c;
  }

  Peers() {
    n = names_for(getpid());
    int p[2];
    if (pipe(p) != 0) return;
    // All forks come before the parent's library and client setup, because only the forking thread
    // lives on in a child.
    child = fork();
    if (child == 0) {
      // Each child must close its copy of the write end, or its own copy would keep the pipe open
      // and it would never see the parent go.
      close(p[1]);
      // serve does not return, so the child never runs the client setup below.
      serve(p[0], n);
    }
    alone_child = fork();
    if (alone_child == 0) {
      close(p[1]);
      serve_ipc_alone(p[0], n.ipc_alone);
    }
    epoll_child = fork();
    if (epoll_child == 0) {
      close(p[1]);
      serve_epoll(p[0], n.epoll);
    }
    close(p[0]);
    pipe_w = p[1];
    kivo_init();
    std::string caller = "kivo_bench_cli_" + std::to_string(getpid());
    ipc = open(n.ipc, caller);
    ipc_alone = open(n.ipc_alone, caller + "_alone");
    ipc_epoll = open(n.epoll, caller + "_epoll");
    raw = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t alen;
    sockaddr_un a = abstract_addr(n.raw, &alen);
    while (connect(raw, reinterpret_cast<sockaddr *>(&a), alen) != 0) kivo_systick_sleep(10);
#ifdef KIVO_HAVE_ZMQ
    zctx = zmq_ctx_new();
    zreq = zmq_socket(zctx, ZMQ_REQ);
    // ZeroMQ connects in the background and retries by itself, so no loop is needed here, unlike
    // the raw socket and nng.
    zmq_connect(zreq, n.zmq_rep.c_str());
    zpush = zmq_socket(zctx, ZMQ_PUSH);
    zmq_connect(zpush, n.zmq_pull.c_str());
#endif
#ifdef KIVO_HAVE_NNG
    nng_req0_open(&nreq);
    nng_push0_open(&npush);
    while (nng_dial(nreq, n.nng_rep.c_str(), nullptr, 0) != 0) kivo_systick_sleep(10);
    while (nng_dial(npush, n.nng_pull.c_str(), nullptr, 0) != 0) kivo_systick_sleep(10);
#endif
  }
  ~Peers() {
    // Has to come before waitpid, which would otherwise wait for servers that are still blocked on
    // the pipe.
    if (pipe_w >= 0) close(pipe_w);
    for (pid_t c : {child, alone_child, epoll_child})
      if (c > 0) waitpid(c, nullptr, 0);
    for (const std::string &u : {n.zmq_rep, n.zmq_pull, n.nng_rep, n.nng_pull})
      unlink(u.substr(strlen("ipc://")).c_str());
  }
};

// Built on first use, so no process is forked unless a benchmark that needs it runs; the
// destructor runs at normal exit.
Peers &peers() {
  static Peers p;
  return p;
}

// Size 0 becomes a null handle, a call without arguments. Otherwise the length includes the
// terminator, so 64 characters are passed as 65.
kivo_handle_t payload(int64_t size) {
  if (size == 0) return nullptr;
  std::string s((size_t)size, 'p');
  uint32_t len = (uint32_t)size + 1;
  return kivo_data_alloc(KIVO_DATA_TYPE_STRING, s.c_str(), &len);
}

void BM_call_kivo(benchmark::State &state) {
  Peers &p = peers();
  if (p.ipc == nullptr) return state.SkipWithError("no IPC connection");
  kivo_handle_t in = payload(state.range(0));
  // The text's length with its terminator, as the server counts it.
  const int want = state.range(0) ? (int)state.range(0) + 1 : 0;
  for (auto _ : state) {
    // Reset in each round so that an answer left over from the previous call cannot pass for a new
    // one.
    int ret = -1;
    if (kivo_ipc_call(p.ipc, 1, in, &ret, nullptr) != 0 || ret != want) {
      state.SkipWithError("call failed or answered wrong");
      // SkipWithError only marks the run as failed; leaving the loop is up to the benchmark.
      break;
    }
  }
  kivo_data_free(in);
  state.SetItemsProcessed(state.iterations());
}

// Server CPU per 21-byte call (no arguments): the library's server against
// the epoll loop, each alone in its process, called the same way.
void server_cpu(benchmark::State &state, kivo_handle_t conn, pid_t server) {
  if (conn == nullptr) return state.SkipWithError("no IPC connection");
  // Read just outside the loop on both sides, so the difference is what the whole server process
  // spent during the calls.
  double cpu0 = process_cpu_us(server);
  int64_t calls = 0;
  for (auto _ : state) {
    int ret = -1;
    if (kivo_ipc_call(conn, 1, nullptr, &ret, nullptr) != 0 || ret != 0) {
      state.SkipWithError("call failed");
      break;
    }
    ++calls;
  }
  double cpu = process_cpu_us(server) - cpu0;
  // The server's user and system time divided by the calls that succeeded, with 0 when there were
  // none.
  state.counters["server_us_per_call"] = calls ? cpu / (double)calls : 0;
  state.SetItemsProcessed(state.iterations());
}
void BM_server_cpu_kivo(benchmark::State &state) {
  server_cpu(state, peers().ipc_alone, peers().alone_child);
}
void BM_server_cpu_epoll(benchmark::State &state) {
  server_cpu(state, peers().ipc_epoll, peers().epoll_child);
}

void BM_post_kivo(benchmark::State &state) {
  Peers &p = peers();
  if (p.ipc == nullptr) return state.SkipWithError("no IPC connection");
  kivo_handle_t in = payload(state.range(0));
  for (auto _ : state) {
    // Without a place for a return value this is the post: the loop times handing the message
    // over, not its handling.
    if (kivo_ipc_call(p.ipc, 2, in, nullptr, nullptr) != 0) {
      state.SkipWithError("post failed");
      break;
    }
  }
  int ret = -1;
  if (kivo_ipc_call(p.ipc, 1, nullptr, &ret, nullptr) != 0 || ret != 0)  // drain
    state.SkipWithError("the connection did not answer after the posts");
  kivo_data_free(in);
  state.SetItemsProcessed(state.iterations());
}

void raw_send(benchmark::State &state, bool reply) {
  Peers &p = peers();
  // Header and payload share one buffer, so a message normally goes out with a single send.
  std::vector<uint8_t> msg(5 + (size_t)state.range(0), 'p');
  msg[0] = reply;
  uint32_t len = (uint32_t)state.range(0);
  memcpy(msg.data() + 1, &len, 4);
  for (auto _ : state) {
    uint8_t back[4];
    if (!write_all(p.raw, msg.data(), msg.size()) || (reply && !read_all(p.raw, back, 4))) {
      state.SkipWithError("raw socket failed");
      break;
    }
  }
  if (!reply) {  // drain with one round trip
    // The same message again, now asking for a reply. The peer reads in order, so its answer shows
    // that the earlier posts were consumed.
    msg[0] = 1;
    uint8_t back[4];
    if (!write_all(p.raw, msg.data(), msg.size()) || !read_all(p.raw, back, 4))
      state.SkipWithError("the socket did not answer after the posts");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_call_raw(benchmark::State &state) { raw_send(state, true); }
void BM_post_raw(benchmark::State &state) { raw_send(state, false); }

#ifdef KIVO_HAVE_ZMQ
void BM_call_zmq(benchmark::State &state) {
  Peers &p = peers();
  std::vector<uint8_t> msg((size_t)state.range(0), 'p');
  for (auto _ : state) {
    char back[4];
    // A REQ socket must send and receive in turn, so the loop stops at the first failure of
    // either.
    if (zmq_send(p.zreq, msg.data(), msg.size(), 0) != (int)msg.size() ||
        zmq_recv(p.zreq, back, sizeof(back), 0) != 4) {
      state.SkipWithError("zmq call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// PUSH has no way back, so there is no drain: this times queueing, and zmq_send blocks when the
// queue is full.
void BM_post_zmq(benchmark::State &state) {
  Peers &p = peers();
  std::vector<uint8_t> msg((size_t)state.range(0), 'p');
  for (auto _ : state)
    if (zmq_send(p.zpush, msg.data(), msg.size(), 0) != (int)msg.size()) {
      state.SkipWithError("zmq post failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}
#endif

#ifdef KIVO_HAVE_NNG
void BM_call_nng(benchmark::State &state) {
  Peers &p = peers();
  std::vector<uint8_t> msg((size_t)state.range(0), 'p');
  for (auto _ : state) {
    char *back = nullptr;
    size_t n = 0;
    if (nng_send(p.nreq, msg.data(), msg.size(), 0) != 0 ||
        nng_recv(p.nreq, &back, &n, NNG_FLAG_ALLOC) != 0 || n != 4) {
      // An answer of the wrong size was still allocated by nng, so it is freed before leaving.
      if (back) nng_free(back, n);
      state.SkipWithError("nng call failed");
      break;
    }
    nng_free(back, n);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_post_nng(benchmark::State &state) {
  Peers &p = peers();
  std::vector<uint8_t> msg((size_t)state.range(0), 'p');
  for (auto _ : state)
    if (nng_send(p.npush, msg.data(), msg.size(), 0) != 0) {
      state.SkipWithError("nng post failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}
#endif

void sizes(benchmark::internal::Benchmark *b) {
  for (int64_t s : kSizes) b->Arg(s);
  // The caller mostly waits for another process, so wall-clock time is the useful measure rather
  // than its own CPU time.
  b->UseRealTime();
}

}  // namespace

BENCHMARK(BM_call_kivo)->Name("ipc_call/kivo")->Apply(sizes);
BENCHMARK(BM_call_raw)->Name("ipc_call/raw")->Apply(sizes);
// Runs for at least a second because process_cpu_us advances in whole clock ticks.
BENCHMARK(BM_server_cpu_kivo)->Name("ipc_server_cpu/kivo")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_server_cpu_epoll)->Name("ipc_server_cpu/epoll")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_post_kivo)->Name("ipc_post/kivo")->Apply(sizes);
BENCHMARK(BM_post_raw)->Name("ipc_post/raw")->Apply(sizes);
#ifdef KIVO_HAVE_ZMQ
BENCHMARK(BM_call_zmq)->Name("ipc_call/zmq")->Apply(sizes);
BENCHMARK(BM_post_zmq)->Name("ipc_post/zmq")->Apply(sizes);
#endif
#ifdef KIVO_HAVE_NNG
BENCHMARK(BM_call_nng)->Name("ipc_call/nng")->Apply(sizes);
BENCHMARK(BM_post_nng)->Name("ipc_post/nng")->Apply(sizes);
#endif
