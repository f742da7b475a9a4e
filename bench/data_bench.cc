// Typed data: encoding and decoding a mixed 16-value chain, against msgpack-c
// packing and unpacking the same values (as one array).
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo_data.h"

#ifdef KIVO_HAVE_MSGPACK
#include <msgpack.h>
#endif

namespace {

// Measures how fast one chain of 16 mixed values is turned into bytes and back, with msgpack doing
// the same work when it is built in. mixed_chain and pack_mixed produce the same values in the
// same order, so a change to one has to be made in the other. Each benchmark does its untimed
// setup, loops over a single encode or decode, and then checks the result outside the timed loop.
const char kText1[] = "hello, typed data";
const char kText2[] = "a second and somewhat longer string value";

// A value of `type` from the bytes at `v` (a string's length counts its
// terminator).
kivo_handle_t value_of(uint8_t type, const void *v) {
  uint32_t len = 0;
  // Only a string has its length measured here, which is also why a nil value may pass a null
  // pointer. The 17 characters of kText1 give a len of 18.
  if (type == KIVO_DATA_TYPE_STRING)
    len = static_cast<uint32_t>(strlen(static_cast<const char *>(v)) + 1);
  return kivo_data_alloc(type, v, &len);
}

// The 16 values: every scalar width, both floating types, two strings.
kivo_handle_t mixed_chain() {
  static const kivo_data_time_t t = {1767000000ull, 123456, 0};
  static const uint8_t b = 1, u8 = 200;
  static const uint16_t u16 = 60000;
  static const uint32_t u32 = 4000000000u;
  static const uint64_t u64 = 0x123456789ABCDEF0ull;
  static const int8_t i8 = -100;
  static const int16_t i16 = -30000;
  static const int32_t i32 = -2000000000, small = 42;
  static const int64_t i64 = -0x123456789ABCDEFll;
  static const float f = 3.25f;
  static const double d = 2.718281828459045;
  // The order here is the order in the chain, and pack_mixed follows it entry by entry.
  kivo_handle_t values[] = {
      value_of(KIVO_DATA_TYPE_BOOLEAN, &b),    value_of(KIVO_DATA_TYPE_UINT8, &u8),
      value_of(KIVO_DATA_TYPE_UINT16, &u16),   value_of(KIVO_DATA_TYPE_UINT32, &u32),
      value_of(KIVO_DATA_TYPE_UINT64, &u64),   value_of(KIVO_DATA_TYPE_INT8, &i8),
      value_of(KIVO_DATA_TYPE_INT16, &i16),    value_of(KIVO_DATA_TYPE_INT32, &i32),
      value_of(KIVO_DATA_TYPE_INT64, &i64),    value_of(KIVO_DATA_TYPE_FLOAT, &f),
      value_of(KIVO_DATA_TYPE_DOUBLE, &d),     value_of(KIVO_DATA_TYPE_NIL, nullptr),
      value_of(KIVO_DATA_TYPE_STRING, kText1), value_of(KIVO_DATA_TYPE_TIME, &t),
      value_of(KIVO_DATA_TYPE_STRING, kText2), value_of(KIVO_DATA_TYPE_INT32, &small),
  };
  // Starts at 1 because values[0] is the head that the other 15 are appended to.
  for (size_t i = 1; i < sizeof(values) / sizeof(values[0]); ++i)
    kivo_data_add_tail(values[0], values[i]);
  // The caller gets only the head and reaches the rest of the chain through it.
  return values[0];
}

void BM_encode_kivo(benchmark::State &state) {
  kivo_handle_t chain = mixed_chain();
  std::vector<uint8_t> buf(512);
  int n = 0;
  for (auto _ : state) {
    // The same buffer is overwritten in each round, so after the loop it holds the last encoding
    // and n its length.
    n = kivo_data_write_to_buf(chain, buf.data(), static_cast<uint32_t>(buf.size()));
    benchmark::DoNotOptimize(n);
    // Makes the compiler treat the bytes in buf as read, so the writes cannot be dropped as dead
    // stores.
    benchmark::ClobberMemory();
  }
  kivo_close_handle(chain);
  // The bytes written decode to the 16 values again.
  uint32_t used = 0;
  // The test on n comes before the cast, since a negative result would turn into a huge unsigned
  // length.
  kivo_handle_t back =
      n > 0 ? kivo_data_alloc_from_buf(buf.data(), static_cast<uint32_t>(n), &used) : nullptr;
  // used has to equal n, so a decoder that stops early or leaves bytes over fails the check even
  // if it returns a handle.
  KIVO_BENCH_CHECK(state, back != nullptr && used == (uint32_t)n && kivo_data_count(back) == 16);
  kivo_close_handle(back);
}
BENCHMARK(BM_encode_kivo)->Name("encode_mixed16/kivo");

void BM_decode_kivo(benchmark::State &state) {
  kivo_handle_t chain = mixed_chain();
  std::vector<uint8_t> buf(512);
  int n = kivo_data_write_to_buf(chain, buf.data(), static_cast<uint32_t>(buf.size()));
  kivo_close_handle(chain);
  bool right = n > 0;
  for (auto _ : state) {
    uint32_t used = 0;
    kivo_handle_t back = kivo_data_alloc_from_buf(buf.data(), static_cast<uint32_t>(n), &used);
    benchmark::DoNotOptimize(back);
    // Once false, right stays false, so one bad round among many still fails the check at the end.
    right = right && back != nullptr && used == static_cast<uint32_t>(n);
    // Releasing the result is part of the timed round, as msgpack_unpacked_destroy is in the
    // msgpack decode benchmark.
    kivo_close_handle(back);
  }
  // And what came back is the chain written, value for value.
  uint32_t used = 0;
  // Decoded once more outside the timing, because the handles made in the loop are closed already.
  kivo_handle_t back = kivo_data_alloc_from_buf(buf.data(), static_cast<uint32_t>(n), &used);
  std::vector<uint8_t> again(512);
  int m =
      back ? kivo_data_write_to_buf(back, again.data(), static_cast<uint32_t>(again.size())) : -1;
  kivo_close_handle(back);
  // Comparing the encoded bytes covers types, values and order at once. The tests before memcmp
  // matter: right implies n > 0, and m == n rules out the -1 of a failed decode.
  KIVO_BENCH_CHECK(state, right && m == n && memcmp(again.data(), buf.data(), n) == 0);
}
BENCHMARK(BM_decode_kivo)->Name("decode_mixed16/kivo");

#ifdef KIVO_HAVE_MSGPACK
void pack_mixed(msgpack_packer *pk) {
  // The header promises 16 elements and msgpack does not check that promise while packing. The
  // nested time array counts as one element, so adding or removing a value means changing this
  // number too.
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
  // sizeof includes the terminator, 18 bytes here, which matches the length value_of passes for
  // the same text.
  msgpack_pack_str_with_body(pk, kText1, sizeof(kText1));
  // A time as seconds and fraction, as the typed data format carries it.
  msgpack_pack_array(pk, 2);
  msgpack_pack_uint64(pk, 1767000000ull);
  msgpack_pack_uint32(pk, 123456);
  msgpack_pack_str_with_body(pk, kText2, sizeof(kText2));
  // msgpack picks the shortest form that holds the value, so 42 takes a single byte despite the
  // int32 call.
  msgpack_pack_int32(pk, 42);
}

// The packed bytes are one array of the 16 values, nothing more.
bool unpacks_whole(const msgpack_sbuffer &sbuf) {
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  size_t off = 0;
  // off moves past the object that was read, so off == sbuf.size shows there are no trailing
  // bytes. The type is tested before via.array, which is meaningful only for an array.
  bool ok = msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) == MSGPACK_UNPACK_SUCCESS &&
            off == sbuf.size && result.data.type == MSGPACK_OBJECT_ARRAY &&
            result.data.via.array.size == 16;
  msgpack_unpacked_destroy(&result);
  return ok;
}

