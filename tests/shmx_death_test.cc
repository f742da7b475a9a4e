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
#include "kivo_mutex.h"
#include "kivo_rwlock.h"
#include "kivo_shm.h"
#include "kivo_shmx.h"
#include "kivo_shmx_internal.h"
#include "kivo_shmx_layout.h"
#include "kivo_systick.h"
#include "shmx_test_util.h"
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

using kivo_test::seconds_since;

class ShmxDeath : public kivo_test::ShmxHeapTest {
 protected:
  ShmxDeath() : ShmxHeapTest("heapd") {}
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
  uint32_t now = kivo_systick_get();
  std::atomic_ref<uint32_t>(slot.tick).store(now != 0 ? now : 1);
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

// --- the kill table ---------------------------------------------------------
//
// A creator and four visitors allocate, hand blocks over, set and wait for
// events, take a block lock, the named mutex and the named read-write lock;
// one of them, chosen at random, is killed 20-300 ms in. The survivors must
// go on within a second; then everybody stops, and the heap is checked
// block by block.

namespace kt {

enum Cell : int {
  kAutoEvent = 0,
  kManualEvent = 1,
  kLockBlock = 2,
  kStop = 3,
  kCheck = 4,
  kExit = 5,
  kProgress = 8,  // one per participant, 0 the creator
  kMailbox = 16,
  kMailboxCells = 64,
  kCells = kMailbox + kMailboxCells,
};

struct Participant {
  kivo_handle_t h = nullptr, mx = nullptr, rw = nullptr;
  int index = 0;
  std::mt19937 rng;
  std::vector<void *> mine;

  std::atomic_ref<uint32_t> cell(int i) { return meta_cell(h, i); }
  void drop_one() {
    size_t i = rng() % mine.size();
    void *p = mine[i];
    mine[i] = mine.back();
    mine.pop_back();
    uint32_t expect = 0;
    if (rng() % 3 == 0 && cell(kMailbox + rng() % kMailboxCells)
                              .compare_exchange_strong(expect, kivo_shmx_offset_from_ptr(h, p)))
      return;  // handed over: another frees it
    kivo_shmx_blk_free(h, p);
  }
  void step() {
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        if (mine.size() >= 32) {
          drop_one();
        } else if (void *p = kivo_shmx_blk_alloc(h, 1 + rng() % 400)) {
          mine.push_back(p);
        }
        break;
      case 3:
        if (!mine.empty()) drop_one();
        break;
      case 4:
        if (uint32_t off = cell(kMailbox + rng() % kMailboxCells).exchange(0))
          kivo_shmx_blk_free_offset(h, off);
        break;
      case 5:
        kivo_shmx_event_set(h, cell(rng() % 2 ? kAutoEvent : kManualEvent).load());
        if (rng() % 4 == 0) kivo_shmx_event_reset(h, cell(kManualEvent).load());
        break;
      case 6:
        kivo_shmx_event_wait(h, cell(rng() % 2 ? kAutoEvent : kManualEvent).load(), 20);
        break;
      case 7: {
        auto *p = static_cast<uint32_t *>(kivo_shmx_offset_to_ptr(h, cell(kLockBlock).load()));
        if (p != nullptr && kivo_shmx_blk_lock(p)) {
          volatile uint32_t *c = p;
          *c = *c + 1;
          kivo_shmx_blk_unlock(p);
        }
        break;
      }
      case 8:
        if (kivo_mutex_lock(mx) == 0) kivo_mutex_unlock(mx);
        break;
      default: {
        bool write = rng() % 2 == 0;
        if (write ? kivo_rwlock_wrlock(rw, 100) : kivo_rwlock_rdlock(rw, 100))
          kivo_rwlock_unlock(rw);
        break;
      }
    }
    cell(kProgress + index).fetch_add(1);
  }
  void run_until_stop() {
    while (cell(kStop).load() == 0) step();
    for (void *p : mine) kivo_shmx_blk_free(h, p);
    mine.clear();
  }
};

}  // namespace kt

