// The shared heap when its participants die: waiters of shared events,
// visitors and creators killed at any moment, and the heap checked block by
// block after each death.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kivo.h"
#include "kivo_shmx.h"
#include "kivo_shmx_internal.h"
#include "kivo_shmx_layout.h"
#include "kivo_systick.h"
#include "sync_test_util.h"
#include "test_support.h"

namespace {

namespace ki = kivo::internal;
using Clock = std::chrono::steady_clock;
using kivo_test::ChildProcess;
using kivo_test::contains;
using kivo_test::tell_parent;

uint32_t *meta_of(kivo_handle_t h) { return static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h)); }
std::atomic_ref<uint32_t> meta_cell(kivo_handle_t h, int i) {
  return std::atomic_ref<uint32_t>(meta_of(h)[i]);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

ki::ShmxCheck check(kivo_handle_t h) {
  ki::ShmxView view;
  EXPECT_TRUE(ki::shmx_view_of(h, &view));
  EXPECT_TRUE(ki::shmx_header_lock(h));
  ki::ShmxCheck c = ki::shmx_check(view);
  ki::shmx_header_unlock(h);
  return c;
}

class ShmxDeath : public ::testing::Test {
 protected:
  void SetUp() override { kivo_init(); }
  void TearDown() override {
    if (heap_ != nullptr) kivo_close_handle(heap_);
    kivo_uninit();
  }
  kivo_handle_t make(uint32_t size = 1 << 20, uint32_t meta = 256, uint32_t users = 8) {
    name_ = kivo_test::unique_name("heapd");
    heap_ = kivo_shmx_create(name_.c_str(), size, meta, users);
    EXPECT_NE(heap_, nullptr);
    return heap_;
  }
  std::string name_;
  kivo_handle_t heap_ = nullptr;
};

// Waits without limit on the event in meta cell argv[1].
KIVO_TEST_HELPER(shmx_event_waiter) {
  kivo_init();
  kivo_handle_t h = kivo_shmx_open(argv[0]);
  if (h == nullptr) return 1;
  uint32_t evt = meta_of(h)[atoi(argv[1])];
  tell_parent("waiting");
  bool ok = kivo_shmx_event_wait(h, evt, KIVO_WAIT_FOREVER);
  tell_parent(ok ? "event" : "no event");
  kivo_close_handle(h);
  return 0;
}

// Sets the event in meta cell argv[1] from a process of its own, so a set
// that never returns is only this process's problem.
KIVO_TEST_HELPER(shmx_event_setter) {
  kivo_init();
  kivo_handle_t h = kivo_shmx_open(argv[0]);
  if (h == nullptr) return 1;
  bool ok = kivo_shmx_event_set(h, meta_of(h)[atoi(argv[1])]);
  tell_parent(ok ? "set" : "not set");
  kivo_close_handle(h);
  return 0;
}

// A waiter killed inside the wait leaves nothing behind: the next set
// returns at once and wakes the waiters that live.
TEST_F(ShmxDeath, AWaiterKilledInsideTheWaitFreezesNothing) {
  kivo_handle_t h = make();
  meta_of(h)[0] = kivo_shmx_event_create(h, true, false);
  meta_of(h)[1] = kivo_shmx_event_create(h, false, false);
  for (int cell = 0; cell < 2; ++cell) {
    SCOPED_TRACE(cell == 0 ? "manual reset" : "auto reset");
    ChildProcess doomed("shmx_event_waiter", {name_, std::to_string(cell)});
    ChildProcess survivor("shmx_event_waiter", {name_, std::to_string(cell)});
    ASSERT_EQ(doomed.line(), "waiting");
    ASSERT_EQ(survivor.line(), "waiting");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the wait
    doomed.kill_hard();
    // Later sets (with new waiters since) go on as well.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::unique_ptr<ChildProcess> next;
      if (round > 0) {
        if (cell == 0) EXPECT_TRUE(kivo_shmx_event_reset(h, meta_of(h)[cell]));
        next = std::make_unique<ChildProcess>(
            "shmx_event_waiter", std::vector<std::string>{name_, std::to_string(cell)});
        ASSERT_EQ(next->line(), "waiting");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ChildProcess &waiter = round == 0 ? survivor : *next;
      auto t0 = Clock::now();
      ChildProcess setter("shmx_event_setter", {name_, std::to_string(cell)});
      ASSERT_EQ(setter.line(5000), "set");
      EXPECT_EQ(waiter.line(5000), "event");
      EXPECT_LT(seconds_since(t0), 2.0);
      EXPECT_EQ(setter.exit_code(5000), 0);
      EXPECT_EQ(waiter.exit_code(5000), 0);
    }
  }
  // And the creator's own set and wait still work.
  EXPECT_TRUE(kivo_shmx_event_set(h, meta_of(h)[1]));
  EXPECT_TRUE(kivo_shmx_event_wait(h, meta_of(h)[1], 0));
}

// A visitor that keeps 6 freed blocks in its reserve, holds 4 more (two of
// them handed over through meta cells 2 and 3) and has claimed request slot
// 50 when it is killed.
KIVO_TEST_HELPER(shmx_visitor_reserve) {
  kivo_init();
  kivo_handle_t h = kivo_shmx_open(argv[0]);
  if (h == nullptr) return 1;
  std::vector<void *> blocks;
  for (int i = 0; i < 10; ++i) {
    void *p = kivo_shmx_blk_alloc(h, 40);
    if (p == nullptr) return 2;
    blocks.push_back(p);
  }
  for (int i = 0; i < 6; ++i) kivo_shmx_blk_free(h, blocks[i]);
  meta_cell(h, 2).store(kivo_shmx_offset_from_ptr(h, blocks[6]));
  meta_cell(h, 3).store(kivo_shmx_offset_from_ptr(h, blocks[7]));
  ki::ShmxView view;
  if (!ki::shmx_view_of(h, &view)) return 3;
  ki::ShmxSlot &slot = view.header->slots[50];
  uint8_t free_state = ki::kSlotFree;
  if (!std::atomic_ref<uint8_t>(slot.state).compare_exchange_strong(free_state, ki::kSlotClaimed))
    return 4;
  std::atomic_ref<uint32_t>(slot.user_id).store(kivo_shmx_user_id(h));
  std::atomic_ref<uint32_t>(slot.tick).store(kivo_systick_get() | 1);
  tell_parent("ready");
  kivo_test::wait_to_be_killed();
  return 0;
}

// A dead visitor's reserve and request slots come back through the
// creator's service thread, with a WARN that counts them and the blocks it
// still holds; those stay held.
TEST_F(ShmxDeath, ADeadVisitorsReserveAndSlotsComeBack) {
  kivo_handle_t h = make(1 << 20, 256, 4);
  kivo_test::CaptureStdout cap;
  ChildProcess child("shmx_visitor_reserve", {name_});
  ASSERT_EQ(child.line(), "ready");
  ki::ShmxCheck before = check(h);
  EXPECT_EQ(before.reserved_by_gone, 0u);  // alive
  pid_t pid = child.pid();
  child.kill_hard();
  ki::ShmxView view;
  ASSERT_TRUE(ki::shmx_view_of(h, &view));
  ki::ShmxCheck c;
  for (int i = 0; i < 300; ++i) {
    c = check(h);
    if (c.reserved_by_gone == 0 &&
        std::atomic_ref<uint8_t>(view.header->slots[50].state).load() == ki::kSlotFree)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the WARN follows the work
  std::string out = cap.finish();
  EXPECT_EQ(c.problems, "");
  EXPECT_EQ(c.reserved_by_gone, 0u);
  EXPECT_EQ(c.held_by_gone, 4u);
  EXPECT_EQ(std::atomic_ref<uint8_t>(view.header->slots[50].state).load(), ki::kSlotFree);
  EXPECT_TRUE(contains(out, "visitor user_id [1] pid [" + std::to_string(pid) +
                                "] died: 6 reserved blocks and 1 request slots taken back, 4 "
                                "blocks it allocated are still held"))
      << out;
  // What it handed over is still good to free.
  kivo_shmx_blk_free_offset(h, meta_cell(h, 2).load());
  kivo_shmx_blk_free_offset(h, meta_cell(h, 3).load());
  EXPECT_EQ(check(h).held_by_gone, 2u);
  // The next visitor takes the id over as before.
  kivo_handle_t v = kivo_shmx_open(name_.c_str());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(kivo_shmx_user_id(v), 1u);
  kivo_close_handle(v);
}

// Creates heap argv[0] and holds it until killed.
KIVO_TEST_HELPER(shmx_creator_hold) {
  kivo_init();
  kivo_handle_t h = kivo_shmx_create(argv[0], 1 << 20, 256, 8);
  if (h == nullptr) return 1;
  tell_parent("ready");
  kivo_test::wait_to_be_killed();
  return 0;
}

// A visitor whose creator died gets its own reserved blocks still, and a
// failure at once (with an ERROR) for anything the creator would have had to
// give.
TEST_F(ShmxDeath, AVisitorOfADeadCreatorFailsAtOnce) {
  std::string name = kivo_test::unique_name("orphanheap");
  ChildProcess creator("shmx_creator_hold", {name});
  ASSERT_EQ(creator.line(), "ready");
  kivo_handle_t v = kivo_shmx_open(name.c_str());
  ASSERT_NE(v, nullptr);
  void *p = kivo_shmx_blk_alloc(v, 40);
  ASSERT_NE(p, nullptr);
  kivo_shmx_blk_free(v, p);  // into its reserve
  creator.kill_hard();
  EXPECT_EQ(kivo_shmx_blk_alloc(v, 30), p);
  kivo_test::CaptureStdout cap;
  auto t0 = Clock::now();
  EXPECT_EQ(kivo_shmx_blk_alloc(v, 500), nullptr);
  double took = seconds_since(t0);
  std::string out = cap.finish();
  EXPECT_LT(took, 1.0);
  EXPECT_TRUE(contains(out, "the creator of the heap is gone")) << out;
  kivo_close_handle(v);
}

}  // namespace
