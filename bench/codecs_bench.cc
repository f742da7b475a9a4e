// MD5, Base64 and CRC-16 throughput against OpenSSL, GLib and a bitwise CRC.
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo_algorithm.h"
#include "../tests/crc16_reference.h"
#include "kivo_md5.h"
#include "kivo_mem.h"
#include "kivo_util.h"

#ifdef KIVO_HAVE_OPENSSL
#include <openssl/evp.h>
#endif
#ifdef KIVO_HAVE_GLIB
#include <glib.h>
#endif

namespace {

// Times hashing, checksumming and Base64 coding on one set of pseudo-random bytes, seeded with a
// constant so that repeated runs see equal input. data() hands out a prefix of at most 1 MiB
// through a single shared vector that the next call overwrites, which is why the benchmarks copy
// it before their loops. The decoders take their text from b64_text(), encoded once by kivo, so
// they read identical characters. The registrations at the end give competitors the same case name
// and argument, which is what pairs them in the ratio report.
const std::vector<uint8_t> &data(size_t n) {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(1 << 20);
    std::mt19937 rng(1);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  static std::vector<uint8_t> view;
  view.assign(bytes.begin(), bytes.begin() + n);
  return view;
}

constexpr size_t kB64Size = 48 * 1024;  // a multiple of 3: no padding

// Encodes 49152 bytes into 65536 characters once and keeps the terminating NUL in the vector.
// Decoders that take a length therefore pass size() - 1, while GLib's relies on the NUL to find
// the end.
const std::vector<char> &b64_text() {
  static std::vector<char> text = [] {
    const auto &in = data(kB64Size);
    char *t = kivo_base64_encode(in.data(), in.size(), nullptr);
    std::vector<char> v(t, t + strlen(t) + 1);
    kivo_mem_free(t);
    return v;
  }();
  return text;
}

void BM_md5_kivo(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  // Room for 32 hex digits and a terminator.
  char out[33];
  for (auto _ : state) {
    kivo_md5_str(in.data(), static_cast<uint32_t>(in.size()), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_crc16_kivo(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(kivo_algorithm_crc_16(in.data(), static_cast<uint16_t>(in.size())));
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_crc16_bitwise(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kivo_test::crc16_bitwise(in.data(), in.size()));
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_b64_encode_kivo(benchmark::State &state) {
  std::vector<uint8_t> in = data(kB64Size);
  for (auto _ : state) {
    char *t = kivo_base64_encode(in.data(), in.size(), nullptr);
    benchmark::DoNotOptimize(t);
    // Freeing inside the loop keeps memory use flat and makes the allocation part of the measured
    // cost.
    kivo_mem_free(t);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_b64_decode_kivo(benchmark::State &state) {
  const auto &text = b64_text();
  for (auto _ : state) {
    uint64_t n = 0;
    uint8_t *d = kivo_base64_decode(text.data(), text.size() - 1, &n);
    benchmark::DoNotOptimize(d);
    kivo_mem_free(d);
  }
  // Throughput counts the decoded bytes, not the 65536 characters read, so the figure compares
  // directly with the encoders'.
  state.SetBytesProcessed(state.iterations() * kB64Size);
}

#ifdef KIVO_HAVE_OPENSSL
void BM_md5_openssl(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  for (auto _ : state) {
    // The one-shot call sets up, runs and finishes the digest on each iteration, so short inputs
    // such as 64 bytes carry that overhead too.
    EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

// Each side allocates its output, as the kivo functions do.
void BM_b64_encode_openssl(benchmark::State &state) {
  std::vector<uint8_t> in = data(kB64Size);
  for (auto _ : state) {
    // Three bytes become four characters: 49152 / 3 * 4 + 1 = 65537, the last byte being for the
    // NUL that EVP_EncodeBlock appends.
    auto *t = static_cast<unsigned char *>(malloc(in.size() / 3 * 4 + 1));
    EVP_EncodeBlock(t, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(t);
    free(t);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_b64_decode_openssl(benchmark::State &state) {
  const auto &text = b64_text();
  for (auto _ : state) {
    auto *d = static_cast<unsigned char *>(malloc(kB64Size + 1));
    // The length must be a multiple of four, so the stored NUL is left out: 65536 characters
    // decode to exactly 49152 bytes.
    EVP_DecodeBlock(d, reinterpret_cast<const unsigned char *>(text.data()),
                    static_cast<int>(text.size() - 1));
    benchmark::DoNotOptimize(d);
    free(d);
  }
  state.SetBytesProcessed(state.iterations() * kB64Size);
}
#endif

#ifdef KIVO_HAVE_GLIB
void BM_b64_encode_glib(benchmark::State &state) {
  std::vector<uint8_t> in = data(kB64Size);
  for (auto _ : state) {
    gchar *t = g_base64_encode(in.data(), in.size());
    benchmark::DoNotOptimize(t);
    g_free(t);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_b64_decode_glib(benchmark::State &state) {
  const auto &text = b64_text();
  for (auto _ : state) {
    gsize n = 0;
    guchar *d = g_base64_decode(text.data(), &n);
    benchmark::DoNotOptimize(d);
    g_free(d);
  }
  state.SetBytesProcessed(state.iterations() * kB64Size);
}
#endif

}  // namespace

BENCHMARK(BM_md5_kivo)->Name("md5_64/kivo")->Arg(64);
BENCHMARK(BM_md5_kivo)->Name("md5_1m/kivo")->Arg(1 << 20);
// 65535 is the largest length that survives the cast to uint16_t in BM_crc16_kivo; 65536 would
// wrap to 0.
BENCHMARK(BM_crc16_kivo)->Name("crc16_64k/kivo")->Arg(65535);
BENCHMARK(BM_crc16_bitwise)->Name("crc16_64k/bitwise")->Arg(65535);
BENCHMARK(BM_b64_encode_kivo)->Name("base64_encode_48k/kivo");
BENCHMARK(BM_b64_decode_kivo)->Name("base64_decode_48k/kivo");
#ifdef KIVO_HAVE_OPENSSL
BENCHMARK(BM_md5_openssl)->Name("md5_64/openssl")->Arg(64);
BENCHMARK(BM_md5_openssl)->Name("md5_1m/openssl")->Arg(1 << 20);
BENCHMARK(BM_b64_encode_openssl)->Name("base64_encode_48k/openssl");
BENCHMARK(BM_b64_decode_openssl)->Name("base64_decode_48k/openssl");
#endif
#ifdef KIVO_HAVE_GLIB
BENCHMARK(BM_b64_encode_glib)->Name("base64_encode_48k/glib");
BENCHMARK(BM_b64_decode_glib)->Name("base64_decode_48k/glib");
#endif
