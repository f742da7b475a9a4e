// libTlsUtil.so on OpenSSL. Bytes move only through the connection layer's
// callbacks: a custom BIO collects the records OpenSSL makes, and they are
// sent through conn_send with the handle's lock released; reads are fed
// from conn_recv, also without the lock. So no thread ever waits on the
// transport while holding the session, a reader runs beside a writer that
// is blocked on a full socket, and the raw input kept is at most one
// receive (it is read only when OpenSSL has used up what it had).
#include "kivo_tlsu_interface.h"

#include "tls_cipher.h"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Implements the table of TLS entry points that tlsu_if_get hands out, on OpenSSL but without
// touching sockets. A Ctx holds the settings and the SSL_CTX; a Tls ties one connection to an SSL
// object whose BIO calls back into the connection layer. tlsu_connect and tlsu_accept finish the
// handshake before data may flow through tlsu_read and tlsu_write. After that the reader receives
// raw bytes into a buffer, from which OpenSSL takes them under the session lock. Failures are kept
// per handle as a code, and per thread as text for tlsu_print_errors.
#define TLSU_API __attribute__((visibility("default")))

// Both sides of the table must agree on its binary layout, so a moved or resized field stops the
// build here instead of making a caller jump through the wrong entry.
static_assert(offsetof(tlsu_if_t, tls_decrypt) == 16);
static_assert(offsetof(tlsu_if_t, tls_encrypt) == 24);
static_assert(offsetof(tlsu_if_t, tls_cert_text) == 120);
static_assert(offsetof(tlsu_if_t, tls_ctx_create) == 200);
static_assert(offsetof(tlsu_if_t, tls_ctx_destroy) == 208);
static_assert(offsetof(tlsu_if_t, tls_create) == 216);
static_assert(offsetof(tlsu_if_t, tls_destroy) == 224);
static_assert(offsetof(tlsu_if_t, tls_connect) == 232);
static_assert(offsetof(tlsu_if_t, tls_accept) == 240);
static_assert(offsetof(tlsu_if_t, tls_cipher_name) == 256);
static_assert(offsetof(tlsu_if_t, tls_get_error) == 264);
static_assert(offsetof(tlsu_if_t, tls_error_string) == 272);
static_assert(offsetof(tlsu_if_t, tls_read) == 280);
static_assert(offsetof(tlsu_if_t, tls_write) == 288);
static_assert(offsetof(tlsu_if_t, tls_peer_cert) == 296);
static_assert(offsetof(tlsu_if_t, tls_print_errors) == 312);
static_assert(sizeof(tlsu_if_t) == 320);
static_assert(sizeof(tlsu_conn_cb_t) == 64);
static_assert(offsetof(tlsu_secret_t, verify_mode) == 16);
static_assert(offsetof(tlsu_secret_t, ca_file) == 24);
static_assert(offsetof(tlsu_secret_t, min_version) == 32);
static_assert(offsetof(tlsu_secret_t, peer_name) == 40);
static_assert(offsetof(tlsu_secret_t, handshake_timeout_ms) == 48);