void BM_encode_msgpack(benchmark::State &state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  for (auto _ : state) {
    // Resets the size but keeps the allocation, so later rounds do not pay for growing the buffer.
    msgpack_sbuffer_clear(&sbuf);
    pack_mixed(&pk);
    benchmark::DoNotOptimize(sbuf.data);
    benchmark::ClobberMemory();
  }
  KIVO_BENCH_CHECK(state, unpacks_whole(sbuf));
  msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_encode_msgpack)->Name("encode_mixed16/msgpack");

void BM_decode_msgpack(benchmark::State &state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  pack_mixed(&pk);
  bool right = true;
  for (auto _ : state) {
    msgpack_unpacked result;
    // Set up and destroyed in each round, so the memory for the unpacked objects is part of the
    // decode cost.
    msgpack_unpacked_init(&result);
    size_t off = 0;
    msgpack_unpack_return ret = msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off);
    benchmark::DoNotOptimize(ret);
    benchmark::DoNotOptimize(result.data);
    right = right && ret == MSGPACK_UNPACK_SUCCESS && result.data.via.array.size == 16;
    msgpack_unpacked_destroy(&result);
  }
  KIVO_BENCH_CHECK(state, right);
  msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_decode_msgpack)->Name("decode_mixed16/msgpack");
#endif

}  // namespace
