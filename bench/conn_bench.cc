// Round trips of 64 B, 4 KiB and 64 KiB through connections against the
// same ping-pong on raw descriptors: send/recv for TCP and local sockets,
// OpenSSL's SSL_write/SSL_read for TLS. The far end is the same plain echo
// loop (or the same OpenSSL echo for TLS) for both.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/tls_test_certs.h"
#include "kivo.h"
#include "kivo_conn.h"
#include "kivo_socket.h"
#include "tls_util.h"

namespace {

const kivo_test::TestCerts &certs() {
  static kivo_test::TestCerts c;
  return c;
}

void init_library() {
  static bool done = [] {
    dlopen(KIVO_TLSU_DIR "/libTlsUtil.so", RTLD_NOW | RTLD_GLOBAL);
    return kivo_init();
  }();
  (void)done;
}

void nodelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Echo server on loopback TCP or a local name: every connection echoes on a
// thread of its own, plainly or over OpenSSL.
class EchoServer {
 public:
  EchoServer(bool local, bool tls) : tls_(tls) {
    init_library();
    if (local) {
      name_ = "conn_bench_" + std::to_string(getpid());
      listener_ = kivo_socket_create_tcp_local();
      kivo_socket_bind_local(listener_, name_.c_str());
    } else {
      listener_ = kivo_socket_create_tcp();
      kivo_socket_setopt_reuse_addr(listener_, 1);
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
      SSL_CTX_set_num_tickets(ctx_, 0);
    }
    accept_ = std::thread([this, local] {
      while (!stop_) {
        kivo_handle_t s = local ? kivo_socket_accept_local(listener_, nullptr, 0, 100)
                                : kivo_socket_accept(listener_, nullptr, nullptr, 100);
        if (s == KIVO_INVALID_HANDLE) continue;
        if (!local) nodelay(kivo_socket_get_fd(s));
        peers_.emplace_back([this, s] { serve(s); });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    accept_.join();
    for (auto &t : peers_) t.join();
    kivo_close_handle(listener_);
    SSL_CTX_free(ctx_);
  }
  const std::string &name() const { return name_; }
  const std::string &port() const { return port_; }

 private:
  void serve(kivo_handle_t s) {
    int fd = kivo_socket_get_fd(s);
    std::vector<char> buf(65536);
    SSL *ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) goto done;
    }
    for (;;) {
      int n = ssl ? SSL_read(ssl, buf.data(), (int)buf.size())
                  : (int)recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      int w = ssl ? SSL_write(ssl, buf.data(), n) : (int)send(fd, buf.data(), n, MSG_NOSIGNAL);
      if (w != n) break;
    }
  done:
    SSL_free(ssl);
    kivo_close_handle(s);
  }

  bool tls_;
  std::string name_, port_;
  kivo_handle_t listener_ = KIVO_INVALID_HANDLE;
  SSL_CTX *ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> peers_;
};

enum Kind { kTcp, kLocal, kTls };

void BM_kivo(benchmark::State &state, Kind kind) {
  EchoServer server(kind == kLocal, kind == kTls);
  tlsu_secret_t secret{};
  std::string ca = certs().crt("ca");
  secret.ca_file = ca.c_str();
  secret.peer_name = "localhost";
  kivo_conn_t *c =
      kind == kLocal
          ? kivo_conn_create(nullptr, nullptr, nullptr, server.name().c_str(), nullptr, 5000,
                             nullptr, nullptr, nullptr)
          : kivo_conn_create(kind == kTls ? &secret : nullptr, nullptr, nullptr, "127.0.0.1",
                             server.port().c_str(), 5000, nullptr, nullptr, nullptr);
  if (c == nullptr || kivo_conn_connect(c) != 0) {
    state.SkipWithError("connect failed");
    kivo_conn_destroy(c);
    return;
  }
  const int32_t n = (int32_t)state.range(0);
  std::vector<uint8_t> out(n, 7), in(65536);
  for (auto _ : state) {
    if (kivo_conn_write(c, out.data(), n) != n) {
      state.SkipWithError("write failed");
      break;
    }
    for (int32_t got = 0; got < n;) {
      int32_t r = kivo_conn_read(c, in.data(), (uint32_t)in.size(), 5000);
      if (r <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += r;
    }
  }
  state.SetBytesProcessed(state.iterations() * n * 2);
  kivo_conn_destroy(c);
}

void BM_raw(benchmark::State &state, Kind kind) {
  EchoServer server(kind == kLocal, kind == kTls);
  kivo_handle_t s;
  if (kind == kLocal) {
    s = kivo_socket_create_tcp_local();
    kivo_socket_connect_local(s, server.name().c_str());
  } else {
    s = kivo_socket_create_tcp();
    kivo_socket_connect(s, htonl(INADDR_LOOPBACK), htons((uint16_t)std::stoi(server.port())));
  }
  int fd = kivo_socket_get_fd(s);
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  if (kind == kTls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, certs().crt("ca").c_str(), nullptr);
    ssl = SSL_new(ctx);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set1_host(ssl, "localhost");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
  }
  const int n = (int)state.range(0);
  std::vector<uint8_t> out(n, 7), in(65536);
  for (auto _ : state) {
    if (ssl != nullptr ? SSL_write(ssl, out.data(), n) != n
                       : send(fd, out.data(), n, MSG_NOSIGNAL) != n) {
      state.SkipWithError("write failed");
      break;
    }
    for (int got = 0; got < n;) {
      int r = ssl != nullptr ? SSL_read(ssl, in.data(), (int)in.size())
                             : (int)recv(fd, in.data(), in.size(), 0);
      if (r <= 0) {
        state.SkipWithError("read failed");
        break;
      }
      got += r;
    }
  }
  state.SetBytesProcessed(state.iterations() * n * 2);
  if (ssl != nullptr) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  kivo_close_handle(s);
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime(); }

}  // namespace

BENCHMARK_CAPTURE(BM_kivo, tcp, kTcp)->Name("tcp/kivo")->Apply(sizes);
BENCHMARK_CAPTURE(BM_raw, tcp, kTcp)->Name("tcp/send_recv")->Apply(sizes);
BENCHMARK_CAPTURE(BM_kivo, local, kLocal)->Name("local/kivo")->Apply(sizes);
BENCHMARK_CAPTURE(BM_raw, local, kLocal)->Name("local/send_recv")->Apply(sizes);
BENCHMARK_CAPTURE(BM_kivo, tls, kTls)->Name("tls/kivo")->Apply(sizes);
BENCHMARK_CAPTURE(BM_raw, tls, kTls)->Name("tls/openssl")->Apply(sizes);
