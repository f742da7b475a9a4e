// Ping-pong over loopback TCP and a local socket: kivo_socket_send and
// kivo_socket_recv against send and recv on the same descriptors. The echo
// side is the same plain loop for both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_check.h"

#include "kivo.h"
#include "kivo_socket.h"

namespace {

// Measures round trips of 64-byte messages between a timed loop and an echo thread, over loopback
// TCP or a local socket. A Pair sets up the connection and starts the echo; kivo_round or
// raw_round then sends a numbered message, collects the full echo and compares it. Both loops run
// over the same kind of Pair, so the cases differ only in the calls made on the near end. Setup
// and teardown stay outside the timed loop.
const int kMsg = 64;

// A connected pair: `near` is the benchmark's end, the far end echoes.
class Pair {
 public:
  explicit Pair(bool local) {
    kivo_init();
    if (local) {
      // The process id keeps two runs at the same time from binding the same name.
      std::string name = "bench_" + std::to_string(getpid());
      listener_ = kivo_socket_create_tcp_local();
      kivo_socket_bind_local(listener_, name.c_str());
      kivo_socket_listen(listener_, 1);
      near_ = kivo_socket_create_tcp_local();
      // Connecting before accepting works on one thread because the listening socket queues the
      // connection until it is accepted.
      kivo_socket_connect_local(near_, name.c_str());
      far_ = kivo_socket_accept_local(listener_, nullptr, 0, 5000);
    } else {
      listener_ = kivo_socket_create_tcp();
      // Port 0 lets the system pick a free port; getsockname below finds out which. It comes back
      // in network byte order, so it goes to the connect call unconverted.
      kivo_socket_bind(listener_, htonl(INADDR_LOOPBACK), 0);
      kivo_socket_listen(listener_, 1);
      sockaddr_in sa{};
      socklen_t len = sizeof(sa);
      getsockname(kivo_socket_get_fd(listener_), reinterpret_cast<sockaddr *>(&sa), &len);
      near_ = kivo_socket_create_tcp();
      kivo_socket_connect(near_, htonl(INADDR_LOOPBACK), sa.sin_port);
      far_ = kivo_socket_accept(listener_, nullptr, nullptr, 5000);
      // Without this, Nagle's algorithm may hold back a small segment while earlier data is
      // unacknowledged, and the wait would end up in the timings.
      kivo_socket_setopt_tcp_nodelay(near_, 1);
      kivo_socket_setopt_tcp_nodelay(far_, 1);
    }
    echo_ = std::thread([fd = kivo_socket_get_fd(far_)] {
      char buf[kMsg];
      for (;;) {
        ssize_t got = 0;
        // A stream may deliver a message in pieces, so the echo gathers all 64 bytes before it
        // answers.
        while (got < kMsg) {
          ssize_t n = recv(fd, buf + got, (size_t)(kMsg - got), 0);
          if (n <= 0) return;
          got += n;
        }
        if (send(fd, buf, kMsg, MSG_NOSIGNAL) != kMsg) return;
      }
    });
  }
  ~Pair() {
    // The order matters: the shutdown makes the echo's recv return 0, which ends the thread, and
    // only after the join is its descriptor closed.
    kivo_socket_shutdown(near_);
    echo_.join();
    kivo_close_handle(near_);
    kivo_close_handle(far_);
    kivo_close_handle(listener_);
    kivo_uninit();
  }
  kivo_handle_t near() const { return near_; }
  // The descriptor still belongs to the Pair; callers must not close it.
  int fd() const { return kivo_socket_get_fd(near_); }

 private:
  kivo_handle_t listener_, near_, far_;
  std::thread echo_;
};

// Each round's message carries its number, and the echo must bring back
// exactly that message.
void number(uint8_t *out, uint32_t round) {
  // Writes the number 16 times (64 / 4), so stale bytes anywhere in the echo show up. kMsg must
  // stay a multiple of 4, or the last memcpy would run past the buffer.
  for (int i = 0; i < kMsg; i += 4) memcpy(out + i, &round, 4);
}

void kivo_round(benchmark::State &state, kivo_handle_t h, uint32_t timeout) {
  uint8_t out[kMsg] = {1}, in[kMsg];
  uint32_t round = 0;
  for (auto _ : state) {
    number(out, ++round);
    if (!KIVO_BENCH_CHECK(state, kivo_socket_send(h, out, kMsg) == kMsg)) return;
    int got = 0;
    while (got < kMsg) {
      // The time-out applies to each call, not to the whole message. If 40 bytes come first, the
      // next call asks for the remaining 24.
      int n = kivo_socket_recv(h, in + got, (uint32_t)(kMsg - got), timeout);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        return;
      }
      got += n;
    }
    if (!KIVO_BENCH_CHECK(state, memcmp(in, out, kMsg) == 0)) return;
  }
}

void raw_round(benchmark::State &state, int fd, bool poll_first) {
  uint8_t out[kMsg] = {1}, in[kMsg];
  uint32_t round = 0;
  for (auto _ : state) {
    number(out, ++round);
    if (!KIVO_BENCH_CHECK(state, send(fd, out, kMsg, MSG_NOSIGNAL) == kMsg)) return;
    int got = 0;
    while (got < kMsg) {
      if (poll_first) {
        pollfd p{fd, POLLIN, 0};
        // The result is not examined; the recv that follows decides whether the round goes on.
        poll(&p, 1, 1000);
      }
      ssize_t n = recv(fd, in + got, (size_t)(kMsg - got), 0);
      if (n <= 0) {
        state.SkipWithError("recv failed");
        return;
      }
      got += (int)n;
    }
    if (!KIVO_BENCH_CHECK(state, memcmp(in, out, kMsg) == 0)) return;
  }
}

void BM_tcp_kivo(benchmark::State &s) {
  Pair p(false);
  kivo_round(s, p.near(), KIVO_SOCKET_WAIT_FOREVER);
}
void BM_tcp_raw(benchmark::State &s) {
  Pair p(false);
  raw_round(s, p.fd(), false);
}
void BM_local_kivo(benchmark::State &s) {
  Pair p(true);
  kivo_round(s, p.near(), KIVO_SOCKET_WAIT_FOREVER);
}
void BM_local_raw(benchmark::State &s) {
  Pair p(true);
  raw_round(s, p.fd(), false);
}
// With a time-out the receive waits in poll first; the peer does the same.
void BM_tcp_timed_kivo(benchmark::State &s) {
  Pair p(false);
  kivo_round(s, p.near(), 1000);
}
void BM_tcp_timed_raw(benchmark::State &s) {
  Pair p(false);
  raw_round(s, p.fd(), true);
}

}  // namespace

// Real time is used because much of a round trip is spent waiting for the echo thread, which this
// thread's CPU time would not show.
BENCHMARK(BM_tcp_kivo)->Name("tcp_pingpong_64/kivo")->UseRealTime();
BENCHMARK(BM_tcp_raw)->Name("tcp_pingpong_64/raw")->UseRealTime();
BENCHMARK(BM_local_kivo)->Name("local_pingpong_64/kivo")->UseRealTime();
BENCHMARK(BM_local_raw)->Name("local_pingpong_64/raw")->UseRealTime();
BENCHMARK(BM_tcp_timed_kivo)->Name("tcp_pingpong_timed_64/kivo")->UseRealTime();
BENCHMARK(BM_tcp_timed_raw)->Name("tcp_pingpong_timed_64/raw")->UseRealTime();
