// The shared-memory block allocator with real processes: size classes and
// reuse, visitors served by the creator, shared events, the take-over of
// locks whose holders were killed, and a stress run checked block by block.
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "child_process.h"
#include "kivo_mutex.h"
#include "kivo_semaphore.h"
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

using kivo_test::kSanitized;

std::string unique(const std::string &base) { return kivo_test::unique_name(base); }

// Block fields are shared with the service thread and other processes.
uint32_t field(uint32_t &f) { return std::atomic_ref<uint32_t>(f).load(std::memory_order_acquire); }
// The pointer users get lies 28 bytes into its block, behind the block's header. This is valid
// only for pointers returned by the allocator, since nothing is checked here.
ki::ShmxBlock *block_of(void *p) {
  return reinterpret_cast<ki::ShmxBlock *>(static_cast<uint8_t *>(p) - 28);
}
uint32_t alloc_size_of(void *p) { return field(block_of(p)->alloc_size); }

using kivo_test::seconds_since;

class Shmx : public kivo_test::ShmxHeapTest {
 protected:
  Shmx() : ShmxHeapTest("heap") {}
};

TEST_F(Shmx, SizeClassesReuseAndZeroedData) {
  kivo_handle_t h = make();
  EXPECT_EQ(static_cast<kivo_handle_header_t *>(h)->handle_type, KIVO_HANDLE_TYPE_SHMX);
  EXPECT_EQ(kivo_shmx_user_id(h), 0u);
  EXPECT_EQ(kivo_shmx_size(h), 1u << 20);
  // The expected block is the request plus 32, raised to the next size in use, with 52 as the
  // smallest. So 20 gives exactly 52, 21 needs 53 and gets 60, and 229 needs 261 and gets 264.
  struct {
    uint32_t request, block;
  } table[] = {{0, 52}, {20, 52}, {21, 60}, {40, 72}, {228, 260}, {229, 264}, {1000, 1032}};
  for (auto &c : table) {
    void *p = kivo_shmx_blk_alloc(h, c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(alloc_size_of(p), c.block) << c.request;
    EXPECT_EQ(kivo_shmx_blk_data_size(p), c.request);
  }
  auto *a = static_cast<uint8_t *>(kivo_shmx_blk_alloc(h, 20));
  // A 52-byte block has 52 - 28 = 24 bytes behind its header. All of them are dirtied, so the zero
  // check below covers more than the 15 bytes asked for next.
  memset(a, 0xAB, 24);  // the whole block beyond its header
  kivo_shmx_blk_free(h, a);
  auto *b = static_cast<uint8_t *>(kivo_shmx_blk_alloc(h, 15));
  EXPECT_EQ(b, a);  // last freed, first reused
  EXPECT_EQ(kivo_shmx_blk_data_size(b), 15u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(b[i], 0) << i;
  // No block and no data at offset 0; offsets and pointers convert back.
  uint32_t off = kivo_shmx_offset_from_ptr(h, b);
  EXPECT_GT(off, 64u);
  EXPECT_EQ(kivo_shmx_offset_to_ptr(h, off), b);
  EXPECT_EQ(kivo_shmx_offset_to_ptr(h, 0), nullptr);
  EXPECT_EQ(kivo_shmx_offset_from_ptr(h, nullptr), 0u);
  // The heap's size is the first offset past its end, so it must be refused; 0 stands for null in
  // both directions.
  EXPECT_EQ(kivo_shmx_offset_to_ptr(h, kivo_shmx_size(h)), nullptr);
  ki::ShmxCheck c = check(h);
  EXPECT_EQ(c.problems, "");
  // Seven blocks from the table plus b. The block behind a is not an eighth addition, as b reuses
  // it.
  EXPECT_EQ(c.held, 8u);
}

TEST_F(Shmx, LargeBlocksTakeTheSmallestThatFits) {
  kivo_handle_t h = make();
  void *small = kivo_shmx_blk_alloc(h, 300);  // 332 bytes
  void *big = kivo_shmx_blk_alloc(h, 400);    // 432 bytes
  void *fence = kivo_shmx_blk_alloc(h, 10);
  ASSERT_TRUE(small && big && fence);
  kivo_shmx_blk_free(h, big);
  kivo_shmx_blk_free(h, small);
  EXPECT_EQ(check(h).problems, "");         // the large list stays in ascending order
  void *got = kivo_shmx_blk_alloc(h, 350);  // needs 384: passes 332 over
  EXPECT_EQ(got, big);
  EXPECT_EQ(kivo_shmx_blk_alloc(h, 290), small);
  kivo_shmx_blk_free(h, big);
  EXPECT_EQ(kivo_shmx_blk_alloc(h, 400), big);  // exactly its size
}

TEST_F(Shmx, ABlockSizeRunningPastTheCarvedPartIsRefused) {
  kivo_handle_t h = make();
  void *a = kivo_shmx_blk_alloc(h, 300);
  ASSERT_NE(kivo_shmx_blk_alloc(h, 10), nullptr);
  kivo_shmx_blk_free(h, a);  // onto the large list
  ASSERT_EQ(check(h).problems, "");
  ki::ShmxView view;
  ASSERT_TRUE(ki::shmx_view_of(h, &view));
  uint32_t at = kivo_shmx_offset_from_ptr(h, a) - ki::kShmxBlockHeader;
  // Four bytes past the tail: still within the heap, but never carved.
  std::atomic_ref<uint32_t>(block_of(a)->alloc_size).store(view.spare_offset() - at + 4);
  EXPECT_NE(check(h).problems, "");
  void *again;
  {
    kivo_test::CaptureStdout quiet;  // the allocation logs the broken list
    again = kivo_shmx_blk_alloc(h, 300);
  }
  EXPECT_NE(again, a);
}

TEST_F(Shmx, TheLastBlockThatFitsTheHeapExactlyIsHandedOut) {
  // Two users and 100 bytes of meta zone leave the data area aligned, so
  // the first block lies 64 bytes in and ten 52-byte blocks fill the rest.
  kivo_handle_t h = make(64 + 10 * 52, 100, 2);
  ki::ShmxView view;
  ASSERT_TRUE(ki::shmx_view_of(h, &view));
  ASSERT_EQ(view.first_block, 64u);
  int n = 0;
  {
    kivo_test::CaptureStdout quiet;
    while (kivo_shmx_blk_alloc(h, 20) != nullptr) ++n;
  }
  EXPECT_EQ(n, 10);
  EXPECT_EQ(view.spare_offset(), kivo_shmx_size(h));
}

TEST_F(Shmx, TwoFreesOfOneBlockAtOnceListItOnce) {
  kivo_handle_t h = make();
  const int rounds = kSanitized ? 20000 : 200000;
  std::atomic<void *> target{nullptr};
  std::atomic<int> go{0}, done{0};
  std::atomic<bool> stop{false};
  // Three threads wait busily for each other; on fewer processors than that
  // they also yield, and the rounds end at a time limit as well.
  const bool few_cpus = std::thread::hardware_concurrency() < 4 || [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 4;
  }();
  auto pause = [few_cpus] {
    if (few_cpus) std::this_thread::yield();
  };
  auto freer = [&] {
    for (int r = 1; r <= rounds; ++r) {
      while (go.load() < r) {
        if (stop.load()) return;
        pause();
      }
      kivo_shmx_blk_free(h, target.load());
      done++;
    }
  };
  std::jthread t1(freer), t2(freer);
  struct Stop {
    std::atomic<bool> &flag;
    ~Stop() { flag = true; }
  } stop_on_exit{stop};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int r = 1; r <= rounds && std::chrono::steady_clock::now() < end; ++r) {
    target = kivo_shmx_blk_alloc(h, 20);
    go = r;
    while (done.load() < 2 * r) pause();
    ki::ShmxCheck c = check(h);
    ASSERT_EQ(c.problems, "") << "round " << r;
    ASSERT_EQ(c.listed, 1u) << "round " << r;
  }
}

TEST_F(Shmx, DoubleFreesAndForeignPointersAreOnlyLogged) {
  kivo_handle_t h = make();
  void *p = kivo_shmx_blk_alloc(h, 30);
  void *q = kivo_shmx_blk_alloc(h, 30);
  kivo_shmx_blk_free(h, p);
  // The level is raised so that the messages are written at all, and put back afterwards because
  // it is global to the process.
  int saved = kivo_log_level;
  kivo_log_level_set(KIVO_LOG_LEVEL_DEBUG);
  kivo_test::CaptureStdout cap;
  kivo_shmx_blk_free(h, p);
  char outside[64];
  // The 40 bytes of lead keep the place where a block header would be, 28 bytes earlier, inside
  // the array. The heap has to refuse the pointer because it lies outside its memory.
  kivo_shmx_blk_free(h, outside + 40);
  std::string out = cap.finish();
  kivo_log_level_set(saved);
  EXPECT_TRUE(contains(out, "already freed previously")) << out;
  EXPECT_TRUE(contains(out, "is no block of this heap")) << out;
  ki::ShmxCheck c = check(h);
  EXPECT_EQ(c.problems, "");
  // One entry, not two: a block listed twice would be handed to two callers. The allocations below
  // confirm it, as only the first of them gets p.
  EXPECT_EQ(c.listed, 1u);
  void *r1 = kivo_shmx_blk_alloc(h, 30);
  void *r2 = kivo_shmx_blk_alloc(h, 30);
  EXPECT_EQ(r1, p);
  EXPECT_NE(r2, p);
  EXPECT_NE(r2, q);
}

TEST_F(Shmx, ExhaustionMetaZoneAndUsageReport) {
  kivo_handle_t h = make(4096, 100, 2);
  auto *meta = static_cast<uint8_t *>(kivo_shmx_meta_zone_ptr(h));
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(kivo_shmx_meta_zone_size(h), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(meta[i], 0);
  std::vector<void *> got;
  kivo_test::CaptureStdout cap;
  while (void *p = kivo_shmx_blk_alloc(h, 20)) got.push_back(p);
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "share memory exhausted!")) << out;
  // 4096 - 64 - 3 = 4029 bytes are left for blocks, and 4029 / 52 gives 77. The remaining 25 bytes
  // are too few for another.
  EXPECT_EQ(got.size(), (4096u - 64 - 3) / 52);
  for (int i = 0; i < 3; ++i) kivo_shmx_blk_free(h, got[i]);
  char report[512];
  int32_t n = kivo_shmx_info_print(h, report, sizeof report);
  EXPECT_EQ(n, static_cast<int32_t>(strlen(report)));
  EXPECT_TRUE(contains(report, "total = 4")) << report;
  // Three freed blocks of 52 bytes make 156, and all three sit in the first of the sixteen lists.
  EXPECT_TRUE(contains(report, "reclaim = 156")) << report;
  EXPECT_TRUE(contains(report, ", [3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]")) << report;
  char tiny[8];
  // An 8-byte buffer holds 7 characters and the terminator. The return value is the length
  // actually written, not the length the full report would have had.
  EXPECT_EQ(kivo_shmx_info_print(h, tiny, sizeof tiny), 7);
  EXPECT_EQ(kivo_shmx_create(nullptr, 10, 0, 1), nullptr);
  EXPECT_EQ(kivo_shmx_create(std::string(108, 'x').c_str(), 10, 0, 1), nullptr);
  // So close to the 32-bit limit that adding 16 bytes or more would wrap to a small number. The
  // request must fail rather than yield a tiny heap.
  EXPECT_EQ(kivo_shmx_create(unique("huge").c_str(), 0xFFFFFFF0u, 0, 1), nullptr);
  EXPECT_EQ(kivo_shmx_open(unique("none").c_str()), nullptr);
  EXPECT_FALSE(kivo_shmx_destroy(nullptr));
}

