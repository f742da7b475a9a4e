// Bit fields, copies, shifts, rotations and bit dumps, checked against a
// std::vector<bool> model of the buffer.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_testing.h"
#include "kivo_util.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Bits = std::vector<bool>;

// MSB-0 view of a byte buffer.
Bits to_bits(const Bytes &b) {
  Bits out;
  // Index 0 is the top bit of the first byte: 0x80 becomes one true followed by seven false.
  for (uint8_t byte : b)
    for (int i = 7; i >= 0; --i) out.push_back((byte >> i) & 1);
  return out;
}

Bytes random_bytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Guard bytes around the buffer catch any write outside it.
struct Guarded {
  // Members are initialised in declaration order, all before size, so the vector's length must
  // come from the argument and not from size. Two inner bytes give 16 + 2 + 16 = 34 bytes in
  // total.
  explicit Guarded(const Bytes &inner) : all(2 * kGuard + inner.size(), 0xA5), size(inner.size()) {
    for (size_t i = 0; i < size; ++i) all[kGuard + i] = inner[i];
    // Both guard patterns mix ones and zeros, so a stray set and a stray clear can each show up.
    for (size_t i = 0; i < kGuard; ++i) all[kGuard + size + i] = 0x5A;
  }
  uint8_t *data() { return all.data() + kGuard; }
  Bytes inner() const { return Bytes(all.begin() + kGuard, all.begin() + kGuard + size); }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (all[i] != 0xA5 || all[kGuard + size + i] != 0x5A) return false;
    return true;
  }
  static constexpr size_t kGuard = 16;
  Bytes all;
  size_t size;
};

TEST(Bits, SetFieldsInBothNumberings) {
  Bytes b(2, 0);
  // Counting from the top bit, bits 4 to 11 are the low half of byte 0 and the high half of byte
  // 1.
  EXPECT_EQ(kivo_bit_set_be_msb0(b.data(), 2, 4, 8, true), 0);
  EXPECT_EQ(b, (Bytes{0x0F, 0xF0}));
  b.assign(2, 0);
  // Counting from the bottom bit, the same field is the high half of byte 0 and the low half of
  // byte 1.
  kivo_bit_set_le_lsb0(b.data(), 2, 4, 8, true);
  EXPECT_EQ(b, (Bytes{0xF0, 0x0F}));

  // Model check over random fields, both values, clipped at buf_len.
  std::mt19937 rng(1);
  for (int iter = 0; iter < 2000; ++iter) {
    int len = static_cast<int>(rng() % 6);
    Guarded msb(random_bytes(rng, len)), lsb(msb.inner());
    // Buffers hold at most 40 bits while offset and count each reach 55, so many fields run past
    // the end or start beyond it.
    int off = static_cast<int>(rng() % 56), count = static_cast<int>(rng() % 56);
    bool value = rng() & 1;
    Bits want = to_bits(msb.inner());
    Bytes want_lsb = lsb.inner();
    // Stopping at 8 * len is the clipping rule the library must match. In the LSB-0 model, bit 10
    // is mask 0x04 of byte 1.
    for (int k = off; k < off + count && k < 8 * len; ++k) {
      want[k] = value;
      want_lsb[k / 8] =
          value ? want_lsb[k / 8] | (1 << (k % 8)) : want_lsb[k / 8] & ~(1 << (k % 8));
    }
    EXPECT_EQ(kivo_bit_set_be_msb0(msb.data(), len, off, count, value), 0);
    kivo_bit_set_le_lsb0(lsb.data(), len, off, count, value);
    ASSERT_EQ(to_bits(msb.inner()), want) << len << " " << off << " " << count;
    ASSERT_EQ(lsb.inner(), want_lsb) << len << " " << off << " " << count;
    ASSERT_TRUE(msb.guards_intact() && lsb.guards_intact());
  }
}

