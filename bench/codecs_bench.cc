// MD5, Base64 and CRC-16 throughput against OpenSSL, GLib and a bitwise CRC.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_check.h"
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

// Returns a reference to one shared buffer that the next call refills, so a caller that needs the
// bytes across another call copies them. n must not exceed 1 MiB, the size of the source bytes.
const std::vector<uint8_t> &data(size_t n) {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(1 << 20);
    // The fixed seed gives the same bytes in every run, so results can be compared between runs.
    std::mt19937 rng(1);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  static std::vector<uint8_t> view;
  view.assign(bytes.begin(), bytes.begin() + n);
  return view;
}

// 49152 bytes make 16384 groups of three, hence 65536 characters of text.
constexpr size_t kB64Size = 48 * 1024;  // a multiple of 3: no padding

const std::vector<char> &b64_text() {
  static std::vector<char> text = [] {
    const auto &in = data(kB64Size);
    char *t = kivo_base64_encode(in.data(), in.size(), nullptr);
    // The terminator is copied too: GLib's decoder takes a C string, while the decoders given a
    // length are passed size() - 1.
    std::vector<char> v(t, t + strlen(t) + 1);
    kivo_mem_free(t);
    return v;
  }();
  return text;
}

// The digest text of 16 bytes.
std::string hex16(const uint8_t *d) {
  // Each snprintf writes two digits and a terminator that the next one overwrites. The last starts
  // at 30 and puts its terminator at 32, the final byte.
  char t[33];
  for (int i = 0; i < 16; ++i) snprintf(t + 2 * i, 3, "%02x", d[i]);
  return std::string(t, 32);
}

// The digest the kivo case must reach: OpenSSL's when it is there, else
// kivo's own streaming functions fed in odd pieces.
std::string md5_expected(const std::vector<uint8_t> &in) {
#ifdef KIVO_HAVE_OPENSSL
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
  return hex16(d);
#else
  kivo_md5_t *md5 = kivo_md5_create();
  // 64 bytes go in as nine pieces of 7 and one of 1; min keeps the last piece inside the input.
  for (size_t at = 0; at < in.size(); at += 7)
    kivo_md5_update(md5, in.data() + at,
                    static_cast<uint32_t>(std::min<size_t>(7, in.size() - at)));
  char out[33] = "";
  kivo_md5_final_str(md5, out, sizeof out);
  kivo_close_handle(md5);
  return out;
#endif
}