namespace {

constexpr uint32_t kKindClient = 1;
constexpr uint32_t kKindServer = 2;
constexpr size_t kRxChunk = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;

// A monotonic clock, so setting the system time neither stretches nor cuts a deadline.
uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Lines go to the host library's logger when the process has it in its
// global scope, else to standard error.
using LogFn = int32_t (*)(void *, int, const char *, int, const char *, const char *, ...);
void log_line(int level, const char *file, int line, const char *func, const char *text) {
  // Looked up once, at the first line logged; a host library that enters the global scope later is
  // not noticed. All three symbols are needed, or standard error is used.
  static LogFn log_fn = reinterpret_cast<LogFn>(dlsym(RTLD_DEFAULT, "kivo_log"));
  static void **logger = static_cast<void **>(dlsym(RTLD_DEFAULT, "_kivo_default_logger_"));
  static int *threshold = static_cast<int *>(dlsym(RTLD_DEFAULT, "kivo_log_level"));
  if (log_fn != nullptr && logger != nullptr && threshold != nullptr) {
    // The text goes through "%s", so a percent sign in a certificate name or an error message is
    // not taken as a format.
    if (__atomic_load_n(threshold, __ATOMIC_RELAXED) >= level)
      log_fn(*logger, level, file, line, func, "%s", text);
    return;
  }
  const char *env = getenv("TLSU_LOG_LEVEL");
  int max = env != nullptr ? atoi(env) : 3;
  if (level <= max) fprintf(stderr, "libTlsUtil [%s:%d %s] %s\n", file, line, func, text);
}

// The reason of the calling thread's last failed handshake, for
// tls_print_errors (the verification result is not in the error queue).
thread_local std::string last_failure;

// The settings shared by the handles made from it. Each Tls keeps a plain pointer here and reads
// the time limit at its handshake, so the Ctx has to outlive them.
struct Ctx {
  SSL_CTX *ssl = nullptr;
  bool verify = true;
  bool has_ca = false;
  bool has_cert = false;
  std::string peer_name;
  uint32_t handshake_ms = TLSU_DEFAULT_HANDSHAKE_TIMEOUT_MS;
};

struct Tls {
  Ctx *ctx = nullptr;
  tlsu_conn_cb_t cb{};
  void *conn = nullptr;
  uint32_t kind = 0;
  SSL *ssl = nullptr;  // null on a server's handle
  // Guards the SSL object and the buffers; never held across a wait on
  // the transport (except by the handshake, which has the handle alone).
  std::mutex mu;
  std::condition_variable flushed;  // `flushing` was cleared
  std::vector<uint8_t> in;          // received, not yet consumed by OpenSSL
  size_t in_off = 0;
  std::vector<uint8_t> out;  // records made, not yet sent
  bool flushing = false;     // a thread is sending `out` (with mu released)
  std::vector<uint8_t> rx;   // the reader's receive buffer
  // Handshake: the BIO sends and receives by itself until `deadline`.
  bool handshaking = false;
  uint64_t deadline = 0;
  bool timed_out = false;
  bool established = false;
  std::atomic<bool> broken{false};  // torn write or end of stream: no closing alert
  std::atomic<int32_t> last_error{TLSU_ERROR_NONE};
};

// Sends all of `data` through the transport; false when it failed.
bool send_through(Tls *t, const uint8_t *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    size_t n = len - done > (size_t)INT32_MAX ? (size_t)INT32_MAX : len - done;
    int32_t r = t->cb.conn_send(t->conn, data + done, (int32_t)n);
    if (r <= 0) return false;
    done += (size_t)r;
  }
  return true;
}

// Sends `out` until it stays empty; the caller holds `lock` and has set
// `flushing`, which is cleared on return. Others may add records while the
// lock is released: they are sent too. False when the transport failed
// (the stream is then broken: part of a record may be on the wire).
bool flush_out(Tls *t, std::unique_lock<std::mutex> &lock) {
  bool ok = true;
  std::vector<uint8_t> batch;
  while (!t->out.empty()) {
    batch.swap(t->out);
    t->out.clear();
    lock.unlock();
    ok = send_through(t, batch.data(), batch.size());
    lock.lock();
    batch.clear();
    if (!ok) {
      t->broken = true;
      t->out.clear();
      break;
    }
  }
  t->flushing = false;
  t->flushed.notify_all();
  return ok;
}

// After a read: records OpenSSL made meanwhile (alerts, key updates) are
// sent unless another thread's flush will pick them up.
void reader_flush(Tls *t, std::unique_lock<std::mutex> &lock) {
  if (t->out.empty() || t->flushing) return;
  t->flushing = true;
  flush_out(t, lock);
}

