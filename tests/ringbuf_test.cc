// Ring buffer: the documented sequence, creation limits, failed allocations
// and random reads and writes against a std::deque of bytes.
#include <stdint.h>

#include <deque>
#include <random>
#include <vector>

#include "container_test_util.h"
#include "kivo_ringbuf.h"

namespace {

using kivo_test::ContainerTest;
using RingBuf = ContainerTest;

TEST_F(RingBuf, WriteWrapsAroundAndReadsInOrder) {
  kivo_handle_t rb = kivo_ringbuf_create(4);
  ASSERT_NE(rb, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_ringbuf_capacity(rb), 4u);
  EXPECT_TRUE(kivo_ringbuf_is_empty(rb));
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  // Only what fits is taken: 4 of the 6 bytes, so 1, 2, 3, 4 are stored and 5 and 6 are left to
  // the caller.
  EXPECT_EQ(kivo_ringbuf_write(rb, six, 6), 4u);
  EXPECT_TRUE(kivo_ringbuf_is_full(rb));
  std::string log = logged([&] { EXPECT_EQ(kivo_ringbuf_write(rb, six, 1), 0u); });
  EXPECT_LOGGED(log, "RVOF(bytes_unused > 0,0) failed");
  uint8_t out[10] = {};
  EXPECT_EQ(kivo_ringbuf_read(rb, out, 3), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{1, 2, 3}));
  const uint8_t two[2] = {7, 8};
  // Three of four bytes have been read, so only the 4 remains. The storage is one byte larger than
  // the capacity, so 7 goes to index 4 and 8 wraps to index 0.
  EXPECT_EQ(kivo_ringbuf_write(rb, two, 2), 2u);
  EXPECT_EQ(kivo_ringbuf_bytes_used(rb), 3u);
  EXPECT_EQ(kivo_ringbuf_read(rb, out, 10), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{4, 7, 8}));
  log = logged([&] { EXPECT_EQ(kivo_ringbuf_read(rb, out, 1), 0u); });
  EXPECT_LOGGED(log, "RVOF(bytes_used > 0,0) failed");
  EXPECT_EQ(kivo_ringbuf_write(rb, two, 0), 0u);

  // Bytes are stored first, so the checks below show that a reset drops them and brings both
  // positions together.
  kivo_ringbuf_write(rb, six, 3);
  kivo_ringbuf_reset(rb);
  EXPECT_TRUE(kivo_ringbuf_is_empty(rb));
  EXPECT_EQ(kivo_ringbuf_bytes_unused(rb), 4u);
  EXPECT_EQ(kivo_ringbuf_head(rb), kivo_ringbuf_tail(rb));
  kivo_close_handle(rb);
}

TEST_F(RingBuf, CapacityWhoseSizeOverflowsAndFailedAllocations) {
  // The storage needs one byte more than the capacity, and UINT32_MAX + 1 does not fit in 32 bits.
  EXPECT_EQ(kivo_ringbuf_create(UINT32_MAX), KIVO_INVALID_HANDLE);
  kivo_testing_fail_alloc_nth(1);
  std::string log = logged([] { EXPECT_EQ(kivo_ringbuf_create(16), KIVO_INVALID_HANDLE); });
  EXPECT_LOGGED(log, "RVON(rb,KIVO_INVALID_HANDLE) failed");
  kivo_testing_fail_alloc_nth(2);  // the storage; the object is released
  EXPECT_EQ(kivo_ringbuf_create(16), KIVO_INVALID_HANDLE);
  kivo_handle_t rb = kivo_ringbuf_create(0);  // always both full and empty
  ASSERT_NE(rb, KIVO_INVALID_HANDLE);
  EXPECT_TRUE(kivo_ringbuf_is_full(rb));
  EXPECT_TRUE(kivo_ringbuf_is_empty(rb));
  kivo_ringbuf_destroy(rb);
}

