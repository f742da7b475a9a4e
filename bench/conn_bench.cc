// Round trips of 64 B, 4 KiB and 64 KiB through connections against the
// same ping-pong on raw descriptors: send/recv for TCP and local sockets,
// OpenSSL's SSL_write/SSL_read for TLS. The far end is the same plain echo
// loop (or the same OpenSSL echo for TLS) for both. The interleaved cases
// alternate the two round trips in one loop and report the ratio of their
// medians, which a shared, busy machine disturbs least.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_check.h"

#include "../tests/tls_test_certs.h"
#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_socket.h"
#include "kivo_tlsu_interface.h"

namespace {

// One set for the whole process, so the server's certificate and the CA file both clients load
// come from the same set.
const kivo_test::TestCerts &certs() {
  static kivo_test::TestCerts c;
  return c;
}

void init_library() {
  static bool done = [] {
    // Opened before kivo_init, with RTLD_GLOBAL so that its symbols can be found by libraries
    // loaded later. The static initializer makes this happen once, however many servers are built.
    dlopen(KIVO_TLSU_DIR "/libTlsUtil.so", RTLD_NOW | RTLD_GLOBAL);
    return kivo_init();
  }();
  (void)done;
}

// Turns off Nagle's algorithm, which could hold a small echo back until earlier data is
// acknowledged and so add waiting time to the round trip.
void nodelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Echo server on loopback TCP or a local name: every connection echoes on a
// thread of its own, plainly or over OpenSSL.
class EchoServer {
 public:
  // The socket is bound and listening, and the TLS context is filled in, before either thread
  // starts. A client can therefore connect as soon as the constructor returns.
  EchoServer(bool local, bool tls) : tls_(tls) {
    init_library();
    if (local) {
      // The process id keeps two benchmark processes running at once from using the same name.
      name_ = "conn_bench_" + std::to_string(getpid());
      listener_ = kivo_socket_create_tcp_local();
      kivo_socket_bind_local(listener_, name_.c_str());
    } else {
      listener_ = kivo_socket_create_tcp();
      kivo_socket_setopt_reuse_addr(listener_, 1);
      // Port 0 lets the kernel pick a free port, which getsockname then reads back for the
      // clients.
      kivo_socket_bind(listener_, htonl(INADDR_LOOPBACK), 0);
      sockaddr_in sa{};
      socklen_t len = sizeof(sa);
      getsockname(kivo_socket_get_fd(listener_), reinterpret_cast<sockaddr *>(&sa), &len);
      port_ = std::to_string(ntohs(sa.sin_port));
    }
    kivo_socket_listen(listener_, 16);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, certs().crt("server").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, certs().key("server").c_str(), SSL_FILETYPE_PEM);
      // Without session tickets a TLS 1.3 server sends no such messages after the handshake,
      // leaving just the echo on the wire.
      SSL_CTX_set_num_tickets(ctx_, 0);
    }
    accept_ = std::thread([this, local] {
      while (!stop_) {
        kivo_handle_t s = local ? kivo_socket_accept_local(listener_, nullptr, 0, 100)
                                : kivo_socket_accept(listener_, nullptr, nullptr, 100);
        // An accept that yields no connection goes round again, which is where stop_ is looked at.
        if (s == KIVO_INVALID_HANDLE) continue;
        int fd = kivo_socket_get_fd(s);
        if (!local) nodelay(fd);
        SSL *ssl = nullptr;
        if (tls_) {
          ssl = SSL_new(ctx_);
          SSL_set_fd(ssl, fd);
          // The handshake runs on the accepting thread, and the connection joins peers_ only once
          // it is done. The echo thread thus never touches an SSL object that is still in its
          // handshake.
          if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            kivo_close_handle(s);
            continue;
          }
        }
        std::lock_guard<std::mutex> lock(mu_);
        peers_.push_back(Peer{s, fd, ssl});
      }
    });
    echo_ = std::thread([this] { serve(); });
  }
  // Both threads are joined before anything is freed, since they use the listener, the context and
  // the peers. SSL_free and SSL_CTX_free accept null, so plain connections need no separate path.
  ~EchoServer() {
    stop_ = true;
    accept_.join();
    echo_.join();
    for (auto &p : peers_) {
      SSL_free(p.ssl);
      kivo_close_handle(p.sock);
    }
    kivo_close_handle(listener_);
    SSL_CTX_free(ctx_);
  }
  const std::string &name() const { return name_; }
  const std::string &port() const { return port_; }

 private:
  struct Peer {
    kivo_handle_t sock;
    int fd;
    SSL *ssl;
    // A finished connection is only marked, not erased, so its index stays valid and its handle is
    // closed by the destructor.
    bool open = true;
  };

  // One thread echoes every connection, so the compared clients are served
  // alike.
  void serve() {
    std::vector<char> buf(65536);
    std::vector<pollfd> fds;
    while (!stop_) {
      std::vector<Peer> peers;
      {
        // Works from a copy so that the lock is not held during poll or a blocking read or write.
        // A connection accepted meanwhile is picked up on the next turn.
        std::lock_guard<std::mutex> lock(mu_);
        peers = peers_;
      }
      fds.clear();
      // poll ignores a negative descriptor and reports no events for it, so closed peers keep
      // their slot and fds[k] still belongs to peers[k].
      for (auto &p : peers) fds.push_back(pollfd{p.open ? p.fd : -1, POLLIN, 0});
      // The 10 ms limit bounds how long a new connection or a stop request waits to be noticed.
      // With no peers yet it simply serves as a sleep.
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (size_t k = 0; k < peers.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Peer &p = peers[k];
        do {
          int n = p.ssl ? SSL_read(p.ssl, buf.data(), (int)buf.size())
                        : (int)recv(p.fd, buf.data(), buf.size(), 0);
          // A read of 0 or less skips the send and ends the connection, as does a short write,
          // since the echo would then be incomplete. MSG_NOSIGNAL makes a send to a closed peer
          // return an error instead of raising SIGPIPE.
          int w = n <= 0  ? -1
                  : p.ssl ? SSL_write(p.ssl, buf.data(), n)
                          : (int)send(p.fd, buf.data(), n, MSG_NOSIGNAL);
          if (w != n || n <= 0) {
            // Goes to the shared list, not the copy, or the next turn would poll this peer again.
            // The lock is needed because the accepting thread may be growing the vector.
            std::lock_guard<std::mutex> lock(mu_);
            peers_[k].open = false;
            break;
          }
        } while (p.ssl != nullptr && SSL_pending(p.ssl) > 0);
      }
    }
  }

  bool tls_;
  std::string name_, port_;
  kivo_handle_t listener_ = KIVO_INVALID_HANDLE;
  SSL_CTX *ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread accept_, echo_;
  std::mutex mu_;
  std::vector<Peer> peers_;
};