TEST_F(Shmx, EventsWithinOneProcess) {
  kivo_handle_t h = make();
  // The first flag makes an event stay set until it is reset, the second makes it start out set.
  // This one lets a single wait through per set and starts unset, which the waits below rely on.
  uint32_t autoe = kivo_shmx_event_create(h, false, false);
  uint32_t manual = kivo_shmx_event_create(h, true, true);
  ASSERT_NE(autoe, 0u);
  ASSERT_NE(manual, 0u);
  auto start = Clock::now();
  EXPECT_FALSE(kivo_shmx_event_wait(h, autoe, 0));
  EXPECT_LT(seconds_since(start), 0.5);
  EXPECT_TRUE(kivo_shmx_event_set(h, autoe));
  EXPECT_TRUE(kivo_shmx_event_wait(h, autoe, 0));
  // The successful wait just before used the set up, so the same call fails now. The manual event
  // passes twice in a row instead.
  EXPECT_FALSE(kivo_shmx_event_wait(h, autoe, 0));
  EXPECT_TRUE(kivo_shmx_event_wait(h, manual, 0));
  EXPECT_TRUE(kivo_shmx_event_wait(h, manual, 100));
  EXPECT_TRUE(kivo_shmx_event_reset(h, manual));
  start = Clock::now();
  EXPECT_FALSE(kivo_shmx_event_wait(h, manual, 100));
  // Slightly under the 100 ms asked for, to allow for the clock's granularity.
  EXPECT_GE(seconds_since(start), 0.09);
  // A set from another thread wakes a waiter without limit.
  auto waiter = std::async(std::launch::async,
                           [&] { return kivo_shmx_event_wait(h, autoe, KIVO_WAIT_FOREVER); });
  // Gives the other thread time to be inside the wait, so that the set has to wake a sleeper and
  // not merely leave the event set for a later arrival.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(kivo_shmx_event_set(h, autoe));
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  kivo_shmx_event_destroy(h, autoe);
  kivo_shmx_event_destroy(h, manual);
  kivo_test::CaptureStdout cap;
  // An id kept after the destroy has to be recognized as stale and refused, without touching
  // whatever the block holds by then.
  EXPECT_FALSE(kivo_shmx_event_set(h, autoe));
  std::string out = cap.finish();
  EXPECT_TRUE(contains(out, "mismatch!")) << out;
  EXPECT_EQ(check(h).problems, "");
}

