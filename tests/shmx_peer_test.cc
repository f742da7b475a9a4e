// The shared heap against a peer that writes into its header (segments are
// open to every local process): the creator never hands a block out twice,
// never hands out a held one, never carves over live blocks and never
// hangs; a lock held too long by a live owner is reported once.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kivo.h"
#include "kivo_shm.h"
#include "kivo_shmx.h"
#include "kivo_shmx_internal.h"
#include "kivo_shmx_layout.h"
#include "linux/kivo_pi_lock.h"
#include "sync_test_util.h"
#include "test_support.h"

namespace {

namespace ki = kivo::internal;
using kivo_test::ChildProcess;
using kivo_test::contains;
using kivo_test::tell_parent;

// The peer: writes u32 argv[2] at byte argv[1] of segment argv[0]'s data.
KIVO_TEST_HELPER(shm_poke) {
  kivo_init();
  kivo_handle_t seg = kivo_shm_open(argv[0]);
  if (seg == nullptr) return 1;
  auto *at = static_cast<uint8_t *>(kivo_shm_ptr(seg)) + strtoul(argv[1], nullptr, 0);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(at))
      .store(static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)));
  kivo_close_handle(seg);
  return 0;
}

// Holds the lock of the block at data offset argv[1] of heap argv[0], alive.
KIVO_TEST_HELPER(shmx_block_hold) {
  kivo_init();
  kivo_handle_t h = kivo_shmx_open(argv[0]);
  if (h == nullptr) return 1;
  if (!kivo_shmx_blk_lock(kivo_shmx_offset_to_ptr(h, static_cast<uint32_t>(atol(argv[1])))))
    return 2;
  tell_parent("held");
  kivo_test::wait_to_be_killed();
  return 0;
}

class ShmxPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_init();
    name_ = kivo_test::unique_name("peerheap");
    h_ = kivo_shmx_create(name_.c_str(), 1 << 20, 64, 4);
    ASSERT_NE(h_, nullptr);
    ASSERT_TRUE(ki::shmx_view_of(h_, &view_));
  }
  void TearDown() override {
    if (h_ != nullptr) kivo_close_handle(h_);
    kivo_uninit();
  }
  // Byte position in the segment's data of a field of the heap.
  uint32_t pos(const void *field) const {
    return static_cast<uint32_t>(static_cast<const uint8_t *>(field) -
                                 reinterpret_cast<const uint8_t *>(view_.header));
  }
  void poke(const void *field, uint32_t value) {
    kivo_test::ProcResult r = kivo_test::run_helper(
        "shm_poke", {name_, std::to_string(pos(field)), std::to_string(value)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  ki::ShmxBlock *block_of(void *p) {
    return reinterpret_cast<ki::ShmxBlock *>(static_cast<uint8_t *>(p) - 28);
  }
  uint32_t off_of(void *p) { return view_.offset_of(block_of(p)); }
  // No two of `blocks` share a byte.
  static bool disjoint(const std::vector<void *> &blocks) {
    std::set<std::pair<uintptr_t, uintptr_t>> spans;
    for (void *p : blocks) {
      auto *b = reinterpret_cast<ki::ShmxBlock *>(static_cast<uint8_t *>(p) - 28);
      uintptr_t lo = reinterpret_cast<uintptr_t>(b);
      uintptr_t hi = lo + std::atomic_ref<uint32_t>(b->alloc_size).load();
      for (auto &sp : spans)
        if (lo < sp.second && sp.first < hi) return false;
      spans.insert({lo, hi});
    }
    return true;
  }
  std::string name_;
  kivo_handle_t h_ = nullptr;
  ki::ShmxView view_;
};

TEST_F(ShmxPeer, AHeldBlockPutOnAFreeListIsNotHandedOut) {
  void *a = kivo_shmx_blk_alloc(h_, 20);
  ASSERT_NE(a, nullptr);
  poke(&view_.header->spare_blocks[0], off_of(a));
  kivo_test::CaptureStdout cap;
  void *b = kivo_shmx_blk_alloc(h_, 20);
  std::string out = cap.finish();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_TRUE(disjoint({a, b}));
  EXPECT_TRUE(contains(out, "class list 0 broken")) << out;
}

TEST_F(ShmxPeer, AFreeListMadeCircularHandsNoBlockOutTwice) {
  void *a = kivo_shmx_blk_alloc(h_, 20);
  ASSERT_NE(a, nullptr);
  kivo_shmx_blk_free(h_, a);
  poke(&block_of(a)->next, off_of(a));  // a -> a
  kivo_test::CaptureStdout cap;
  std::vector<void *> got;
  for (int i = 0; i < 3; ++i) got.push_back(kivo_shmx_blk_alloc(h_, 20));
  cap.finish();
  for (void *p : got) ASSERT_NE(p, nullptr);
  EXPECT_TRUE(disjoint(got));
}

TEST_F(ShmxPeer, ALargeListMadeCircularEndsTheWalk) {
  void *l1 = kivo_shmx_blk_alloc(h_, 300);
  void *l2 = kivo_shmx_blk_alloc(h_, 400);
  void *fence = kivo_shmx_blk_alloc(h_, 10);
  ASSERT_TRUE(l1 && l2 && fence);
  kivo_shmx_blk_free(h_, l1);
  kivo_shmx_blk_free(h_, l2);
  poke(&block_of(l2)->next, off_of(l1));  // l1 -> l2 -> l1
  kivo_test::CaptureStdout cap;
  auto t0 = std::chrono::steady_clock::now();
  void *big = kivo_shmx_blk_alloc(h_, 1000);  // fits neither: the walk must end
  void *mid = kivo_shmx_blk_alloc(h_, 350);   // takes l2 if the list still holds it
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string out = cap.finish();
  ASSERT_NE(big, nullptr);
  ASSERT_NE(mid, nullptr);
  EXPECT_LT(took, 0.05);
  EXPECT_TRUE(contains(out, "large list broken")) << out;
  EXPECT_TRUE(disjoint({big, mid, fence}));
}

TEST_F(ShmxPeer, ALoweredSpareOffsetCarvesNothingOverLiveBlocks) {
  std::vector<void *> live;
  for (int i = 0; i < 4; ++i) live.push_back(kivo_shmx_blk_alloc(h_, 20));
  poke(&view_.header->spare_offset, view_.first_block);
  kivo_test::CaptureStdout cap;
  live.push_back(kivo_shmx_blk_alloc(h_, 20));
  live.push_back(kivo_shmx_blk_alloc(h_, 20));
  std::string out = cap.finish();
  for (void *p : live) ASSERT_NE(p, nullptr);
  EXPECT_TRUE(disjoint(live));
  EXPECT_TRUE(contains(out, "is not ours")) << out;
  // Reported once, and the header holds the true value again.
  size_t first = out.find("is not ours");
  EXPECT_EQ(out.find("is not ours", first + 1), std::string::npos) << out;
  EXPECT_EQ(std::atomic_ref<uint32_t>(view_.header->spare_offset).load(), off_of(live.back()) + 52);
}

// A live owner that keeps a lock far too long is reported once while the
// others go on waiting; they get it when it dies.
TEST_F(ShmxPeer, ALockHeldTooLongByALiveOwnerIsReportedOnce) {
  void *blk = kivo_shmx_blk_alloc(h_, 16);
  ASSERT_NE(blk, nullptr);
  ChildProcess holder("shmx_block_hold",
                      {name_, std::to_string(kivo_shmx_offset_from_ptr(h_, blk))});
  ASSERT_EQ(holder.line(), "held");
  ki::pi_lock_set_hold_limit_for_testing(200);
  kivo_test::CaptureStdout cap;
  auto waiter = std::async(std::launch::async, [&] {
    bool ok = kivo_shmx_blk_lock(blk);
    if (ok) kivo_shmx_blk_unlock(blk);
    return ok;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  holder.kill_hard();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  std::string out = cap.finish();
  ki::pi_lock_set_hold_limit_for_testing(0);
  size_t first = out.find("alive, for more than");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("alive, for more than", first + 1), std::string::npos) << out;
}

}  // namespace
