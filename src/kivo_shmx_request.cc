// The request slots of the block allocator: a visitor claims a slot and
// asks the creator's service thread there for a new block or to free one;
// the service thread serves them and takes back what dead visitors left.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_semaphore.h"
#include "kivo_shmx_internal.h"
#include "kivo_shmx_layout.h"
#include "kivo_systick.h"
#include "linux/kivo_pi_lock.h"
#include "linux/kivo_semaphore_internal.h"
#include "linux/kivo_shm_internal.h"

namespace ki = kivo::internal;

namespace kivo::internal::shmx {

namespace {

constexpr uint32_t kCollectWaitMs = 10000;
constexpr uint32_t kStaleSlotMs = 5000;
// How often the creator looks at the user table for visitors that died.
constexpr uint32_t kReapEveryMs = 1000;

bool cas_state(ShmxSlot &slot, uint8_t from, uint8_t to) {
  return shared(slot.state).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}
uint8_t state_of(ShmxSlot &slot) { return shared(slot.state).load(std::memory_order_acquire); }

void clear_slot_words(ShmxSlot &slot) {
  store_shared_word(slot.user_id, 0);
  store_shared_word(slot.size, 0);
  store_shared_word(slot.offset, 0);
  store_shared_word(slot.tick, 0);
}

// A tick of 0 means "not completed": never store it.
uint32_t nonzero_tick() {
  uint32_t t = kivo_systick_get();
  return t == 0 ? 1 : t;
}

// Waits grow from spinning to short sleeps, so a quick answer is seen at
// once and a slow one costs no processor.
class Backoff {
 public:
  void pause() {
    ++rounds_;
    if (rounds_ < 1000) {
      __builtin_ia32_pause();  // the answer usually comes within microseconds
    } else if (rounds_ < 1100) {
      sched_yield();
    } else {
      usleep(rounds_ < 1300 ? 50 : 1000);
    }
  }