// A visitor: allocates through the creator, reuses its own block, frees a
// block the creator gave it by offset, waits for an event.
KIVO_TEST_HELPER(shmx_visitor_tour) {
  kivo_init();
  kivo_handle_t h = kivo_shmx_open(argv[0]);
  if (h == nullptr) return 1;
  tell_parent("user " + std::to_string(kivo_shmx_user_id(h)));
  auto *p = static_cast<char *>(kivo_shmx_blk_alloc(h, 40));
  if (p == nullptr) return 2;
  strcpy(p, "from the visitor");
  // Blocks are passed between processes as offsets, since each process may have the heap mapped at
  // a different address.
  tell_parent("block " + std::to_string(kivo_shmx_offset_from_ptr(h, p)));
  // Until the parent has looked at it.
  std::atomic_ref<uint32_t> seen(static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h))[2]);
  // Polls about once a millisecond, 10000 times at most, so a parent that failed cannot keep this
  // child forever. The block must stay allocated meanwhile, because the parent reads its text.
  for (int i = 0; i < 10000 && seen.load() == 0; ++i) usleep(1000);
  kivo_shmx_blk_free(h, p);
  // 30 + 32 = 62 bytes fit into the 72-byte block that the 40-byte request got, so the block just
  // freed can serve this request.
  void *again = kivo_shmx_blk_alloc(h, 30);  // from its own reserved blocks
  tell_parent(again == p ? "reused" : "not reused");
  // Free what the creator put in the meta zone's first word.
  uint32_t foreign = *static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h));
  kivo_shmx_blk_free_offset(h, foreign);
  tell_parent("freed foreign");
  uint32_t evt = static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h))[1];
  tell_parent(kivo_shmx_event_wait(h, evt, 10000) ? "event" : "no event");
  // Freed before closing so that the parent's final count finds no block of this visitor in use.
  kivo_shmx_blk_free(h, again);
  kivo_close_handle(h);
  return 0;
}