TEST(Bits, CopyMatchesModelAcrossAndWithinBuffers) {
  std::mt19937 rng(2);
  for (int iter = 0; iter < 5000; ++iter) {
    size_t len = 1 + rng() % 12;
    Guarded dst(random_bytes(rng, len));
    Bytes src = random_bytes(rng, len);
    // kivo_bit_copy takes no buffer length, so the test itself must keep both ranges inside. With
    // len 1 and count 5, the start positions run from 0 to 3.
    int count = static_cast<int>(rng() % (8 * len + 1));
    int s = static_cast<int>(rng() % (8 * len - count + 1));
    int d = static_cast<int>(rng() % (8 * len - count + 1));
    // Rounding down cannot push a range past the end. These iterations are even, so the forced
    // alignment goes with two separate buffers.
    if (iter % 4 == 0) s = s / 8 * 8, d = d / 8 * 8;  // the whole-byte path
    bool same = iter % 2 == 1;                        // overlapping ranges in one buffer
    // This snapshot is taken before the copy, so overlapping ranges must behave as if the source
    // were read in full first.
    Bits from = same ? to_bits(dst.inner()) : to_bits(src);
    Bits want = to_bits(dst.inner());
    for (int k = 0; k < count; ++k) want[d + k] = from[s + k];
    const uint8_t *sp = same ? dst.data() : src.data();
    ASSERT_EQ(kivo_bit_copy(dst.data(), d, sp, s, count), 0);
    ASSERT_EQ(to_bits(dst.inner()), want)
        << "len " << len << " src " << s << " dst " << d << " count " << count << " same " << same;
    ASSERT_TRUE(dst.guards_intact());
  }
}

// Reference for both directions: each output bit looks up the input bit it came from. Fill 0 or 1
// supplies the bits shifted in, and other values rotate. An empty input never enters the loop, so
// the modulo by n is not reached with zero.
Bits model_shift(const Bits &in, int64_t shift, int fill, bool left) {
  int64_t n = static_cast<int64_t>(in.size());
  Bits out(in.size());
  for (int64_t k = 0; k < n; ++k) {
    // For 16 bits shifted right by 1, output bit 0 comes from -1. A rotation turns that into ((-1
    // % 16) + 16) % 16 = 15, as C++ keeps the sign in a remainder.
    int64_t from = left ? k + shift : k - shift;
    if (fill != 0 && fill != 1)
      out[k] = in[((from % n) + n) % n];
    else
      out[k] = (from >= 0 && from < n) ? in[from] : fill == 1;
  }
  return out;
}

TEST(Bits, ShiftsAndRotationsMatchModel) {
  Bytes b = {0x80, 0x01};
  // The top bit falls off the left end and a zero enters on the right.
  EXPECT_EQ(kivo_bit_shift_left(b.data(), 2, 1, 0), 0);
  EXPECT_EQ(b, (Bytes{0x00, 0x02}));
  b = {0x80, 0x01};
  // Fill 2 rotates, so the top bit comes back as the lowest one.
  EXPECT_EQ(kivo_bit_shift_left(b.data(), 2, 1, 2), 0);
  EXPECT_EQ(b, (Bytes{0x00, 0x03}));

  std::mt19937 rng(3);
  for (int iter = 0; iter < 4000; ++iter) {
    int len = static_cast<int>(rng() % 9);
    Guarded g(random_bytes(rng, len));
    // Shifts up to three times the buffer: beyond it everything is fill, and
    // a rotation wraps.
    int shift = static_cast<int>(rng() % (24 * len + 2));
    // Fill is 0, 1 or 2, and in every fifth iteration 0, 7 or 14, so rotation is also tried with
    // values other than 2.
    int fill = static_cast<int>(rng() % 3) * (iter % 5 == 0 ? 7 : 1);
    bool left = rng() & 1;
    Bits want = model_shift(to_bits(g.inner()), shift, fill, left);
    int rc = left ? kivo_bit_shift_left(g.data(), len, shift, fill)
                  : kivo_bit_shift_right(g.data(), len, shift, fill);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(to_bits(g.inner()), want)
        << "len " << len << " shift " << shift << " fill " << fill << " left " << left;
    ASSERT_TRUE(g.guards_intact());
  }
}