// argv: heap, mutex, rwlock names, participant index, seed.
KIVO_TEST_HELPER(kt_creator) {
  kivo_init();
  kt::Participant p;
  p.index = 0;
  p.rng.seed(static_cast<unsigned>(atol(argv[4])));
  p.h = kivo_shmx_create(argv[0], 8 << 20, kt::kCells * 4, 8);
  p.mx = kivo_mutex_create(false, argv[1]);
  p.rw = kivo_rwlock_create(argv[2]);
  if (p.h == nullptr || p.mx == nullptr || p.rw == nullptr) return 1;
  p.cell(kt::kAutoEvent).store(kivo_shmx_event_create(p.h, false, false));
  p.cell(kt::kManualEvent).store(kivo_shmx_event_create(p.h, true, false));
  p.cell(kt::kLockBlock).store(kivo_shmx_offset_from_ptr(p.h, kivo_shmx_blk_alloc(p.h, 16)));
  tell_parent("ready");
  p.run_until_stop();
  while (p.cell(kt::kCheck).load() == 0) usleep(1000);
  for (int i = 0; i < kt::kMailboxCells; ++i)
    if (uint32_t off = p.cell(kt::kMailbox + i).exchange(0)) kivo_shmx_blk_free_offset(p.h, off);
  tell_parent("quiet");
  while (p.cell(kt::kExit).load() == 0) usleep(1000);
  kivo_close_handle(p.rw);
  kivo_close_handle(p.mx);
  kivo_close_handle(p.h);
  return 0;
}

KIVO_TEST_HELPER(kt_visitor) {
  kivo_init();
  kivo_log_level_set(2);  // a dead creator's heap fails loudly: no pipe flood
  kt::Participant p;
  p.index = atoi(argv[3]);
  p.rng.seed(static_cast<unsigned>(atol(argv[4])));
  p.h = kivo_shmx_open(argv[0]);
  p.mx = kivo_mutex_open(argv[1]);
  p.rw = kivo_rwlock_open(argv[2]);
  if (p.h == nullptr || p.mx == nullptr || p.rw == nullptr) return 1;
  tell_parent("ready " + std::to_string(kivo_shmx_user_id(p.h)));
  p.run_until_stop();
  kivo_close_handle(p.rw);
  kivo_close_handle(p.mx);
  kivo_close_handle(p.h);
  tell_parent("bye");
  return 0;
}

// The count of blocks still held that the creator's WARN gave for the dead
// visitor `user` of `pid`, or -1 when no such WARN was seen.
long warned_held(const std::string &out, uint32_t user, pid_t pid) {
  std::string head =
      "visitor user_id [" + std::to_string(user) + "] pid [" + std::to_string(pid) + "] died: ";
  size_t at = out.find(head);
  if (at == std::string::npos) return -1;
  size_t back = out.find("request slots taken back, ", at);
  if (back == std::string::npos) return -1;
  return atol(out.c_str() + back + strlen("request slots taken back, "));
}