TEST_F(Shmx, AVisitorIsServedByTheCreator) {
  kivo_handle_t h = make();
  auto *meta = static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h));
  void *foreign = kivo_shmx_blk_alloc(h, 100);
  // The meta zone is the mailbox between the two processes: word 0 is the block to free, word 1
  // the event, word 2 the go-ahead. Words 0 and 1 must be filled before the child starts; word 2
  // is still 0 because a new meta zone is zeroed.
  meta[0] = kivo_shmx_offset_from_ptr(h, foreign);
  meta[1] = kivo_shmx_event_create(h, false, false);
  ChildProcess child("shmx_visitor_tour", {name_});
  EXPECT_EQ(child.line(), "user 1");
  std::string block = child.line();
  ASSERT_EQ(block.compare(0, 6, "block "), 0) << block;
  auto *vp = static_cast<char *>(kivo_shmx_offset_to_ptr(h, atoi(block.c_str() + 6)));
  EXPECT_STREQ(vp, "from the visitor");
  EXPECT_EQ(field(block_of(vp)->user_id), 1u);
  // Lets the child go on and free its block. It comes after the checks on vp, which would
  // otherwise race with the free and the reuse.
  std::atomic_ref<uint32_t>(meta[2]).store(1);
  EXPECT_EQ(child.line(), "reused");
  EXPECT_EQ(child.line(), "freed foreign");
  // The child's report comes after its free call, so the creator's block must already be marked
  // free here although another process released it.
  EXPECT_EQ(field(block_of(foreign)->user_id), ki::kShmxFreeUser);
  EXPECT_TRUE(kivo_shmx_event_set(h, meta[1]));
  EXPECT_EQ(child.line(), "event");
  EXPECT_EQ(child.exit_code(), 0);
  // Closing, the visitor gave its reserved block back.
  ki::ShmxCheck c = check(h);
  EXPECT_EQ(c.problems, "");
  EXPECT_EQ(c.held, 1u);  // the event
  EXPECT_EQ(c.unlisted_free, 0u);
}