TEST_F(RingBuf, RandomWritesAndReadsMatchADeque) {
  std::mt19937 rng(5);
  const uint32_t kCap = 37;
  kivo_handle_t rb = kivo_ringbuf_create(kCap);
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int step = 0; step < 20000; step++) {
    SCOPED_TRACE(step);
    // n runs from 0 to 46, past the capacity of 37, so short writes and short reads both occur.
    uint32_t n = rng() % (kCap + 10);
    if (rng() % 2) {
      std::vector<uint8_t> data(n);
      for (auto &b : data) b = next++;
      uint32_t want = std::min<uint32_t>(n, kCap - model.size());
      // A call that could move nothing is skipped, since a write to a full ring logs a failed
      // check.
      uint32_t got = want == 0 ? 0 : kivo_ringbuf_write(rb, data.data(), n);
      ASSERT_EQ(got, want);
      model.insert(model.end(), data.begin(), data.begin() + got);
      // Bytes the ring did not take are used again: with n 10 and 4 taken, next goes back by 6, so
      // the stored sequence has no gap.
      next = static_cast<uint8_t>(next - (n - got));
    } else {
      // The extra byte keeps out[got] inside the vector even when all n bytes are read.
      std::vector<uint8_t> out(n + 1, 0xEE);
      uint32_t want = std::min<uint32_t>(n, model.size());
      uint32_t got = want == 0 ? 0 : kivo_ringbuf_read(rb, out.data(), n);
      ASSERT_EQ(got, want);
      ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + got),
                std::vector<uint8_t>(model.begin(), model.begin() + got));
      ASSERT_EQ(out[got], 0xEE);  // nothing past the count
      model.erase(model.begin(), model.begin() + got);
    }
    ASSERT_EQ(kivo_ringbuf_bytes_used(rb), model.size());
    ASSERT_EQ(kivo_ringbuf_bytes_unused(rb), kCap - model.size());
    ASSERT_EQ(kivo_ringbuf_is_empty(rb), model.empty());
    ASSERT_EQ(kivo_ringbuf_is_full(rb), model.size() == kCap);
    // The write position is the read position plus the used bytes, cyclically.
    ptrdiff_t gap = kivo_ringbuf_head(rb) - kivo_ringbuf_tail(rb);
    // The gap is negative once the head has wrapped: head at index 2 and tail at 35 give -33, and
    // (-33 + 38) % 38 is 5 used bytes.
    ASSERT_EQ(static_cast<size_t>((gap + kCap + 1) % (kCap + 1)), model.size());
  }
  kivo_ringbuf_destroy(rb);
}

TEST_F(RingBuf, PositionsStayInsideTheStorageAfterEveryWrap) {
  // A small ring, so writes and reads often end exactly at the end of the
  // storage: each position must then wrap to its start, not stay one past.
  std::mt19937 rng(11);
  const uint32_t kCap = 7;
  const uint32_t kStore = kCap + 1;  // one byte always stays free
  kivo_handle_t rb = kivo_ringbuf_create(kCap);
  ASSERT_NE(rb, nullptr);
  // Both positions start at the first byte of the storage, so base serves as index 0 below.
  uint8_t *const base = kivo_ringbuf_head(rb);
  ASSERT_EQ(kivo_ringbuf_tail(rb), base);
  uint64_t written = 0, read = 0;
  std::vector<uint8_t> bytes(kCap + 3, 0x5A);
  for (int step = 0; step < 2000; step++) {
    SCOPED_TRACE(step);
    uint32_t n = rng() % (kCap + 3);
    if (rng() % 2)
      written += kivo_ringbuf_write(rb, bytes.data(), n);
    else
      read += kivo_ringbuf_read(rb, bytes.data(), n);
    // Only accepted bytes are counted, so the total alone fixes the position: after 13 bytes in a
    // storage of 8 the head is at index 5.
    ASSERT_EQ(kivo_ringbuf_head(rb), base + written % kStore);
    ASSERT_EQ(kivo_ringbuf_tail(rb), base + read % kStore);
  }
  EXPECT_GT(written, 10u * kStore);  // it wrapped many times
  kivo_ringbuf_destroy(rb);
}

}  // namespace