TEST(ShmxKillTable, EveryRoundLeavesTheSurvivorsGoingAndTheHeapSound) {
  kivo_init();
  const int rounds = kivo_test::kSanitized ? 6 : 24;
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  int creator_kills = 0, visitor_kills = 0;
  double worst_resume = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string heap = kivo_test::unique_name("kt");
    std::string mx = heap + "_mx", rw = heap + "_rw";
    std::vector<std::unique_ptr<ChildProcess>> ps;
    ps.push_back(std::make_unique<ChildProcess>(
        "kt_creator", std::vector<std::string>{heap, mx, rw, "0", std::to_string(rng())}));
    ASSERT_EQ(ps[0]->line(), "ready");
    std::vector<uint32_t> users(5, 0);
    for (int i = 1; i <= 4; ++i) {
      ps.push_back(std::make_unique<ChildProcess>(
          "kt_visitor",
          std::vector<std::string>{heap, mx, rw, std::to_string(i), std::to_string(rng())}));
      std::string r = ps[i]->line();
      ASSERT_EQ(r.compare(0, 6, "ready "), 0) << r;
      users[i] = static_cast<uint32_t>(atoi(r.c_str() + 6));
    }
    kivo_handle_t seg = kivo_shm_open(heap.c_str());
    ASSERT_NE(seg, nullptr);
    ki::ShmxView view;
    std::string why;
    ASSERT_TRUE(view.attach(kivo_shm_ptr(seg), kivo_shm_size(seg), &why)) << why;
    auto cell = [&](int i) {
      return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t *>(view.meta)[i]);
    };

    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 281));
    // Every fourth round the creator, else a visitor chosen at random.
    const int victim = round % 4 == 3 ? 0 : 1 + static_cast<int>(rng() % 4);
    const pid_t victim_pid = ps[victim]->pid();
    ps[victim]->kill_hard();
    // Gone for good before we look (a loaded machine may take a while).
    ASSERT_NE(ps[victim]->wait_exit(60000), -1);
    (victim == 0 ? creator_kills : visitor_kills)++;

    // The survivors go on: within milliseconds on a quiet machine, within
    // a second here; the bound is wide, as the machine may be loaded.
    std::vector<uint32_t> before(5);
    for (int i = 0; i < 5; ++i) before[i] = cell(kt::kProgress + i).load();
    auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) {
      if (i == victim) continue;
      while (cell(kt::kProgress + i).load() == before[i] && seconds_since(t0) < 5.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_GT(cell(kt::kProgress + i).load(), before[i]) << "participant " << i << " is stuck";
    }
    worst_resume = std::max(worst_resume, seconds_since(t0));
    // A dead visitor is noticed by the creator.
    long held_warned = -1;
    if (victim != 0) {
      for (int i = 0; i < 200 && held_warned < 0; ++i) {
        ps[0]->line(50);
        held_warned = warned_held(ps[0]->other_output(), users[victim], victim_pid);
      }
      EXPECT_GE(held_warned, 0) << ps[0]->other_output();
    }
    cell(kt::kStop).store(1);
    for (int i = 1; i <= 4; ++i) {
      if (i == victim) continue;
      EXPECT_EQ(ps[i]->line(30000), "bye");
      EXPECT_EQ(ps[i]->exit_code(30000), 0);
    }
    if (victim != 0) {
      cell(kt::kCheck).store(1);
      EXPECT_EQ(ps[0]->line(30000), "quiet");
    }
    ki::ShmxCheck c = ki::shmx_check(view);
    EXPECT_EQ(c.problems, "");
    EXPECT_EQ(c.held + c.listed, c.blocks);
    EXPECT_EQ(c.reserved_by_gone, victim == 0 ? c.reserved_by_gone : 0u);
    if (victim != 0) {
      EXPECT_EQ(c.unlisted_free, 0u);
      // Held now: the creator's two events and lock block, and what the
      // dead visitor allocated and nobody freed (some of those counted by
      // the WARN may have been freed since by the others).
      EXPECT_EQ(c.held, 3 + c.held_by_gone);
      EXPECT_LE(static_cast<long>(c.held_by_gone), held_warned);
      // A slot the victim was killed in the middle of claiming names nobody
      // yet; the creator takes it back once it has aged past its limit.
      auto slot_state = [](const ki::ShmxSlot &slot) {
        return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(slot.state)).load();
      };
      auto all_free = [&] {
        for (const ki::ShmxSlot &slot : view.header->slots)
          if (slot_state(slot) != ki::kSlotFree) return false;
        return true;
      };
      for (auto w0 = Clock::now(); !all_free() && seconds_since(w0) < 10.0;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const ki::ShmxSlot &slot : view.header->slots) {
        uint8_t st = slot_state(slot);
        EXPECT_EQ(st, ki::kSlotFree)
            << "slot " << (&slot - view.header->slots) << " user " << slot.user_id << " size "
            << slot.size << " offset " << slot.offset << " tick " << slot.tick << ", dead user "
            << users[victim] << "\n"
            << ps[0]->other_output();
      }
    } else {
      // Killed in the middle of a list change, a block may be lost (one for
      // each of its two threads that change lists).
      EXPECT_LE(c.unlisted_free, 2u);
    }
    cell(kt::kExit).store(1);
    if (victim != 0) EXPECT_EQ(ps[0]->exit_code(30000), 0);
    kivo_close_handle(seg);
    if (victim == 0) {
      // What the dead creator left goes when its names are made again.
      kivo_test::CaptureStdout cap;
      if (kivo_handle_t again = kivo_shmx_create(heap.c_str(), 4096, 0, 1))
        kivo_close_handle(again);
      if (kivo_handle_t again = kivo_mutex_create(false, mx.c_str())) kivo_close_handle(again);
      if (kivo_handle_t again = kivo_rwlock_create(rw.c_str())) kivo_close_handle(again);
      cap.finish();
    }
  }
  printf(
      "kill table: %d rounds, %d creators and %d visitors killed, survivors went on within %.3f "
      "s\n",
      rounds, creator_kills, visitor_kills, worst_resume);
  kivo_uninit();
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
  // Made again, the name leaves nothing of the dead creator behind.
  kivo_test::CaptureStdout quiet;
  if (kivo_handle_t again = kivo_shmx_create(name.c_str(), 4096, 0, 1)) kivo_close_handle(again);
  quiet.finish();
}

}  // namespace