// Links planted at the heap's names in /dev/shm are never followed.
TEST_F(Shmx, PlantedLinksAtTheHeapsNamesAreNotFollowed) {
  kivo_test::TempDir dir;
  struct {
    const char *prefix;  // the name in /dev/shm, before the heap's name
    bool created;        // whether the heap can still be made
  } cases[] = {{"KIVO_SHM_", false}, {"sem.", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.prefix);
    std::string name = unique("planted");
    std::string link = std::string("/dev/shm/") + c.prefix + name;
    std::string target = dir.file("target");
    // The target is missing, so following the link while creating would produce it. "sem." is the
    // prefix glibc gives the files of named POSIX semaphores in /dev/shm.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    kivo_test::CaptureStdout cap;
    kivo_handle_t h = kivo_shmx_create(name.c_str(), 4096, 0, 1);
    cap.finish();
    // A link in the place of the segment's name file stops the creation, while one in the
    // semaphore's place does not. In both cases the target must stay missing.
    EXPECT_EQ(h != nullptr, c.created);
    struct stat st;
    EXPECT_NE(lstat(target.c_str(), &st), 0);  // nothing made through the link
    if (h != nullptr) kivo_close_handle(h);
    // The link is in the real /dev/shm and would outlive the test; the temporary directory covers
    // only the target.
    unlink(link.c_str());
  }
}

// An answer its visitor never collected (it gave up or died) is taken back
// after 5 s, and the block it carried goes back to the heap; a request
// still waiting to be served is left alone.
TEST_F(Shmx, UncollectedAnswersAreTakenBackWithTheirBlocks) {
  kivo_handle_t h = make(1 << 16, 0, 2);
  ki::ShmxView view;
  ASSERT_TRUE(ki::shmx_view_of(h, &view));
  void *blk = kivo_shmx_blk_alloc(h, 20);
  ki::ShmxBlock *b = block_of(blk);
  // No visitor process exists here. Changing the owner by hand makes the block look like one
  // delivered to a visitor that has since vanished.
  std::atomic_ref<uint32_t>(b->user_id).store(1);  // handed to visitor 1
  ki::ShmxSlot &done = view.header->slots[7];
  ki::ShmxSlot &waiting = view.header->slots[8];
  // The state is stored last because it is what tells the service thread to look at a slot. The
  // other fields have to be complete by then, or the thread could act on an old tick or offset.
  auto put = [](ki::ShmxSlot &slot, uint8_t state, uint32_t size, uint32_t offset, uint32_t tick) {
    std::atomic_ref<uint32_t>(slot.user_id).store(1);
    std::atomic_ref<uint32_t>(slot.size).store(size);
    std::atomic_ref<uint32_t>(slot.offset).store(offset);
    std::atomic_ref<uint32_t>(slot.tick).store(tick);
    std::atomic_ref<uint8_t>(slot.state).store(state);
  };
  // Six seconds back, just beyond the limit of five. Unsigned arithmetic keeps the difference
  // right even if the tick counter has wrapped.
  uint32_t old = kivo_systick_get() - 6000;
  put(done, ki::kSlotDone, 20, view.offset_of(b), old);
  put(waiting, ki::kSlotClaimed, 20, 0, kivo_systick_get());
  // Wake the service thread as a visitor's request would.
  kivo_handle_t sem = kivo_semaphore_open(name_.c_str());
  ASSERT_NE(sem, nullptr);
  kivo_semaphore_release(sem, 1, nullptr);
  // Waits at most 500 times 10 ms, about 5 s, for the thread to act. The check after the loop
  // decides, so running out of time shows up as a failure.
  for (int i = 0; i < 500 && std::atomic_ref<uint8_t>(done.state).load() != ki::kSlotFree; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(std::atomic_ref<uint8_t>(done.state).load(), ki::kSlotFree);
  EXPECT_EQ(field(b->user_id), ki::kShmxFreeUser);
  EXPECT_EQ(std::atomic_ref<uint8_t>(waiting.state).load(), ki::kSlotClaimed);
  EXPECT_EQ(kivo_shmx_blk_alloc(h, 20), blk);  // back on its list
  kivo_semaphore_destroy(sem);
  // Clears the hand-made request, which nobody would ever collect, before TearDown closes the
  // heap.
  put(waiting, ki::kSlotFree, 0, 0, 0);
}

// --- processes killed while they hold something ---------------------------

KIVO_TEST_HELPER(shmx_hold) {
  kivo_init();
  // argv[1] selects what to hold. For "mutex" argv[0] names a mutex, for the rest it names the
  // heap. "visit" matches none of the branches: having the heap open is enough, because that
  // occupies a user id.
  std::string what = argv[1];
  if (what == "mutex") {
    kivo_handle_t m = kivo_mutex_open(argv[0]);
    if (m == nullptr || kivo_mutex_lock(m) != 0) return 1;
  } else {
    kivo_handle_t h = kivo_shmx_open(argv[0]);
    if (h == nullptr) return 1;
    auto *meta = static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h));
    bool ok = true;
    if (what == "header") ok = ki::shmx_header_lock(h);
    if (what == "block") ok = kivo_shmx_blk_lock(kivo_shmx_offset_to_ptr(h, meta[0]));
    if (what == "event") ok = ki::shmx_event_mutex_lock(h, meta[1]);
    if (!ok) return 2;
  }
  tell_parent("held");
  kivo_test::wait_to_be_killed();
  return 0;
}