TEST(Bits, NegativeArgumentsTouchNothing) {
  Guarded g(Bytes{0x12, 0x34});
  const Bytes before = g.inner();
  EXPECT_LT(kivo_bit_shift_left(g.data(), 2, -1, 0), 0);
  EXPECT_LT(kivo_bit_shift_right(g.data(), 2, -9, 2), 0);
  EXPECT_LT(kivo_bit_shift_left(g.data(), -2, 3, 0), 0);
  EXPECT_LT(kivo_bit_copy(g.data(), -1, g.data(), 0, 4), 0);
  EXPECT_LT(kivo_bit_copy(g.data(), 0, g.data(), -8, 4), 0);
  EXPECT_LT(kivo_bit_copy(g.data(), 0, g.data(), 1, -4), 0);
  EXPECT_LT(kivo_bit_set_be_msb0(g.data(), 2, -3, 5, true), 0);
  EXPECT_LT(kivo_bit_set_be_msb0(g.data(), 2, 0, -5, true), 0);
  // The results of these three calls are not looked at, so only the buffer and guard checks below
  // judge them.
  kivo_bit_set_le_lsb0(g.data(), 2, -3, 5, true);
  kivo_bit_set_le_lsb0(g.data(), 2, 0, -1, false);
  kivo_bit_set_le_lsb0(g.data(), -1, 0, 8, false);
  EXPECT_EQ(g.inner(), before);
  EXPECT_TRUE(g.guards_intact());
  // Out of memory for the fill bits or the overlap copy: a failure, and the
  // buffer is left as it was.
  for (long n : {1, 2}) {
    // The rotation asked for here needs two allocations, and each pass makes a different one fail.
    kivo_testing_fail_alloc_nth(n);
    EXPECT_LT(kivo_bit_shift_right(g.data(), 2, 3, 2), 0) << n;
    kivo_testing_fail_alloc_nth(0);
    EXPECT_EQ(g.inner(), before) << n;
  }
  // Counts of zero and empty buffers are no-ops, not failures.
  EXPECT_EQ(kivo_bit_copy(g.data(), 3, g.data(), 5, 0), 0);
  EXPECT_EQ(kivo_bit_shift_left(g.data(), 0, 5, 1), 0);
  EXPECT_EQ(g.inner(), before);
}

// Runs fn on a temporary file and returns what was written. Since fn is a plain function pointer,
// the lambdas passed in cannot capture and must build their own bytes. The closing | also makes
// trailing spaces and line feeds visible in the expected text.
std::string dump(void (*fn)(int)) {
  kivo_test::TempDir dir;
  std::string path = dir.file("out");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  fn(fd);
  // The dump closes only its duplicate: ours is still open.
  EXPECT_EQ(write(fd, "|", 1), 1);
  close(fd);
  return kivo_test::read_file(path);
}

TEST(Bits, Dumps) {
  EXPECT_EQ(dump([](int fd) {
              uint8_t b = 0xA5;
              // Groups of 4 each end in a space, the last one too, and the final true adds the
              // line feed.
              kivo_bit_print(fd, &b, 0, 8, 4, true);
            }),
            "1010 0101 \n|");
  EXPECT_EQ(dump([](int fd) {
              uint8_t b[2] = {0x0F, 0xF0};
              // Starts at bit 2 and takes 11 bits across the byte border: 001111 from 0x0F, then
              // 11110 from 0xF0.
              kivo_bit_print(fd, b, 2, 11, 0, false);
            }),
            "00111111110|");
  EXPECT_EQ(dump([](int fd) {
              uint8_t b[2] = {0x01, 0xFE};
              kivo_bit_print_detail(fd, "flags", b, 2);
            }),
            "[flags] len = 2\n[0]: 01 - 00000001\n[1]: FE - 11111110\n|");
  kivo_test::CaptureStdout out;
  kivo_bit_print(-1, "x", 0, 8, 0, true);  // a bad descriptor writes nothing
  // Error 9 is EBADF on Linux, which dup gives for descriptor -1.
  EXPECT_NE(out.finish().find("dup failed, error = 9 (Bad file descriptor)"), std::string::npos);
}

}  // namespace