BIO_METHOD *make_bio_method() {
  BIO_METHOD *b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tlsu_conn");
  if (b == nullptr) return nullptr;
  BIO_meth_set_write(b, [](BIO *bio, const char *data, int len) -> int {
    auto *t = static_cast<Tls *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    if (t->handshaking) {
      // The handshake owns the handle: it talks to the transport itself.
      if (!send_through(t, reinterpret_cast<const uint8_t *>(data), (size_t)len)) {
        t->broken = true;
        return -1;
      }
      return len;
    }
    // Called under the handle's lock: kept for the flush that follows.
    t->out.insert(t->out.end(), data, data + len);
    return len;
  });
  BIO_meth_set_read(b, [](BIO *bio, char *data, int len) -> int {
    auto *t = static_cast<Tls *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (t->in_off < t->in.size()) {
      size_t n = t->in.size() - t->in_off;
      if (n > (size_t)len) n = (size_t)len;
      memcpy(data, t->in.data() + t->in_off, n);
      t->in_off += n;
      if (t->in_off == t->in.size()) {
        t->in.clear();
        t->in_off = 0;
      }
      return (int)n;
    }
    if (!t->handshaking) {
      BIO_set_retry_read(bio);
      return -1;
    }
    uint64_t now = now_ms();
    if (now >= t->deadline) {
      t->timed_out = true;
      return -1;
    }
    int32_t r = t->cb.conn_recv(t->conn, reinterpret_cast<uint8_t *>(data), (uint32_t)len,
                                (uint32_t)(t->deadline - now));
    if (r > 0) return r;
    if (r == 0)
      t->timed_out = true;
    else
      t->broken = true;
    return -1;
  });
  BIO_meth_set_ctrl(
      b, [](BIO *, int cmd, long, void *) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
  BIO_meth_set_create(b, [](BIO *bio) -> int {
    BIO_set_init(bio, 1);
    return 1;
  });
  return b;
}

// Made on first use, freed when the library is unloaded.
std::once_flag bio_once;
BIO_METHOD *bio_meth = nullptr;

BIO_METHOD *bio_method() {
  std::call_once(bio_once, [] { bio_meth = make_bio_method(); });
  return bio_meth;
}

__attribute__((destructor)) void free_bio_method() {
  if (bio_meth != nullptr) BIO_meth_free(bio_meth);
  bio_meth = nullptr;
}

// The time-out is looked at first, since OpenSSL itself sees only a failed read. OpenSSL's queued
// errors are left in place for tlsu_print_errors, which has to run on the same thread.
void note_failure(Tls *t, int r) {
  if (t->timed_out) {
    t->last_error = TLSU_ERROR_TIMEOUT;
    last_failure = "handshake did not finish within its time limit";
    return;
  }
  t->last_error = SSL_get_error(t->ssl, r);
  long v = SSL_get_verify_result(t->ssl);
  if (v != X509_V_OK)
    last_failure =
        std::string("certificate verification failed: ") + X509_verify_cert_error_string(v);
  else
    last_failure.clear();
}

// One handshake within the context's time limit; true when established.
bool handshake(Tls *t) {
  // Held for the whole handshake, so reads and writes cannot use the session before `established`
  // is settled.
  std::lock_guard<std::mutex> lock(t->mu);
  t->handshaking = true;
  t->timed_out = false;
  t->deadline = now_ms() + t->ctx->handshake_ms;
  int r = SSL_do_handshake(t->ssl);
  // Cleared on success and failure alike; left set, later reads through the BIO would block in
  // conn_recv with `mu` held.
  t->handshaking = false;
  if (r == 1) {
    t->established = true;
    return true;
  }
  note_failure(t, r);
  return false;
}

const char *error_text(int32_t code) {
  switch (code) {
    case TLSU_ERROR_NONE:
      return "no error";
    case TLSU_ERROR_SSL:
      return "TLS protocol error";
    case TLSU_ERROR_WANT_READ:
      return "more input needed";
    case TLSU_ERROR_WANT_WRITE:
      return "output blocked";
    case TLSU_ERROR_SYSCALL:
      return "transport error";
    case TLSU_ERROR_ZERO_RETURN:
      return "peer closed the TLS session";
    case TLSU_ERROR_TIMEOUT:
      return "handshake timed out";
    default:
      return "unknown error";
  }
}

}  // namespace