enum Kind { kTcp, kLocal, kTls };

// One round trip of n bytes through a connection: false on failure.
// Each round's message carries its number; the echo must be that message.
void number(std::vector<uint8_t> &out, uint32_t round) {
  // Fills the message with copies of the number, 16 of them for 64 bytes. A tail shorter than four
  // bytes would keep its old content.
  for (size_t i = 0; i + 4 <= out.size(); i += 4) memcpy(out.data() + i, &round, 4);
}
bool echoed(const std::vector<uint8_t> &out, const std::vector<uint8_t> &in) {
  // Compares just the message's length; in is a fixed 65536 bytes, so out must not be longer.
  return memcmp(out.data(), in.data(), out.size()) == 0;
}

bool kivo_round_trip(kivo_conn_t *c, const uint8_t *out, uint8_t *in, int32_t n) {
  if (kivo_conn_write(c, out, n) != n) return false;
  // A stream may deliver the echo in pieces, so reads add up until n bytes are in. Any result of 0
  // or less ends the round trip as failed.
  for (int32_t got = 0; got < n;) {
    int32_t r = kivo_conn_read(c, in + got, n - got, 5000);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

kivo_conn_t *kivo_client(const EchoServer &server, Kind kind) {
  // Static because secret keeps a pointer into ca's text, which has to remain valid after this
  // function returns.
  static tlsu_secret_t secret{};
  static std::string ca = certs().crt("ca");
  secret.ca_file = ca.c_str();
  secret.peer_name = "localhost";
  kivo_conn_t *c =
      kind == kLocal
          ? kivo_conn_create(nullptr, nullptr, nullptr, server.name().c_str(), nullptr, 5000,
                             nullptr, nullptr, nullptr)
          : kivo_conn_create(kind == kTls ? &secret : nullptr, nullptr, nullptr, "127.0.0.1",
                             server.port().c_str(), 5000, nullptr, nullptr, nullptr);
  // A failed connect is cleaned up here, so callers test for null alone.
  if (c != nullptr && kivo_conn_connect(c) != 0) {
    kivo_conn_destroy(c);
    c = nullptr;
  }
  return c;
}

// The peer: a raw descriptor, with OpenSSL on it for TLS.
class RawClient {
 public:
  RawClient(const EchoServer &server, Kind kind) {
    if (kind == kLocal) {
      s_ = kivo_socket_create_tcp_local();
      kivo_socket_connect_local(s_, server.name().c_str());
    } else {
      s_ = kivo_socket_create_tcp();
      // The server gives its port as decimal text in host order; htons puts it into network order.
      kivo_socket_connect(s_, htonl(INADDR_LOOPBACK), htons((uint16_t)std::stoi(server.port())));
    }
    fd_ = kivo_socket_get_fd(s_);
    if (kind == kTls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_load_verify_locations(ctx_, certs().crt("ca").c_str(), nullptr);
      ssl_ = SSL_new(ctx_);
      // The peer verifies the certificate chain and the host name, matching the ca_file and
      // peer_name given to the kivo client, so both sides ask for the same checks.
      SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
      SSL_set1_host(ssl_, "localhost");
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_connect(ssl_) == 1;
    }
  }
  // SSL_shutdown sends its closing message over the descriptor, so the socket is closed last.
  ~RawClient() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    kivo_close_handle(s_);
  }
  // Reports the TLS handshake only. For the other kinds it stays true, and a failed connect shows
  // up as a failed round trip.
  bool ok() const { return ok_; }
  bool round_trip(const uint8_t *out, uint8_t *in, int n) {
    if (ssl_ != nullptr ? SSL_write(ssl_, out, n) != n : send(fd_, out, n, MSG_NOSIGNAL) != n)
      return false;
    for (int got = 0; got < n;) {
      int r = ssl_ != nullptr ? SSL_read(ssl_, in + got, n - got)
                              : (int)recv(fd_, in + got, (size_t)(n - got), 0);
      if (r <= 0) return false;
      got += r;
    }
    return true;
  }

 private:
  kivo_handle_t s_;
  int fd_ = -1;
  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  bool ok_ = true;
};

void BM_kivo(benchmark::State &state, Kind kind) {
  EchoServer server(kind == kLocal, kind == kTls);
  kivo_conn_t *c = kivo_client(server, kind);
  if (c == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  const int32_t n = (int32_t)state.range(0);
  std::vector<uint8_t> out(n, 7), in(65536);
  uint32_t round = 0;
  for (auto _ : state) {
    number(out, ++round);
    if (!kivo_round_trip(c, out.data(), in.data(), n)) {
      state.SkipWithError("round trip failed");
      break;
    }
    if (!KIVO_BENCH_CHECK(state, echoed(out, in))) break;
  }
  // Each round trip counts its bytes out and back, so 64-byte messages add 128.
  state.SetBytesProcessed(state.iterations() * n * 2);
  kivo_conn_destroy(c);
}

void BM_raw(benchmark::State &state, Kind kind) {
  EchoServer server(kind == kLocal, kind == kTls);
  // Declared after the server and so destroyed before it: the client closes while the echo thread
  // is still running.
  RawClient raw(server, kind);
  // After SkipWithError the loop below does not run its body, so no early return is needed.
  if (!raw.ok()) state.SkipWithError("handshake failed");
  const int n = (int)state.range(0);
  std::vector<uint8_t> out(n, 7), in(65536);
  uint32_t round = 0;
  for (auto _ : state) {
    number(out, ++round);
    if (!raw.round_trip(out.data(), in.data(), n)) {
      state.SkipWithError("round trip failed");
      break;
    }
    if (!KIVO_BENCH_CHECK(state, echoed(out, in))) break;
  }
  state.SetBytesProcessed(state.iterations() * n * 2);
}

// Both in one loop, one round trip each in turn, so a busy machine slows
// both alike: the "ratio" counter is kivo's time over the peer's.
void BM_interleaved(benchmark::State &state, Kind kind) {
  EchoServer server(kind == kLocal, kind == kTls);
  kivo_conn_t *c = kivo_client(server, kind);
  RawClient raw(server, kind);
  if (c == nullptr || !raw.ok()) {
    state.SkipWithError("connect failed");
    kivo_conn_destroy(c);
    return;
  }
  const int n = (int)state.range(0);
  std::vector<uint8_t> out(n, 7), in(65536);
  std::vector<double> ours, theirs;
  bool kivo_first = true;
  for (auto _ : state) {
    // Which goes first alternates: the first of a pair may wake an idle CPU.
    double times[2];
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      // With kivo_first true, k = 0 is kivo and k = 1 the peer; with it false the two swap. Each
      // runs exactly once per pair.
      bool ours_now = (k == 0) == kivo_first;
      auto t0 = std::chrono::steady_clock::now();
      // If the first of the pair fails, the second is not attempted, and the pair's times are
      // dropped below.
      ok = ok && (ours_now ? kivo_round_trip(c, out.data(), in.data(), n)
                           : raw.round_trip(out.data(), in.data(), n));
      // Slot 0 is kivo's whichever went first, so the order does not mix up the two series.
      times[ours_now ? 0 : 1] =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
    if (!KIVO_BENCH_CHECK(state, echoed(out, in))) break;
    kivo_first = !kivo_first;
    ours.push_back(times[0]);
    theirs.push_back(times[1]);
  }
  auto median = [](std::vector<double> &v) {
    if (v.empty()) return 0.0;
    // Puts only the middle element in place, which is cheaper than a full sort but reorders the
    // vector. With an even count it takes the upper middle: of 4 samples, the third smallest.
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double a = median(ours), b = median(theirs);
  state.counters["kivo_ns"] = a;
  state.counters["peer_ns"] = b;
  // With no samples both medians are 0, and the ratio is reported as 0 rather than dividing by
  // zero.
  state.counters["ratio"] = b > 0 ? a / b : 0;
  kivo_conn_destroy(c);
}

// Most of a round trip is spent waiting on the echo thread, which this thread's CPU time would not
// show, so wall time is used. It also adds "/real_time" to each name, alike for both sides.
void sizes(benchmark::internal::Benchmark *b) { b->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime(); }

}  // namespace

BENCHMARK_CAPTURE(BM_kivo, tcp, kTcp)->Name("tcp/kivo")->Apply(sizes);
BENCHMARK_CAPTURE(BM_raw, tcp, kTcp)->Name("tcp/send_recv")->Apply(sizes);
BENCHMARK_CAPTURE(BM_kivo, local, kLocal)->Name("local/kivo")->Apply(sizes);
BENCHMARK_CAPTURE(BM_raw, local, kLocal)->Name("local/send_recv")->Apply(sizes);
BENCHMARK_CAPTURE(BM_kivo, tls, kTls)->Name("tls/kivo")->Apply(sizes);
BENCHMARK_CAPTURE(BM_raw, tls, kTls)->Name("tls/openssl")->Apply(sizes);
// These names have no kivo or peer part, so the shared main finds no "kivo" entry and prints no
// ratio line for them. Their ratio appears in the counters instead.
BENCHMARK_CAPTURE(BM_interleaved, tcp, kTcp)->Name("interleaved_tcp")->Apply(sizes);
BENCHMARK_CAPTURE(BM_interleaved, local, kLocal)->Name("interleaved_local")->Apply(sizes);
BENCHMARK_CAPTURE(BM_interleaved, tls, kTls)->Name("interleaved_tls")->Apply(sizes);
