// Serial throughput on a pseudo terminal: 64 KiB pushed into the line and
// read back through kivo_serial_read (at most 30 bytes a call, by design)
// against plain read(4096) on the same kind of line.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_check.h"

#include "kivo.h"
#include "kivo_serial.h"
#include "linux/kivo_serial_internal.h"

namespace {

// Times 4096-byte chunks going through a pseudo terminal, read back by kivo_serial_read in one
// case and by plain read in the other. Each round writes a chunk to the master end, waits for the
// slave end to become readable, then reads until the whole chunk is back and compares it. A
// mismatch ends the case.
constexpr size_t kChunk = 4096;  // what the line discipline takes at once

struct Line {
  int master = -1, slave = -1;
  std::string name;
  Line() {
    char n[128];
    if (openpty(&master, &slave, n, nullptr, nullptr) != 0) abort();
    name = n;
    struct termios t;
    tcgetattr(slave, &t);
    // Raw mode hands bytes over without waiting for a newline and passes control characters
    // through unchanged; data[0] steps through all 256 values, so it hits both.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
  }
  ~Line() {
    close(master);
    close(slave);
  }
  void push(const char *data, size_t n) {
    if (write(master, data, n) != static_cast<ssize_t>(n)) abort();
    struct pollfd p = {slave, POLLIN, 0};
    // Readable means that some bytes have arrived, not all n, so the callers loop until they have
    // the full chunk.
    poll(&p, 1, 1000);
  }
};

void BM_serial_read_kivo(benchmark::State &state) {
  kivo_init();
  Line line;
  kivo_handle_t port = kivo_serial_open(line.name.c_str(), 115200, 8, 1, 0);
  if (port == KIVO_INVALID_HANDLE) {
    state.SkipWithError("cannot open the pseudo terminal");
    return;
  }
  std::string data(kChunk, 's');
  char buf[kChunk];
  std::string back;
  bool right = true;
  for (auto _ : state) {
    data[0] = static_cast<char>(data[0] + 1);  // each chunk differs
    line.push(data.data(), data.size());
    size_t got = 0;
    back.clear();
    // At 30 bytes a call, one chunk needs at least 137 calls, since 136 bring only 4080 bytes.
    while (got < kChunk) {
      uint32_t n = 0;
      if (kivo_serial_read(port, buf, sizeof(buf), &n) < 0) {
        right = false;
        break;
      }
      back.append(buf, n);
      got += n;
    }
    right = right && back == data;
    if (!KIVO_BENCH_CHECK(state, right)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  kivo_serial_close(port);
  kivo_uninit();
}

void BM_serial_read_raw(benchmark::State &state) {
  Line line;
  std::string data(kChunk, 's');
  char buf[kChunk];
  std::string back;
  for (auto _ : state) {
    data[0] = static_cast<char>(data[0] + 1);
    line.push(data.data(), data.size());
    size_t got = 0;
    back.clear();
    while (got < kChunk) {
      ssize_t n = read(line.slave, buf, sizeof(buf));
      // The slave is non-blocking, so an empty line gives -1 and the loop simply tries again.
      if (n > 0) {
        back.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
      }
    }
    if (!KIVO_BENCH_CHECK(state, back == data)) break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

}  // namespace

BENCHMARK(BM_serial_read_kivo)->Name("serial_read_4k/kivo")->UseRealTime();
BENCHMARK(BM_serial_read_raw)->Name("serial_read_4k/read")->UseRealTime();