extern "C" {

static void *tlsu_ctx_create(const char *cert_file, const char *key_file, uint32_t verify_mode,
                             const char *ca_file, uint32_t min_version, const char *peer_name,
                             uint32_t handshake_timeout_ms) {
  if (verify_mode != TLSU_VERIFY_PEER && verify_mode != TLSU_VERIFY_NONE) return nullptr;
  if (min_version == 0) min_version = TLS1_2_VERSION;
  if (min_version < TLS1_2_VERSION || min_version > TLS1_3_VERSION) return nullptr;
  // A certificate and its key come together or not at all.
  if ((cert_file == nullptr) != (key_file == nullptr)) return nullptr;
  auto *c = new (std::nothrow) Ctx;
  if (c == nullptr) return nullptr;
  c->ssl = SSL_CTX_new(TLS_method());
  bool ok = c->ssl != nullptr;
  if (ok) {
    SSL_CTX_set_min_proto_version(c->ssl, (int)min_version);
    SSL_CTX_set_options(c->ssl, SSL_OP_NO_RENEGOTIATION);
    // Sessions are not resumed: no tickets to send after the handshake.
    SSL_CTX_set_num_tickets(c->ssl, 0);
    SSL_CTX_set_session_cache_mode(c->ssl, SSL_SESS_CACHE_OFF);
  }
  if (ok && cert_file != nullptr) {
    // The last check catches a key that does not belong to the certificate, so the mistake shows
    // here and not at the first handshake.
    ok = SSL_CTX_use_certificate_chain_file(c->ssl, cert_file) == 1 &&
         SSL_CTX_use_PrivateKey_file(c->ssl, key_file, SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_check_private_key(c->ssl) == 1;
    c->has_cert = ok;
  }
  if (ok && ca_file != nullptr) {
    ok = SSL_CTX_load_verify_locations(c->ssl, ca_file, nullptr) == 1;
    // The names in the CA file are what a server sends when it asks a client for a certificate.
    // The context takes ownership of the list.
    STACK_OF(X509_NAME) *names = ok ? SSL_load_client_CA_file(ca_file) : nullptr;
    if (names != nullptr) SSL_CTX_set_client_CA_list(c->ssl, names);
    c->has_ca = ok;
  } else if (ok) {
    // Without a CA file the system's trust store is used. has_ca stays false, so a server does not
    // ask its clients for certificates.
    SSL_CTX_set_default_verify_paths(c->ssl);
  }
  if (!ok) {
    // SSL_CTX_free accepts null, which covers a failed SSL_CTX_new. OpenSSL's reasons stay queued
    // for tlsu_print_errors.
    SSL_CTX_free(c->ssl);
    delete c;
    return nullptr;
  }
  c->verify = verify_mode == TLSU_VERIFY_PEER;
  if (peer_name != nullptr) c->peer_name = peer_name;
  if (handshake_timeout_ms != 0) c->handshake_ms = handshake_timeout_ms;
  return c;
}

static void tlsu_ctx_destroy(void *ctx) {
  auto *c = static_cast<Ctx *>(ctx);
  if (c == nullptr) return;
  SSL_CTX_free(c->ssl);
  delete c;
}

static void *tlsu_create(void *ctx, const tlsu_conn_cb_t *cb, void *conn) {
  auto *c = static_cast<Ctx *>(ctx);
  if (c == nullptr || cb == nullptr || cb->cb < sizeof(tlsu_conn_cb_t) || conn == nullptr)
    return nullptr;
  auto *t = new (std::nothrow) Tls;
  if (t == nullptr) return nullptr;
  t->ctx = c;
  t->cb = *cb;
  t->conn = conn;
  t->kind = cb->conn_kind(conn);
  if (t->kind == kKindServer) return t;  // holds the context for accepts
  t->ssl = SSL_new(c->ssl);
  BIO_METHOD *method = bio_method();
  BIO *bio = t->ssl != nullptr && method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(t->ssl);
    delete t;
    return nullptr;
  }
  BIO_set_data(bio, t);
  SSL_set_bio(t->ssl, bio, bio);
  bool ok = true;
  if (t->kind == kKindClient) {
    SSL_set_connect_state(t->ssl);
    SSL_set_verify(t->ssl, c->verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (!c->peer_name.empty()) {
      const char *name = c->peer_name.c_str();
      X509_VERIFY_PARAM *param = SSL_get0_param(t->ssl);
      // An address is matched against the certificate's IP entries; a name
      // against its DNS entries, and sent as the server name.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, name) != 1)
        ok = SSL_set1_host(t->ssl, name) == 1 && SSL_set_tlsext_host_name(t->ssl, name) == 1;
    }
  } else {
    SSL_set_accept_state(t->ssl);
    int mode = SSL_VERIFY_NONE;
    if (c->has_ca && c->verify) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_set_verify(t->ssl, mode, nullptr);
  }
  if (!ok) {
    SSL_free(t->ssl);
    delete t;
    return nullptr;
  }
  return t;
}

static void tlsu_destroy(void *tls) {
  auto *t = static_cast<Tls *>(tls);
  if (t == nullptr) return;
  if (t->ssl != nullptr) {
    {
      // The closing alert, as far as the transport takes it now (the
      // connection layer gives it no time to wait).
      std::unique_lock<std::mutex> lock(t->mu);
      if (t->established && !t->broken && !t->flushing) {
        SSL_shutdown(t->ssl);
        ERR_clear_error();
        t->flushing = true;
        flush_out(t, lock);
      }
    }
    SSL_free(t->ssl);
  }
  delete t;
}

static int32_t tlsu_connect(void *tls) {
  auto *t = static_cast<Tls *>(tls);
  if (t == nullptr || t->kind != kKindClient) return -1;
  int32_t r = t->cb.conn_connect(t->conn);
  if (r != 0) {
    t->last_error = TLSU_ERROR_SYSCALL;
    last_failure = "transport connect failed";
    // Callers see a failure as negative, so a positive code from the transport becomes -1 and a
    // negative one is passed on.
    return r < 0 ? r : -1;
  }
  return handshake(t) ? 0 : -1;
}

// Returns the new connection, not its TLS handle, with the handshake done. That runs on the
// calling thread, so a slow client can hold up the next accept until its time limit ends.
static void *tlsu_accept(void *server_tls) {
  auto *s = static_cast<Tls *>(server_tls);
  if (s == nullptr || s->kind != kKindServer) return nullptr;
  void *conn = s->cb.conn_accept(s->conn);
  if (conn == nullptr) return nullptr;
  auto *t = static_cast<Tls *>(s->cb.conn_tls(conn));
  if (t == nullptr || t->ssl == nullptr || !handshake(t)) {
    // The connection has not been handed to the caller yet, so it must be released here when the
    // handshake fails.
    s->cb.conn_destroy(conn);
    return nullptr;
  }
  return conn;
}

static const char *tlsu_cipher_name(void *tls) {
  auto *t = static_cast<Tls *>(tls);
  if (t == nullptr || t->ssl == nullptr || !t->established) return "";
  const char *n = SSL_get_cipher_name(t->ssl);
  return n != nullptr ? n : "";
}

static int32_t tlsu_get_error(void *tls, int32_t result) {
  auto *t = static_cast<Tls *>(tls);
  if (t == nullptr) return TLSU_ERROR_SSL;
  return result > 0 ? TLSU_ERROR_NONE : t->last_error.load();
}

static const char *tlsu_error_string(int32_t code) { return error_text(code); }

static int32_t tlsu_read(void *tls, uint8_t *buf, int32_t len, uint32_t timeout_ms) {
  auto *t = static_cast<Tls *>(tls);
  if (t == nullptr || t->ssl == nullptr || buf == nullptr || len <= 0) return -1;
  uint64_t deadline = timeout_ms == 0xFFFFFFFFu ? UINT64_MAX : now_ms() + timeout_ms;
  std::unique_lock<std::mutex> lock(t->mu);
  for (;;) {
    if (!t->established) {
      t->last_error = TLSU_ERROR_SSL;
      return -1;
    }
    int r = SSL_read(t->ssl, buf, len);
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(t->ssl, r);
    if (r <= 0 && e != SSL_ERROR_WANT_READ) ERR_clear_error();
    reader_flush(t, lock);
    if (r > 0) return r;
    if (e != SSL_ERROR_WANT_READ) {
      t->last_error = e == SSL_ERROR_NONE ? TLSU_ERROR_SSL : e;
      if (e == SSL_ERROR_ZERO_RETURN) t->broken = true;
      return -1;
    }
    // OpenSSL has used up its input: receive more, without the lock.
    if (t->rx.empty()) t->rx.resize(kRxChunk);
    uint32_t wait = 0xFFFFFFFFu;
    // The first wait is the caller's whole time-out, even 0 (one try).
    if (deadline != UINT64_MAX) {
      uint64_t now = now_ms();
      wait = now >= deadline ? 0 : (uint32_t)(deadline - now);
    }
    lock.unlock();
    int32_t n = t->cb.conn_recv(t->conn, t->rx.data(), (uint32_t)t->rx.size(), wait);
    lock.lock();
    if (n == 0) return 0;
    if (n < 0) {
      t->broken = true;
      t->last_error = TLSU_ERROR_SYSCALL;
      return -1;
    }
    t->in.insert(t->in.end(), t->rx.data(), t->rx.data() + n);
  }
}

static int32_t tlsu_write(void *tls, const uint8_t *buf, int32_t len) {
  auto *t = static_cast<Tls *>(tls);
  if (t == nullptr || t->ssl == nullptr || buf == nullptr || len <= 0) return -1;
  std::unique_lock<std::mutex> lock(t->mu);
  // A reader may be sending records of its own; ours follow them.
  t->flushed.wait(lock, [t] { return !t->flushing; });
  int32_t done = 0;
  while (done < len) {
    if (!t->established || t->broken) {
      t->last_error = TLSU_ERROR_SYSCALL;
      return -1;
    }
    // Records of at most kWriteChunk bytes at a time: the unsent output
    // stays small and the lock is free between them.
    int n = len - done > (int32_t)kWriteChunk ? (int)kWriteChunk : (int)(len - done);
    int r = SSL_write(t->ssl, buf + done, n);
    if (r <= 0) {
      t->last_error = SSL_get_error(t->ssl, r);
      ERR_clear_error();
      t->broken = true;
      t->out.clear();
      return -1;
    }
    done += r;
    t->flushing = true;
    if (!flush_out(t, lock)) {
      t->last_error = TLSU_ERROR_SYSCALL;
      return -1;
    }
  }
  return len;
}

static void *tlsu_peer_cert(void *tls) {
  auto *t = static_cast<Tls *>(tls);
  if (t == nullptr || t->ssl == nullptr) return nullptr;
  // A borrowed pointer: the caller must not free it, and it is valid only as long as the handle's
  // session.
  return SSL_get0_peer_certificate(t->ssl);
}

static const char *tlsu_cert_text(void *cert) {
  // The returned text belongs to the calling thread and lasts until its next call here, so a
  // caller that needs it longer has to copy it.
  static thread_local std::string text;
  if (cert == nullptr) return nullptr;
  BIO *mem = BIO_new(BIO_s_mem());
  if (mem == nullptr) return nullptr;
  X509_print_ex(mem, static_cast<X509 *>(cert), XN_FLAG_ONELINE,
                X509_FLAG_NO_PUBKEY | X509_FLAG_NO_SIGDUMP | X509_FLAG_NO_EXTENSIONS);
  char *data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // Copied before the BIO is freed, as `data` points into the BIO's own memory. The length is
  // passed because that memory has no terminating zero.
  text.assign(data != nullptr ? data : "", n > 0 ? (size_t)n : 0);
  BIO_free(mem);
  return text.c_str();
}

// Prints the handshake reason first, then OpenSSL's queue, oldest entry first. Both are emptied on
// the way, so a second call prints nothing until something else fails.
static void tlsu_print_errors(int32_t level, const char *file, int32_t line, const char *func) {
  file = file != nullptr ? file : "";
  func = func != nullptr ? func : "";
  if (!last_failure.empty()) {
    log_line(level, file, line, func, last_failure.c_str());
    last_failure.clear();
  }
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof(text));
    log_line(level, file, line, func, text);
  }
}

