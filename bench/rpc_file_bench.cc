// File transfer over RPC against the least such a transfer does: the MD5 of
// the source, its bytes through a local stream socket into a new file, the
// MD5 of that file (OpenSSL's MD5 where present). Both move a 64 MiB file
// that the page cache holds.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_check.h"

#if defined(KIVO_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

#include "kivo.h"
#include "kivo_md5.h"
#include "kivo_rpc.h"

namespace {

// Times the transfer of one 64 MiB pseudo-random file, once through the RPC file sender and once
// through a socket pair with MD5 on both sides. The source and the temporary directory are created
// on first use and then shared by both benchmarks. The RPC version starts a transfer and sleeps on
// a condition variable until its progress callback reports completion or an error. The raw version
// writes from the benchmark thread while a second thread stores and digests the bytes. Digests
// decide in both cases whether the copy equals the source.
constexpr size_t kFileSize = 64u << 20;
constexpr size_t kChunk = 256u << 10;

std::string temp_dir() {
  // The lambda runs once, so every caller gets the same directory. mkdtemp replaces the six X
  // characters in place, which is why it is given the string's own buffer.
  static std::string dir = [] {
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kivo_rpc_file_bench_XXXXXX";
    if (mkdtemp(t.data()) == nullptr) abort();
    return t;
  }();
  return dir;
}

const std::string &source() {
  static std::string path = [] {
    std::string p = temp_dir() + "/src";
    std::vector<char> data(kFileSize);
    // A xorshift generator must start from a nonzero value, since zero would yield zeros forever.
    // The fixed start gives the same file contents on every run.
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kFileSize; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      data[i] = static_cast<char>(x);
    }
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
    close(fd);
    return p;
  }();
  return path;
}

struct Cleanup {
  ~Cleanup() {
    unlink((temp_dir() + "/src").c_str());
    unlink((temp_dir() + "/dst").c_str());
    unlink((temp_dir() + "/raw").c_str());
    rmdir(temp_dir().c_str());
  }
} cleanup;

// State of one transfer, shared between the callback and the waiting benchmark thread; mu guards
// the three plain fields.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int hundreds = 0;
  bool done = false, failed = false;
};

void on_progress(kivo_rpc_file_send_t *, uint32_t percent, const char *error, void *u) {
  auto *d = static_cast<Done *>(u);
  std::lock_guard<std::mutex> lock(d->mu);
  // A single report of 100 percent does not finish the transfer; done is set at the second one, or
  // at once on an error.
  if (error == nullptr && percent >= 100) d->hundreds++;
  if (error != nullptr) d->failed = true;
  if (error != nullptr || d->hundreds >= 2) {
    d->done = true;
    // Notifying with the lock held keeps the waiter from returning and leaving the scope of its
    // Done before this call is over.
    d->cv.notify_all();
  }
}

int on_begin(const char *, uint32_t, char **path, void *) {
  // The caller gets a bare pointer, so the string has to outlive this function. Being
  // thread-local, it stays valid until the next call on the same thread.
  thread_local std::string where;
  where = temp_dir() + "/dst";
  *path = where.data();
  return 0;
}

std::string md5_file(int fd);

