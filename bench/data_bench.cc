// Typed data: encoding and decoding a mixed 16-value chain, against msgpack-c
// packing and unpacking the same values (as one array).
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "kivo_data.h"

#ifdef KIVO_HAVE_MSGPACK
#include <msgpack.h>
#endif

namespace {

const char kText1[] = "hello, typed data";
const char kText2[] = "a second and somewhat longer string value";

template <typename T>
kivo_handle_t make(uint8_t type, T v) {
  return kivo_data_alloc(type, &v, nullptr);
}

kivo_handle_t make_str(const char *text) {
  uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
  return kivo_data_alloc(KIVO_DATA_TYPE_STRING, text, &len);
}

// The 16 values: every scalar width, both floating types, two strings.
kivo_handle_t mixed_chain() {
  kivo_data_time_t t = {1767000000ull, 123456, 0};
  kivo_handle_t values[] = {
      make(KIVO_DATA_TYPE_BOOLEAN, (uint8_t)1),
      make(KIVO_DATA_TYPE_UINT8, (uint8_t)200),
      make(KIVO_DATA_TYPE_UINT16, (uint16_t)60000),
      make(KIVO_DATA_TYPE_UINT32, 4000000000u),
      make(KIVO_DATA_TYPE_UINT64, 0x123456789ABCDEF0ull),
      make(KIVO_DATA_TYPE_INT8, (int8_t)-100),
      make(KIVO_DATA_TYPE_INT16, (int16_t)-30000),
      make(KIVO_DATA_TYPE_INT32, -2000000000),
      make(KIVO_DATA_TYPE_INT64, (int64_t)-0x123456789ABCDEFll),
      make(KIVO_DATA_TYPE_FLOAT, 3.25f),
      make(KIVO_DATA_TYPE_DOUBLE, 2.718281828459045),
      kivo_data_alloc(KIVO_DATA_TYPE_NIL, nullptr, nullptr),
      make_str(kText1),
      kivo_data_alloc(KIVO_DATA_TYPE_TIME, &t, nullptr),
      make_str(kText2),
      make(KIVO_DATA_TYPE_INT32, 42),
  };
  for (size_t i = 1; i < sizeof(values) / sizeof(values[0]); ++i)
    kivo_data_add_tail(values[0], values[i]);
  return values[0];
}

void BM_encode_kivo(benchmark::State &state) {
  kivo_handle_t chain = mixed_chain();
  std::vector<uint8_t> buf(512);
  for (auto _ : state) {
    int n = kivo_data_write_to_buf(chain, buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  kivo_close_handle(chain);
}
BENCHMARK(BM_encode_kivo)->Name("encode_mixed16/kivo");

void BM_decode_kivo(benchmark::State &state) {
  kivo_handle_t chain = mixed_chain();
  std::vector<uint8_t> buf(512);
  int n = kivo_data_write_to_buf(chain, buf.data(), static_cast<uint32_t>(buf.size()));
  kivo_close_handle(chain);
  for (auto _ : state) {
    uint32_t used = 0;
    kivo_handle_t back = kivo_data_alloc_from_buf(buf.data(), static_cast<uint32_t>(n), &used);
    benchmark::DoNotOptimize(back);
    kivo_close_handle(back);
  }
}
BENCHMARK(BM_decode_kivo)->Name("decode_mixed16/kivo");

#ifdef KIVO_HAVE_MSGPACK
void pack_mixed(msgpack_packer *pk) {
  msgpack_pack_array(pk, 16);
  msgpack_pack_true(pk);
  msgpack_pack_uint8(pk, 200);
  msgpack_pack_uint16(pk, 60000);
  msgpack_pack_uint32(pk, 4000000000u);
  msgpack_pack_uint64(pk, 0x123456789ABCDEF0ull);
  msgpack_pack_int8(pk, -100);
  msgpack_pack_int16(pk, -30000);
  msgpack_pack_int32(pk, -2000000000);
  msgpack_pack_int64(pk, -0x123456789ABCDEFll);
  msgpack_pack_float(pk, 3.25f);
  msgpack_pack_double(pk, 2.718281828459045);
  msgpack_pack_nil(pk);
  msgpack_pack_str_with_body(pk, kText1, sizeof(kText1));
  // A time as seconds and fraction, as the typed data format carries it.
  msgpack_pack_array(pk, 2);
  msgpack_pack_uint64(pk, 1767000000ull);
  msgpack_pack_uint32(pk, 123456);
  msgpack_pack_str_with_body(pk, kText2, sizeof(kText2));
  msgpack_pack_int32(pk, 42);
}

void BM_encode_msgpack(benchmark::State &state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  for (auto _ : state) {
    msgpack_sbuffer_clear(&sbuf);
    pack_mixed(&pk);
    benchmark::DoNotOptimize(sbuf.data);
    benchmark::ClobberMemory();
  }
  msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_encode_msgpack)->Name("encode_mixed16/msgpack");

void BM_decode_msgpack(benchmark::State &state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  pack_mixed(&pk);
  for (auto _ : state) {
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    msgpack_unpack_return ret = msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off);
    benchmark::DoNotOptimize(ret);
    benchmark::DoNotOptimize(result.data);
    msgpack_unpacked_destroy(&result);
  }
  msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_decode_msgpack)->Name("decode_mixed16/msgpack");
#endif

}  // namespace