#if defined(TLSU_CIPHER_FAILS)
// Returns 0, the value with which the real cipher functions report a failure.
static uint32_t tlsu_cipher_refuse(const char *, const uint8_t *, uint32_t, uint8_t *, uint32_t) {
  return 0;
}
#endif

#if !defined(TLSU_WITHOUT_IF_GET)
// The caller sets `cb` to the size of its table beforehand; a smaller table is refused untouched.
// Entries not assigned below keep what the caller put there, so a table zeroed in advance shows
// them as null.
TLSU_API int32_t tlsu_if_get(tlsu_if_t *ops) {
  if (ops == nullptr || ops->cb < sizeof(tlsu_if_t)) return -1;
#if defined(TLSU_IF_GET_FAILS)
  ops->tls_ctx_create = tlsu_ctx_create;  // a failing call may leave entries behind
  return -5;
#endif
#if defined(TLSU_CIPHER_FAILS)
  ops->tls_decrypt = tlsu_cipher_refuse;
  ops->tls_encrypt = tlsu_cipher_refuse;
#elif !defined(TLSU_WITHOUT_CIPHER)
  ops->tls_decrypt = tlsu_cipher_decrypt;
  ops->tls_encrypt = tlsu_cipher_encrypt;
#endif
  ops->tls_cert_text = tlsu_cert_text;
  ops->tls_ctx_create = tlsu_ctx_create;
  ops->tls_ctx_destroy = tlsu_ctx_destroy;
  ops->tls_create = tlsu_create;
  ops->tls_destroy = tlsu_destroy;
  ops->tls_connect = tlsu_connect;
  ops->tls_accept = tlsu_accept;
  ops->tls_cipher_name = tlsu_cipher_name;
  ops->tls_get_error = tlsu_get_error;
  ops->tls_error_string = tlsu_error_string;
  ops->tls_read = tlsu_read;
  ops->tls_write = tlsu_write;
  ops->tls_peer_cert = tlsu_peer_cert;
  ops->tls_print_errors = tlsu_print_errors;
  return 0;
}
#endif

}  // extern "C"