 private:
  uint32_t rounds_ = 0;
};

}  // namespace

// --- request slots ----------------------------------------------------------

// A visitor's creator is gone when its lock on the name file is (it dies
// with the process): then nobody serves the request slots.
bool creator_gone(Shmx *s) {
  if (s->user_id == 0 || !ki::shm_creator_gone(s->segment)) return false;
  KIVO_ERROR("the creator of the heap is gone: nobody serves its requests");
  return true;
}

void release_claim(ShmxSlot &slot) {
  clear_slot_words(slot);
  cas_state(slot, ki::kSlotClaimed, ki::kSlotFree);
}

// Claims a free slot, scanning once, or for up to `wait_ms` cycling.
ShmxSlot *claim_slot(Shmx *s, uint32_t wait_ms) {
  const ki::Deadline d = ki::Deadline::after_ms(wait_ms);
  Backoff backoff;
  uint32_t rounds = 0;
  for (;;) {
    for (uint32_t i = 0; i < ki::kShmxSlotCount; ++i) {
      ShmxSlot &slot = s->view.header->slots[i];
      if (cas_state(slot, ki::kSlotFree, ki::kSlotClaimed)) {
        // The claim's time and claimer, so a claimer that dies here is
        // cleaned up.
        store_shared_word(slot.user_id, s->user_id);
        store_shared_word(slot.tick, nonzero_tick());
        return &slot;
      }
    }
    if (wait_ms == 0 || d.expired()) return nullptr;
    if (++rounds % 1024 == 0 && creator_gone(s)) return nullptr;
    backoff.pause();
  }
}

// Submits a claimed slot and waits for the creator's answer. True with the
// slot in the collecting state; false when it was given up (the creator
// resets it) or the creator took it back.
bool submit_and_wait(Shmx *s, ShmxSlot &slot, uint32_t user, uint32_t size, uint32_t offset) {
  store_shared_word(slot.user_id, user);
  store_shared_word(slot.size, size);
  store_shared_word(slot.offset, offset);
  if (!cas_state(slot, ki::kSlotClaimed, ki::kSlotSubmitted)) return false;
  kivo_semaphore_release(s->semaphore, 1, nullptr);
  const ki::Deadline d = ki::Deadline::after_ms(kCollectWaitMs);
  Backoff backoff;
  for (uint32_t round = 1;; ++round) {
    if (cas_state(slot, ki::kSlotDone, ki::kSlotCollecting)) return true;
    uint8_t st = state_of(slot);
    // Reset by the creator (nothing to give) or taken over since.
    if (st != ki::kSlotSubmitted && st != ki::kSlotProcessing && st != ki::kSlotDone) return false;
    if (d.expired()) return false;
    // Once the answer is slow, look now and then whether anybody is left to
    // give it; a request nobody took is taken back.
    if (round >= 1000 && round % 64 == 0 && creator_gone(s)) {
      if (cas_state(slot, ki::kSlotSubmitted, ki::kSlotClaimed)) release_claim(slot);
      return false;
    }
    backoff.pause();
  }
}

// The tick stays until the next claim: a visitor that dies between these
// two steps leaves a slot that still ages and is taken back.
void release_slot(ShmxSlot &slot) {
  store_shared_word(slot.user_id, 0);
  store_shared_word(slot.size, 0);
  store_shared_word(slot.offset, 0);
  cas_state(slot, ki::kSlotCollecting, ki::kSlotFree);
}

// The creator takes a slot back: from the state it saw, by compare-and-swap.
void reset_slot(ShmxSlot &slot, uint8_t seen) {
  if (seen != ki::kSlotProcessing && !cas_state(slot, seen, ki::kSlotProcessing)) return;
  clear_slot_words(slot);
  if (!cas_state(slot, ki::kSlotProcessing, ki::kSlotFree)) store_shared_word(slot.offset, 0);
}

void complete_slot(ShmxSlot &slot) {
  store_shared_word(slot.tick, nonzero_tick());
  uint8_t expect = ki::kSlotProcessing;
  if (!shared(slot.state).compare_exchange_strong(expect, ki::kSlotDone, std::memory_order_acq_rel))
    KIVO_ERROR("failed to set state to [%d], expect [%d], actual [%d]", ki::kSlotDone,
               ki::kSlotProcessing, expect);
}

void reap_dead_visitors(Shmx *s);

// Serves the slot if a request waits there (true), else looks whether it
// stays busy for nothing.
bool serve_slot(Shmx *s, ShmxSlot &slot) {
  if (cas_state(slot, ki::kSlotSubmitted, ki::kSlotProcessing)) {
    uint32_t user = load_shared_word(slot.user_id);
    uint32_t size = load_shared_word(slot.size);
    uint32_t offset = load_shared_word(slot.offset);
    if (offset != 0 && size == 0) {
      ShmxBlock *b = s->view.block_at(offset);
      if (b == nullptr) {
        KIVO_ERROR("request to free <%u>, which is no block", offset);
        reset_slot(slot, ki::kSlotProcessing);
        return true;
      }
      uint32_t owner = shared(b->user_id).load(std::memory_order_acquire);
      if (owner == ki::kShmxFreeUser) {
        log_already_freed(s, b);
      } else {
        KIVO_DEBUG("user_id = [%u], blk offset = <%u>(%p), ptr = [%u](%p)", owner, offset,
                   static_cast<void *>(b), offset + ki::kShmxBlockHeader,
                   static_cast<void *>(data_of(b)));
        creator_free(s, b);
      }
      complete_slot(slot);
      return true;
    }
    if (offset == 0 && size != 0 && user >= 1 && user <= s->view.max_users) {
      ShmxBlock *b = alloc_by_creator(s, size, user);
      if (b == nullptr) {
        reset_slot(slot, ki::kSlotProcessing);
        return true;
      }
      visitor_record(s, user, b);
      store_shared_word(slot.offset, s->view.offset_of(b));
      KIVO_DEBUG(
          "user_id = [%u], blk offset = <%u>(%p), ptr = [%u](%p), req_size = [%u], alloc_size = "
          "[%u]",
          user, s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
          static_cast<void *>(data_of(b)), size, load_shared_word(b->alloc_size));
      complete_slot(slot);
      return true;
    }
    reset_slot(slot, ki::kSlotProcessing);
    return true;
  }
  uint8_t st = state_of(slot);
  if (st == ki::kSlotFree || st == ki::kSlotSubmitted || st == ki::kSlotProcessing) return false;
  uint32_t tick = load_shared_word(slot.tick);
  if (tick == 0) return false;
  // A slot that stays busy may be a dead visitor's: look at once.
  uint32_t age = kivo_systick_elapsed(tick);
  if (age > kReapEveryMs / 10 && kivo_systick_elapsed(s->last_reap_tick) > kReapEveryMs / 10)
    reap_dead_visitors(s);
  if (age <= kStaleSlotMs) return false;
  // Its visitor gave up or died: an answer nobody collected gives its block
  // back.
  if (!cas_state(slot, st, ki::kSlotProcessing)) return false;
  if (st == ki::kSlotDone && load_shared_word(slot.size) != 0) {
    if (ShmxBlock *b = s->view.block_at(load_shared_word(slot.offset))) creator_free(s, b);
  }
  reset_slot(slot, ki::kSlotProcessing);
  return false;
}

// --- visitors that died ------------------------------------------------------

bool pid_alive(uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Takes back the request slots of dead visitor `id`; their count.
uint32_t reap_slots(Shmx *s, uint32_t id) {
  uint32_t n = 0;
  for (ShmxSlot &slot : s->view.header->slots) {
    uint8_t st = state_of(slot);
    if (st == ki::kSlotFree || st == ki::kSlotProcessing || load_shared_word(slot.user_id) != id)
      continue;
    // A free request names the block's owner, not who asked: a live
    // visitor may be freeing a block of the dead one.
    if (st != ki::kSlotClaimed && load_shared_word(slot.size) == 0) continue;
    if (!cas_state(slot, st, ki::kSlotProcessing)) continue;
    // An answer it never collected gives its block back; one it was
    // collecting is already its block, counted with its others.
    if (st == ki::kSlotDone && load_shared_word(slot.size) != 0) {
      if (ShmxBlock *b = s->view.block_at(load_shared_word(slot.offset))) creator_free(s, b);
    }
    reset_slot(slot, ki::kSlotProcessing);
    ++n;
  }
  return n;
}

// Frees the blocks that dead visitor `id` kept in its reserve (nobody else
// can reach them) and counts those it held otherwise: those may have been
// handed to live processes by offset, so they stay.
void reap_blocks(Shmx *s, uint32_t id, uint32_t *reserved, uint32_t *held) {
  const uint32_t end = s->view.spare_offset();
  for (uint32_t off = s->view.first_block; off < end;) {
    ShmxBlock *b = s->view.block_at(off);
    if (b == nullptr) break;
    off += load_shared_word(b->alloc_size);
    if (shared(b->user_id).load(std::memory_order_acquire) != id) continue;
    uint32_t mark = ki::kShmxReservedMark;
    if (shared(b->next).compare_exchange_strong(mark, 0, std::memory_order_acq_rel)) {
      creator_free(s, b);
      ++*reserved;
    } else {
      ++*held;
    }
  }
}

// Looks at the user table for visitors that died: their reserve and their
// slots come back, once per dead process. The entry's lock, taken over
// meanwhile, keeps a new visitor from taking the id while we work; the pid
// stays, so the next visitor of that id still sees whom it replaces.
void reap_dead_visitors(Shmx *s) {
  s->last_reap_tick = kivo_systick_get();
  for (uint32_t id = 1; id <= s->view.max_users; ++id) {
    ki::ShmxUser &u = s->view.users[id];
    uint32_t pid = load_shared_word(u.pid);
    if (pid == 0 || s->reaped[id] == pid || pid_alive(pid)) continue;
    if (!ki::pi_trylock(&u.lock)) continue;  // a new visitor has it
    if (load_shared_word(u.pid) == pid) {
      uint32_t slots = reap_slots(s, id);
      uint32_t reserved = 0, held = 0;
      reap_blocks(s, id, &reserved, &held);
      s->reaped[id] = pid;
      KIVO_WARN(
          "visitor user_id [%u] pid [%u] died: %u reserved blocks and %u request slots taken "
          "back, %u blocks it allocated are still held",
          id, pid, reserved, slots, held);
    }
    ki::pi_unlock(&u.lock);
  }
}

// One visit of the 100 slots, going on where the last one stopped; true
// when a request was served.
bool visit_slots(Shmx *s) {
  bool served = false;
  for (uint32_t i = 0; i < ki::kShmxSlotCount; ++i) {
    uint32_t at = s->next_slot;
    s->next_slot = (s->next_slot + 1) % ki::kShmxSlotCount;
    served |= serve_slot(s, s->view.header->slots[at]);
  }
  return served;
}

// After a request the next one often follows within microseconds (a
// visitor allocating in a loop): the slots are watched that long without
// sleeping, so it is served without a wake-up. Bounded, so a stop is seen.
constexpr uint64_t kWatchNs = 50 * 1000;
constexpr uint64_t kBurstNs = 10 * 1000 * 1000;

void *service_proc(void *arg1, void *) {
  auto *s = static_cast<Shmx *>(arg1);
  if (kivo_systick_elapsed(s->last_reap_tick) >= kReapEveryMs) {
    reap_dead_visitors(s);
    // A slot a visitor died claiming, or an answer nobody collects, is taken
    // back once it has aged, also when no later request has the slots looked at.
    visit_slots(s);
  }
  if (!ki::semaphore_wait_promptly(s->semaphore, 100)) return nullptr;
  const uint64_t start = ki::monotonic_now_ns();
  uint64_t last = start;
  for (;;) {
    uint64_t now = ki::monotonic_now_ns();
    if (visit_slots(s)) {
      last = now;
    } else if (now - last > kWatchNs || now - start > kBurstNs) {
      break;
    }
    __builtin_ia32_pause();
  }
  // The releases of the requests served meanwhile: taken, then one more
  // visit for a request whose release we took without seeing it.
  for (int i = 0; i < 10000 && ki::semaphore_wait_promptly(s->semaphore, 0); ++i) {
  }
  visit_slots(s);
  return nullptr;
}

}  // namespace kivo::internal::shmx