TEST_F(Shmx, HoldersKilledWithSigkillNeverBlockTheOthers) {
  // With a single visitor id, each later child that opens the heap also depends on the id of the
  // killed one before it having been given back.
  kivo_handle_t h = make(1 << 16, 64, 1);
  auto *meta = static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h));
  void *blk = kivo_shmx_blk_alloc(h, 64);
  meta[0] = kivo_shmx_offset_from_ptr(h, blk);
  meta[1] = kivo_shmx_event_create(h, true, false);
  std::string mutex_name = unique("crashmx");
  kivo_handle_t mx = kivo_mutex_create(false, mutex_name.c_str());
  ASSERT_NE(mx, nullptr);
  struct Case {
    const char *what;
    std::function<bool()> take;   // what the survivor does
    std::function<void()> after;  // lets go again
  } cases[] = {
      {"mutex", [&] { return kivo_mutex_lock(mx) == 0; }, [&] { kivo_mutex_unlock(mx); }},
      {"header", [&] { return kivo_shmx_blk_alloc(h, 16) != nullptr; }, [] {}},
      {"block", [&] { return kivo_shmx_blk_lock(blk); }, [&] { kivo_shmx_blk_unlock(blk); }},
      {"event", [&] { return kivo_shmx_event_set(h, meta[1]); }, [] {}},
      {"user id",
       [&] {
         // Nothing to wait on: opening is retried until the id is free.
         for (int i = 0; i < 500; ++i) {
           // Opening fails while the dead visitor's id still counts as taken. At 10 ms a try, the
           // loop gives up after about 5 s.
           if (kivo_handle_t v = kivo_shmx_open(name_.c_str())) {
             kivo_close_handle(v);
             return true;
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         return false;
       },
       [] {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Translates the case's readable title into the word the helper expects; the other titles are
    // passed on as they are.
    std::string what = c.what == std::string("user id") ? "visit" : c.what;
    ChildProcess child("shmx_hold", {what == "mutex" ? mutex_name : name_, what});
    ASSERT_EQ(child.line(), "held");
    if (what == "visit") {
      kivo_test::CaptureStdout cap;
      EXPECT_EQ(kivo_shmx_open(name_.c_str()), nullptr);  // its only id is taken
      std::string out = cap.finish();
      EXPECT_TRUE(contains(out, "no user id available")) << out;
    }
    // The survivor is already waiting when the holder dies.
    auto survivor = std::async(std::launch::async, [&] {
      bool ok = c.take();
      if (ok) c.after();  // from the thread that holds it
      return ok;
    });
    // Time for the survivor to get into its wait, so that the kill has to release a waiter and not
    // just a lock nobody wants yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.kill_hard();
    auto killed = Clock::now();
    ASSERT_EQ(survivor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(survivor.get());
    // Counted from the kill, not from the start of the wait, so the 100 ms above do not use up any
    // of the allowance.
    EXPECT_LT(seconds_since(killed), 1.0);
  }
  kivo_close_handle(mx);
  EXPECT_EQ(check(h).problems, "");
}

// --- stress -------------------------------------------------------------------

constexpr int kMailbox = 64;  // cells of block offsets in the meta zone

// An atomic view of one 32-bit word of the meta zone, through which processes exchange block
// offsets. 0 means empty, which works because no block's data lies at offset 0. The heap must have
// been made with at least kMailbox * 4 bytes of meta zone.
std::atomic_ref<uint32_t> cell(kivo_handle_t h, int i) {
  return std::atomic_ref<uint32_t>(static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h))[i]);
}

// Allocates, fills, checks and frees random blocks; hands some to others
// through the mailbox and frees what others left there. The fill names the
// allocator, so a block handed out twice is caught.
struct Stresser {
  kivo_handle_t h;
  // Drives the random choices, and its low byte is the fill value. Processes should get different
  // seeds so that their fills can be told apart.
  uint32_t seed;
  // frees counts blocks this object allocated and freed itself, foreign those it took from the
  // mailbox. A block given away appears in neither count here, so allocs may be larger than frees.
  long allocs = 0, frees = 0, foreign = 0, corrupt = 0;

  void fill(void *p, uint32_t n) { memset(p, static_cast<int>(seed & 0xFF), n); }
  // Valid only for blocks this object filled. Blocks from the mailbox carry somebody else's byte,
  // which is why they are freed unchecked.
  bool intact(void *p, uint32_t n) {
    auto *b = static_cast<uint8_t *>(p);
    for (uint32_t i = 0; i < n; ++i)
      if (b[i] != static_cast<uint8_t>(seed & 0xFF)) return false;
    return true;
  }
  void run(double seconds) {
    std::mt19937 rng(seed);
    std::vector<void *> mine;
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      // Of eight values, 0 to 2 allocate, 3 to 5 give up a block and 6 and 7 empty a mailbox cell.
      // With nothing in hand every value allocates, so the modulo by mine.size() below never
      // divides by zero.
      uint32_t r = rng() % 8;
      if (r < 3 || mine.empty()) {
        // A quarter of the requests are for 200 to 799 bytes, the rest for 1 to 200, so both small
        // and large blocks are in play.
        uint32_t n = rng() % 4 == 0 ? 200 + rng() % 600 : 1 + rng() % 200;
        void *p = kivo_shmx_blk_alloc(h, n);
        // A full heap is no error here: the loop goes on until others have freed something or the
        // time is up.
        if (p == nullptr) continue;
        ++allocs;
        fill(p, n);
        mine.push_back(p);
      } else if (r < 6) {
        size_t i = rng() % mine.size();
        void *p = mine[i];
        // Fills the gap with the last entry, so removal costs the same wherever the block sits;
        // the order of the list does not matter.
        mine[i] = mine.back();
        mine.pop_back();
        // Checked while the block is still ours. Once it is given away or freed, another process
        // may overwrite it.
        if (!intact(p, kivo_shmx_blk_data_size(p))) ++corrupt;
        if (rng() % 3 == 0) {
          // Give it away: the taker frees it.
          uint32_t expect = 0;
          // The exchange succeeds only on an empty cell, so an offset waiting there is never
          // overwritten and its block lost. If the cell is taken, control falls through and the
          // block is freed here.
          if (cell(h, rng() % kMailbox)
                  .compare_exchange_strong(expect, kivo_shmx_offset_from_ptr(h, p)))
            continue;
        }
        kivo_shmx_blk_free(h, p);
        ++frees;
      } else {
        // Reading and emptying the cell is one atomic step, so two takers can never get the same
        // offset and free the block twice.
        uint32_t off = cell(h, rng() % kMailbox).exchange(0);
        if (off != 0) {
          kivo_shmx_blk_free_offset(h, off);
          ++foreign;
        }
      }
    }
    // What is left goes back here, so a run that ends normally keeps nothing except what it put in
    // the mailbox.
    for (void *p : mine) {
      if (!intact(p, kivo_shmx_blk_data_size(p))) ++corrupt;
      kivo_shmx_blk_free(h, p);
      ++frees;
    }
  }
};

KIVO_TEST_HELPER(shmx_stress_visitor) {
  kivo_init();
  kivo_handle_t h = kivo_shmx_open(argv[0]);
  if (h == nullptr) return 1;
  tell_parent("user " + std::to_string(kivo_shmx_user_id(h)));
  Stresser s{h, static_cast<uint32_t>(getpid())};
  s.run(atof(argv[1]));
  // Sent after run has returned its remaining blocks, so the parent can take this line as the end
  // of the visitor's work on them. The parent reads only the first number; corruption also shows
  // in the exit code.
  tell_parent("done " + std::to_string(s.allocs) + " " + std::to_string(s.corrupt));
  kivo_close_handle(h);
  return s.corrupt == 0 ? 0 : 3;
}

TEST_F(Shmx, StressOfACreatorAndFourVisitorsWithOneKilled) {
  const double seconds = kSanitized ? 1.0 : 3.0;
  // The meta zone is exactly the mailbox, 64 cells of 4 bytes. Its cells start at 0 and therefore
  // empty.
  kivo_handle_t h = make(8 << 20, kMailbox * 4, 8);
  std::vector<std::unique_ptr<ChildProcess>> visitors;
  uint32_t killed_id = 0;
  for (int i = 0; i < 4; ++i) {
    visitors.push_back(std::make_unique<ChildProcess>(
        "shmx_stress_visitor", std::vector<std::string>{name_, std::to_string(seconds)}));
    std::string user = visitors.back()->line();
    ASSERT_EQ(user.compare(0, 5, "user "), 0);
    // Overwritten in each round, so it ends up with the id of the last visitor, visitors[3], the
    // one killed below. Waiting for each line also makes sure that all four are open before the
    // creator starts.
    killed_id = static_cast<uint32_t>(atoi(user.c_str() + 5));
  }
  Stresser mine{h, 7};
  std::thread creator([&] { mine.run(seconds); });
  // Half the run time lets the kill fall amid the traffic and leaves the others as long again to
  // work with what it left behind.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  visitors[3]->kill_hard();
  creator.join();
  long total = mine.allocs;
  for (int i = 0; i < 3; ++i) {
    std::string done = visitors[i]->line(60000);
    ASSERT_EQ(done.compare(0, 5, "done "), 0) << done;
    // atol stops at the space, so this adds the allocation count alone. The killed visitor never
    // reports, and its allocations are missing from the total.
    total += atol(done.c_str() + 5);
    EXPECT_EQ(visitors[i]->exit_code(60000), 0) << done;
  }
  EXPECT_EQ(mine.corrupt, 0);
  // What is still in the mailbox goes back too.
  for (int i = 0; i < kMailbox; ++i)
    if (uint32_t off = cell(h, i).exchange(0)) kivo_shmx_blk_free_offset(h, off);
  // Taken after the three visitors have exited and the mailbox is empty, so the totals below are
  // not disturbed by blocks on their way between processes.
  ki::ShmxCheck c = check(h);
  EXPECT_EQ(c.problems, "");
  EXPECT_EQ(c.unlisted_free, 0u);
  // Every block must be accounted for exactly once, either held by a user or on a free list.
  EXPECT_EQ(c.held + c.listed, c.blocks);
  // Only the killed visitor may still hold blocks: the others gave theirs
  // back, reserved ones included, when they closed.
  ki::ShmxView view;
  ASSERT_TRUE(ki::shmx_view_of(h, &view));
  uint64_t held_by_others = 0;
  // Blocks lie one behind the other, so adding a block's own size leads to the next one, up to the
  // space never yet handed out. A wrong size in one header would derail the walk, which is why
  // check runs first.
  for (uint32_t off = view.first_block; off < view.spare_offset();) {
    ki::ShmxBlock *b = view.block_at(off);
    ASSERT_NE(b, nullptr);
    uint32_t user = field(b->user_id);
    if (user != ki::kShmxFreeUser && user != killed_id) ++held_by_others;
    off += field(b->alloc_size);
  }
  // The killed visitor may have died between taking a block of another
  // from the mailbox and freeing it: one such block at most.
  EXPECT_LE(held_by_others, 1u);
  RecordProperty("allocations", std::to_string(total));
  printf("stress: %ld allocations in %.1f s, %llu blocks, %llu held by the killed visitor\n", total,
         seconds, static_cast<unsigned long long>(c.blocks),
         static_cast<unsigned long long>(c.held));
}

}  // namespace