void BM_md5_kivo(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  // Worked out before the loop, so the reference digest is not part of the time.
  const std::string want = md5_expected(in);
  char out[33] = "";
  for (auto _ : state) {
    kivo_md5_str(in.data(), static_cast<uint32_t>(in.size()), out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  // Looks at the digest left by the last iteration. out starts empty, so a call that writes
  // nothing also fails here.
  KIVO_BENCH_CHECK(state, want == out);
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_crc16_kivo(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  const unsigned want = kivo_test::crc16_bitwise(in.data(), in.size());
  unsigned got = 0;
  // The result is assigned inside the call so that the last value survives the loop for the check
  // below.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        got = kivo_algorithm_crc_16(in.data(), static_cast<uint16_t>(in.size())));
  KIVO_BENCH_EXPECT(state, got, want);
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_crc16_bitwise(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  unsigned got = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(got = kivo_test::crc16_bitwise(in.data(), in.size()));
  // The check value of the algorithm: this is the reference the kivo case
  // is checked against.
  KIVO_BENCH_EXPECT(
      state, (unsigned)kivo_test::crc16_bitwise(reinterpret_cast<const uint8_t *>("123456789"), 9),
      0x4B37u);
  benchmark::DoNotOptimize(got);
  state.SetBytesProcessed(state.iterations() * in.size());
}

// Base64 text of data(kB64Size) as made by the peers' rules (RFC 4648,
// no line breaks), for every encoder to match and every decoder to undo.
const std::string &b64_want() {
  static const std::string text = [] {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto &in = data(kB64Size);
    std::string t;
    // Packs three bytes into 24 bits and takes them off six at a time from the top: 4D 61 6E gives
    // 19, 22, 5, 46, which is "TWFu". The loop ignores a tail shorter than three bytes, so it
    // relies on kB64Size being a multiple of 3.
    for (size_t i = 0; i + 2 < in.size(); i += 3) {
      uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
      for (int k = 18; k >= 0; k -= 6) t += digits[(v >> k) & 63];
    }
    return t;
  }();
  return text;
}

bool decoded_right(const uint8_t *d, size_t n) {
  const auto &in = data(kB64Size);
  // The length is compared before the bytes, so memcmp never runs on a null or short result.
  return d != nullptr && n == kB64Size && memcmp(d, in.data(), n) == 0;
}

void BM_b64_encode_kivo(benchmark::State &state) {
  std::vector<uint8_t> in = data(kB64Size);
  bool right = true;
  for (auto _ : state) {
    char *t = kivo_base64_encode(in.data(), in.size(), nullptr);
    benchmark::DoNotOptimize(t);
    // Compares the whole text up to the terminator. Once right is false it stays false, so one bad
    // iteration fails the case even if later ones match. The peer encoders compare inside their
    // loops too, so both sides of the ratio carry that cost.
    right = right && t != nullptr && b64_want().compare(0, std::string::npos, t) == 0;
    kivo_mem_free(t);
  }
  KIVO_BENCH_CHECK(state, right);
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_b64_decode_kivo(benchmark::State &state) {
  const auto &text = b64_text();
  // The text under decode comes from kivo's own encoder, so it is first compared with the
  // independently built one. Otherwise an encoder and decoder wrong in matching ways could pass.
  bool right = b64_want() == text.data();
  for (auto _ : state) {
    uint64_t n = 0;
    uint8_t *d = kivo_base64_decode(text.data(), text.size() - 1, &n);
    benchmark::DoNotOptimize(d);
    right = right && decoded_right(d, n);
    kivo_mem_free(d);
  }
  KIVO_BENCH_CHECK(state, right);
  state.SetBytesProcessed(state.iterations() * kB64Size);
}

#ifdef KIVO_HAVE_OPENSSL
void BM_md5_openssl(benchmark::State &state) {
  std::vector<uint8_t> in = data(state.range(0));
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  // The empty input's published digest shows the reference itself is right.
  uint8_t empty[EVP_MAX_MD_SIZE];
  // EVP_MD_SIZE buffers are larger than an MD5 digest; hex16 reads just the first 16 bytes.
  EVP_Digest("", 0, empty, &n, EVP_md5(), nullptr);
  KIVO_BENCH_CHECK(state, hex16(empty) == "d41d8cd98f00b204e9800998ecf8427e");
  state.SetBytesProcessed(state.iterations() * in.size());
}

// Each side allocates its output, as the kivo functions do.
void BM_b64_encode_openssl(benchmark::State &state) {
  std::vector<uint8_t> in = data(kB64Size);
  bool right = true;
  for (auto _ : state) {
    // Four characters for every three bytes, plus the terminator EVP_EncodeBlock writes: 65537
    // bytes here.
    auto *t = static_cast<unsigned char *>(malloc(in.size() / 3 * 4 + 1));
    EVP_EncodeBlock(t, in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(t);
    right = right && b64_want() == reinterpret_cast<char *>(t);
    free(t);
  }
  KIVO_BENCH_CHECK(state, right);
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_b64_decode_openssl(benchmark::State &state) {
  const auto &text = b64_text();
  bool right = true;
  for (auto _ : state) {
    auto *d = static_cast<unsigned char *>(malloc(kB64Size + 1));
    int n = EVP_DecodeBlock(d, reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size() - 1));
    benchmark::DoNotOptimize(d);
    // EVP_DecodeBlock returns -1 on bad input; turning that into 0 makes the length test fail
    // instead of wrapping to a huge size. It also counts padding as decoded bytes, so the exact
    // length match depends on the text having none.
    right = right && decoded_right(d, n < 0 ? 0 : static_cast<size_t>(n));
    free(d);
  }
  KIVO_BENCH_CHECK(state, right);
  state.SetBytesProcessed(state.iterations() * kB64Size);
}
#endif

#ifdef KIVO_HAVE_GLIB
void BM_b64_encode_glib(benchmark::State &state) {
  std::vector<uint8_t> in = data(kB64Size);
  bool right = true;
  for (auto _ : state) {
    gchar *t = g_base64_encode(in.data(), in.size());
    benchmark::DoNotOptimize(t);
    right = right && b64_want() == t;
    g_free(t);
  }
  KIVO_BENCH_CHECK(state, right);
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_b64_decode_glib(benchmark::State &state) {
  const auto &text = b64_text();
  bool right = true;
  for (auto _ : state) {
    gsize n = 0;
    // No length is passed in: the decoder stops at the terminator that b64_text kept.
    guchar *d = g_base64_decode(text.data(), &n);
    benchmark::DoNotOptimize(d);
    right = right && decoded_right(d, n);
    g_free(d);
  }
  KIVO_BENCH_CHECK(state, right);
  state.SetBytesProcessed(state.iterations() * kB64Size);
}
#endif

}  // namespace

// The part before the slash must match the peer's, and so must the argument, for the shared main
// to pair them: "md5_64/kivo/64" and "md5_64/openssl/64" both become "md5_64/64".
BENCHMARK(BM_md5_kivo)->Name("md5_64/kivo")->Arg(64);
BENCHMARK(BM_md5_kivo)->Name("md5_1m/kivo")->Arg(1 << 20);
// The length is cast to uint16_t, so 65535 is the largest input possible; 65536 would turn into 0.
// The bitwise case uses the same size to be comparable.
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