// The file that arrived is the source, byte for byte (by digest).
bool same_file(const std::string &a, const std::string &b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0 && md5_file(fa) == md5_file(fb);
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

void BM_file_send_kivo(benchmark::State &state) {
  kivo_init();
  const std::string &src = source();
  // The process id keeps two runs on one machine from using the same endpoint name.
  std::string name = "kivo_rpc_file_bench_" + std::to_string(getpid());
  KIVO_RPC_CALLBACK cb{};
  cb.size = sizeof(cb);
  // Static because a lambda that converts to a plain function pointer cannot capture locals. The
  // handle is kept so that the accepted endpoint can be destroyed at the end, as on_disconnect
  // does nothing here.
  static kivo_handle_t incoming = KIVO_INVALID_HANDLE;
  cb.on_peer_connecting = [](kivo_handle_t, void *, const char *, kivo_handle_t ep,
                             KIVO_RPC_CALLBACK *ncb, void **) -> int {
    incoming = ep;
    ncb->on_connect = [](kivo_handle_t e, void *) { kivo_rpc_loop_start(e); };
    ncb->on_disconnect = [](kivo_handle_t, void *) {};
    return 0;
  };
  kivo_handle_t svr = KIVO_INVALID_HANDLE, cli = KIVO_INVALID_HANDLE;
  if (kivo_rpc_server_create(nullptr, name.c_str(), nullptr, 100, 4, &cb, nullptr, &svr) != 0)
    abort();
  // Set before the server loop starts and the client exists, so the first transfer already finds
  // its destination path.
  kivo_rpc_file_recv_callback_set(svr, on_begin, nullptr, nullptr, nullptr);
  kivo_rpc_loop_start(svr);
  kivo_rpc_client_create(nullptr, nullptr, nullptr, name.c_str(), nullptr, 2000, nullptr, nullptr,
                         &cli);
  kivo_rpc_loop_start(cli);
  while (!kivo_rpc_is_connected(cli)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (auto _ : state) {
    Done d;
    kivo_rpc_file_send_t *fs =
        kivo_rpc_file_send_begin(cli, src.c_str(), "dst", 0, 10000, on_progress, &d);
    if (fs == nullptr) {
      state.SkipWithError("begin failed");
      break;
    }
    {
      std::unique_lock<std::mutex> lock(d.mu);
      // The predicate covers a callback that finished before the wait began, as well as spurious
      // wakeups.
      d.cv.wait(lock, [&] { return d.done; });
    }
    // Ends the send while d is still in scope, since the callback was given its address.
    kivo_rpc_file_send_end(fs);
    if (d.failed) state.SkipWithError("transfer failed");
  }
  KIVO_BENCH_CHECK(state, same_file(src, temp_dir() + "/dst"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  kivo_rpc_destroy(svr);
  if (incoming != KIVO_INVALID_HANDLE) kivo_rpc_destroy(incoming);
  // The library may call this function again, and a stale handle must not be destroyed a second
  // time.
  incoming = KIVO_INVALID_HANDLE;
  kivo_rpc_destroy(cli);
  kivo_uninit();
}

// The MD5 digest of a file, read in chunks.
std::string md5_file(int fd) {
  std::vector<unsigned char> buf(kChunk);
  unsigned char digest[16];
#if defined(KIVO_HAVE_OPENSSL)
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (off_t at = 0;;) {
    // pread takes its own offset and ignores the file position, so the receiver can digest a file
    // it has just written without seeking back.
    ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
#else
  kivo_md5_t *m = kivo_md5_create();
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n <= 0) break;
    kivo_md5_update(m, buf.data(), static_cast<uint32_t>(n));
    at += n;
  }
  kivo_md5_final(m, digest);
  kivo_md5_destroy(m);
#endif
  // The digest is 16 raw bytes that may include zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
}

void BM_file_send_raw_copy_md5(benchmark::State &state) {
  const std::string &src = source();
  std::string dst = temp_dir() + "/raw";
  for (auto _ : state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    std::string got;
    // A separate reader is required: the socket buffer is far smaller than the file, so writing it
    // all with nobody reading would block.
    std::thread receiver([&] {
      int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::vector<char> buf(kChunk);
      for (;;) {
        ssize_t n = read(sv[1], buf.data(), buf.size());
        if (n <= 0) break;
        if (write(out, buf.data(), static_cast<size_t>(n)) != n) abort();
      }
      got = md5_file(out);
      close(out);
    });
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    std::string want = md5_file(in);
    std::vector<char> buf(kChunk);
    for (off_t at = 0;;) {
      ssize_t n = pread(in, buf.data(), buf.size(), at);
      if (n <= 0) break;
      // A stream write may accept part of the chunk. If 200000 of 262144 bytes go out, the next
      // pass sends the remaining 62144.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(sv[0], buf.data() + done, static_cast<size_t>(n - done));
        if (w <= 0) abort();
        done += w;
      }
      at += n;
    }
    close(in);
    // Closing the sending end makes the receiver's read return 0. It must happen before the join,
    // which would otherwise wait forever.
    close(sv[0]);
    receiver.join();
    close(sv[1]);
    // The receiver has been joined, so got can be read without a lock.
    if (got != want) state.SkipWithError("digests differ");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

}  // namespace

// Real time is used because the transfer also runs on other threads, whose work the caller's CPU
// time would miss.
BENCHMARK(BM_file_send_kivo)
    ->Name("file_send_64MiB/kivo")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_send_raw_copy_md5)
    ->Name("file_send_64MiB/raw_copy_md5")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
