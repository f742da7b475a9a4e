// The shared-memory block allocator: one named segment made a heap that
// several processes use at once. The creator owns the free lists (under the
// header's PI lock); visitors reuse their own freed blocks and ask the
// creator's service thread for new ones through the request slots.
//
// Everything read from the segment comes from processes we do not control:
// offsets, links, sizes and slot fields are checked before use, and every
// change of a slot's state is a compare-and-swap.
#include "kivo_shmx.h"

#include <errno.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_semaphore.h"
#include "kivo_shm.h"
#include "kivo_shmx_internal.h"
#include "kivo_shmx_layout.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"
#include "linux/kivo_pi_lock.h"
#include "linux/kivo_semaphore_internal.h"
#include "linux/kivo_shm_internal.h"

namespace ki = kivo::internal;
using ki::ShmxBlock;
using ki::ShmxSlot;

namespace {

constexpr uint32_t kCollectWaitMs = 10000;
constexpr uint32_t kClaimWaitMs = 30000;
constexpr uint32_t kStaleSlotMs = 5000;
// How often the creator looks at the user table for visitors that died.
constexpr uint32_t kReapEveryMs = 1000;

struct Shmx {
  kivo_handle_header_t header;
  kivo_handle_t segment;
  uint32_t user_id;
  ki::ShmxView view;
  kivo_handle_t semaphore;
  kivo_handle_t thread;  // creator: the service thread
  uint32_t next_slot;    // creator: where the service thread goes on
  ki::CriticalSection cs;
  // Visitor: its own freed blocks, ordered by size. Creator: per visitor id,
  // the blocks it handed to that visitor.
  kivo_handle_t reserved KIVO_GUARDED_BY(cs);
  kivo_handle_t visitor_tables KIVO_GUARDED_BY(cs);
  bool user_locked;  // visitor: holds its user entry's lock
  // Creator, service thread only: per user id, the pid of a dead visitor
  // already reaped, and when the user table was last looked at.
  uint32_t *reaped;
  uint32_t last_reap_tick;
  uint32_t spare;  // creator: the true spare_offset (view.own_spare points here)
  std::atomic<bool> spare_reported;
};

template <typename T>
std::atomic_ref<T> shared(T &field) {
  return std::atomic_ref<T>(field);
}

uint32_t load(uint32_t &field) { return shared(field).load(std::memory_order_relaxed); }
void store(uint32_t &field, uint32_t v) { shared(field).store(v, std::memory_order_relaxed); }

bool cas_state(ShmxSlot &slot, uint8_t from, uint8_t to) {
  return shared(slot.state).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}
uint8_t state_of(ShmxSlot &slot) { return shared(slot.state).load(std::memory_order_acquire); }

void clear_slot_words(ShmxSlot &slot) {
  store(slot.user_id, 0);
  store(slot.size, 0);
  store(slot.offset, 0);
  store(slot.tick, 0);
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

Shmx *as_shmx(kivo_handle_t h) {
  return ki::handle_is(h, KIVO_HANDLE_TYPE_SHMX) ? static_cast<Shmx *>(h) : nullptr;
}

uint8_t *data_of(ShmxBlock *b) { return reinterpret_cast<uint8_t *>(b) + ki::kShmxBlockHeader; }

// The block that holds caller data at `ptr`, checked against the heap.
ShmxBlock *block_of(Shmx *s, const void *ptr) {
  if (ptr == nullptr) return nullptr;
  const uint8_t *p = static_cast<const uint8_t *>(ptr);
  if (p < s->view.base + ki::kShmxBlockHeader || p >= s->view.base + s->view.size) return nullptr;
  return s->view.block_at(s->view.offset_of(p) - ki::kShmxBlockHeader);
}

uint64_t block_key(ShmxBlock *b) { return reinterpret_cast<uintptr_t>(b); }

// --- the creator's tables ---------------------------------------------------

kivo_handle_t visitor_table(Shmx *s, uint32_t user, bool create) KIVO_REQUIRES(s->cs) {
  void *t = nullptr;
  if (s->visitor_tables == nullptr) return nullptr;
  if (kivo_hash_find_ex(s->visitor_tables, &user, sizeof user, &t)) return t;
  if (!create) return nullptr;
  t = kivo_hash_create(0);
  if (t != nullptr && kivo_hash_add_ex(s->visitor_tables, &user, sizeof user, t) == nullptr) {
    kivo_hash_destroy(t);
    t = nullptr;
  }
  return t;
}

// The service thread records what it hands out while the creator's own
// threads forget what they free: both hold the section for a hash step
// only, so a short spin beats falling asleep in the mutex.
void enter_briefly(Shmx *s) KIVO_ACQUIRE(s->cs) KIVO_NO_TSA {
  for (int i = 0; i < 2000; ++i) {
    if (s->cs.try_enter()) return;
    __builtin_ia32_pause();
  }
  s->cs.enter();
}

void visitor_record(Shmx *s, uint32_t user, ShmxBlock *b) {
  enter_briefly(s);
  kivo_handle_t t = visitor_table(s, user, true);
  uint64_t key = block_key(b);
  if (t != nullptr) kivo_hash_add_ex(t, &key, sizeof key, b);
  s->cs.leave();
}

void visitor_forget(Shmx *s, uint32_t user, ShmxBlock *b) {
  enter_briefly(s);
  kivo_handle_t t = visitor_table(s, user, false);
  KIVO_DEBUG("find by user_id = [%u] get [%p]", user, t);
  if (t != nullptr) {
    uint64_t key = block_key(b);
    void *r = kivo_hash_remove_ex(t, &key, sizeof key);
    KIVO_DEBUG("remove record <%u>(%p) from user_id [%u][%p] return [%u](%p)", s->view.offset_of(b),
               static_cast<void *>(b), user, t, r != nullptr ? s->view.offset_of(r) : 0u, r);
  }
  s->cs.leave();
}

// --- allocation and freeing by the creator ------------------------------------

// Tells when a walk along `next` links comes back to a block it has seen
// (Brent's method: a constant amount of state, a few steps more than the
// cycle at most), so a list that a peer made circular is refused.
class LoopGuard {
 public:
  bool seen(uint32_t off) {
    if (off == mark_) return true;
    if (++steps_ == power_) {
      mark_ = off;
      power_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  uint32_t mark_ = 0;
  uint64_t power_ = 1, steps_ = 0;
};

bool is_free(ShmxBlock *b) {
  return shared(b->user_id).load(std::memory_order_acquire) == ki::kShmxFreeUser;
}

// Unlinks the first block of at least `need` bytes from the large list.
ShmxBlock *take_large(Shmx *s, uint32_t need) {
  ki::ShmxHeader *h = s->view.header;
  uint32_t *link = &h->spare_blocks[ki::kShmxLargeList];
  LoopGuard loop;
  for (uint64_t steps = 0; load(*link) != 0; ++steps) {
    ShmxBlock *b = s->view.block_at(load(*link));
    if (b == nullptr || !is_free(b) || loop.seen(load(*link)) ||
        steps > s->view.size / ki::kShmxClassSizes[0]) {
      KIVO_ERROR("large list broken at <%u>: cut there", load(*link));
      store(*link, 0);
      return nullptr;
    }
    if (load(b->alloc_size) >= need) {
      store(*link, load(b->next));
      return b;
    }
    link = &b->next;
  }
  return nullptr;
}

ShmxBlock *pop_class(Shmx *s, uint32_t cls) {
  ki::ShmxHeader *h = s->view.header;
  uint32_t head = load(h->spare_blocks[cls]);
  if (head == 0) return nullptr;
  ShmxBlock *b = s->view.block_at(head);
  uint32_t next = b != nullptr ? load(b->next) : 0;
  // A listed block is free: one still held (or a list made to come back to
  // a block just handed out) is never handed out again.
  if (b == nullptr || !is_free(b) || load(b->alloc_size) != ki::kShmxClassSizes[cls] ||
      next == head || (next != 0 && s->view.block_at(next) == nullptr)) {
    KIVO_ERROR("class list %u broken at <%u>: emptied", cls, head);
    store(h->spare_blocks[cls], 0);
    return nullptr;
  }
  store(h->spare_blocks[cls], next);
  KIVO_DEBUG(
      "from spare cache, index = [%d], offset = <%u>, alloc_size = [%u], data_size = [%u], "
      "user_id = [%u], next = [%u]",
      static_cast<int>(cls), head, load(b->alloc_size), load(b->data_size), load(b->user_id), next);
  return b;
}

ShmxBlock *alloc_by_creator(Shmx *s, uint32_t size, uint32_t user) {
  uint32_t cls = 0;
  uint32_t alloc = ki::shmx_block_size(size, &cls);
  if (alloc == 0) return nullptr;
  if (cls == ki::kShmxLargeList) KIVO_DEBUG("@@@@ large size request, size = [%u] @@@@", size);
  ki::ShmxHeader *h = s->view.header;
  if (!ki::pi_lock(&h->lock)) {
    KIVO_DEBUG("failed to lock shmx header");
    return nullptr;
  }
  ShmxBlock *b = cls == ki::kShmxLargeList ? take_large(s, alloc) : pop_class(s, cls);
  if (b == nullptr) {
    uint32_t spare = load(s->spare);
    if (load(h->spare_offset) != spare) {
      // Somebody else wrote it: carving there could overlap live blocks.
      if (!s->spare_reported.exchange(true))
        KIVO_ERROR("spare_offset <%u> in the header is not ours <%u>: ours kept",
                   load(h->spare_offset), spare);
      store(h->spare_offset, spare);
    }
    if (uint64_t{spare} + alloc <= s->view.size) {
      b = reinterpret_cast<ShmxBlock *>(s->view.base + spare);
      store(b->alloc_size, alloc);
      ki::pi_lock_init(&b->lock);
      store(s->spare, spare + alloc);
      store(h->spare_offset, spare + alloc);
    }
  }
  if (b != nullptr) {
    store(b->next, 0);
    store(b->data_size, size);
    shared(b->user_id).store(user, std::memory_order_relaxed);
  }
  ki::pi_unlock(&h->lock);
  if (b == nullptr) {
    KIVO_ERROR("share memory exhausted!");
    return nullptr;
  }
  KIVO_DEBUG(
      "blk offset = <%u>, ptr = [%u](%p), req_size = [%u], overhead = [%u], alloc_size = [%u], "
      "data_size = [%u], spare_offset = <%u>",
      s->view.offset_of(b), s->view.offset_of(data_of(b)), static_cast<void *>(data_of(b)), size,
      ki::kShmxOverhead, load(b->alloc_size), size, s->view.spare_offset());
  return b;
}

void log_already_freed(Shmx *s, ShmxBlock *b) {
  KIVO_DEBUG("shmx_blk = <%u>(%p), ptr = [%u](%p) already freed previously", s->view.offset_of(b),
             static_cast<void *>(b), s->view.offset_of(data_of(b)),
             static_cast<void *>(data_of(b)));
}

// Marks the block free (once: a second free is only logged) and puts it on
// its list.
void free_by_creator(Shmx *s, ShmxBlock *b) {
  KIVO_DEBUG(
      "ptr = [%u](%p), blk offset = <%u>(%p), data_size = [%u], alloc_size = [%u], user_id = "
      "[%u], next = [%u]",
      s->view.offset_of(data_of(b)), static_cast<void *>(data_of(b)), s->view.offset_of(b),
      static_cast<void *>(b), load(b->data_size), load(b->alloc_size), load(b->user_id),
      load(b->next));
  if (load(b->next) == ki::kShmxReservedMark ||
      shared(b->user_id).exchange(ki::kShmxFreeUser, std::memory_order_acq_rel) ==
          ki::kShmxFreeUser) {
    log_already_freed(s, b);
    return;
  }
  ki::ShmxHeader *h = s->view.header;
  if (!ki::pi_lock(&h->lock)) {
    KIVO_DEBUG("failed to lock shmx header");
    return;
  }
  uint32_t off = s->view.offset_of(b);
  uint32_t alloc = load(b->alloc_size);
  uint32_t cls = ki::shmx_class_of(alloc);
  if (cls != ki::kShmxLargeList) {
    store(b->next, load(h->spare_blocks[cls]));
    store(h->spare_blocks[cls], off);
    KIVO_DEBUG("shm_hdr->spare_blocks[ %d ] = <%u>, next = <%u>", static_cast<int>(cls), off,
               load(b->next));
  } else {
    uint32_t *link = &h->spare_blocks[ki::kShmxLargeList];
    LoopGuard loop;
    for (uint64_t steps = 0; load(*link) != 0; ++steps) {
      ShmxBlock *n = s->view.block_at(load(*link));
      if (n == nullptr || n == b || loop.seen(load(*link)) ||
          steps > s->view.size / ki::kShmxClassSizes[0]) {
        KIVO_ERROR("large list broken at <%u>: cut there", load(*link));
        store(*link, 0);
        break;
      }
      if (load(n->alloc_size) > alloc) break;
      link = &n->next;
    }
    store(b->next, load(*link));
    store(*link, off);
  }
  ki::pi_unlock(&h->lock);
}

// The creator frees a block, whoever holds it.
void creator_free(Shmx *s, ShmxBlock *b) {
  uint32_t owner = shared(b->user_id).load(std::memory_order_acquire);
  if (owner == ki::kShmxFreeUser) {
    log_already_freed(s, b);
    return;
  }
  if (owner != 0) visitor_forget(s, owner, b);
  free_by_creator(s, b);
}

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
        store(slot.user_id, s->user_id);
        store(slot.tick, nonzero_tick());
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
  store(slot.user_id, user);
  store(slot.size, size);
  store(slot.offset, offset);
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
  store(slot.user_id, 0);
  store(slot.size, 0);
  store(slot.offset, 0);
  cas_state(slot, ki::kSlotCollecting, ki::kSlotFree);
}

// The creator takes a slot back: from the state it saw, by compare-and-swap.
void reset_slot(ShmxSlot &slot, uint8_t seen) {
  if (seen != ki::kSlotProcessing && !cas_state(slot, seen, ki::kSlotProcessing)) return;
  clear_slot_words(slot);
  if (!cas_state(slot, ki::kSlotProcessing, ki::kSlotFree)) store(slot.offset, 0);
}

void complete_slot(ShmxSlot &slot) {
  store(slot.tick, nonzero_tick());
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
    uint32_t user = load(slot.user_id);
    uint32_t size = load(slot.size);
    uint32_t offset = load(slot.offset);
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
      store(slot.offset, s->view.offset_of(b));
      KIVO_DEBUG(
          "user_id = [%u], blk offset = <%u>(%p), ptr = [%u](%p), req_size = [%u], alloc_size = "
          "[%u]",
          user, s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
          static_cast<void *>(data_of(b)), size, load(b->alloc_size));
      complete_slot(slot);
      return true;
    }
    reset_slot(slot, ki::kSlotProcessing);
    return true;
  }
  uint8_t st = state_of(slot);
  if (st == ki::kSlotFree || st == ki::kSlotSubmitted || st == ki::kSlotProcessing) return false;
  uint32_t tick = load(slot.tick);
  if (tick == 0) return false;
  // A slot that stays busy may be a dead visitor's: look at once.
  uint32_t age = kivo_systick_elapsed(tick);
  if (age > kReapEveryMs / 10 && kivo_systick_elapsed(s->last_reap_tick) > kReapEveryMs / 10)
    reap_dead_visitors(s);
  if (age <= kStaleSlotMs) return false;
  // Its visitor gave up or died: an answer nobody collected gives its block
  // back.
  if (!cas_state(slot, st, ki::kSlotProcessing)) return false;
  if (st == ki::kSlotDone && load(slot.size) != 0) {
    if (ShmxBlock *b = s->view.block_at(load(slot.offset))) creator_free(s, b);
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
    if (st == ki::kSlotFree || st == ki::kSlotProcessing || load(slot.user_id) != id) continue;
    // A free request names the block's owner, not who asked: a live
    // visitor may be freeing a block of the dead one.
    if (st != ki::kSlotClaimed && load(slot.size) == 0) continue;
    if (!cas_state(slot, st, ki::kSlotProcessing)) continue;
    // An answer it never collected gives its block back; one it was
    // collecting is already its block, counted with its others.
    if (st == ki::kSlotDone && load(slot.size) != 0) {
      if (ShmxBlock *b = s->view.block_at(load(slot.offset))) creator_free(s, b);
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
    off += load(b->alloc_size);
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
    uint32_t pid = load(u.pid);
    if (pid == 0 || s->reaped[id] == pid || pid_alive(pid)) continue;
    if (!ki::pi_trylock(&u.lock)) continue;  // a new visitor has it
    if (load(u.pid) == pid) {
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
  if (kivo_systick_elapsed(s->last_reap_tick) >= kReapEveryMs) reap_dead_visitors(s);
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

// --- visitors -----------------------------------------------------------------

int reserved_order(const void *a, const void *b) {
  uint32_t x = load(static_cast<ShmxBlock *>(const_cast<void *>(a))->alloc_size);
  uint32_t y = load(static_cast<ShmxBlock *>(const_cast<void *>(b))->alloc_size);
  return x < y ? -1 : x > y ? 1 : 0;
}

ShmxBlock *alloc_by_visitor(Shmx *s, uint32_t size) {
  uint64_t need = uint64_t{size} + ki::kShmxOverhead;
  ShmxBlock *b = nullptr;
  s->cs.enter();
  for (kivo_hash_item_t *it = kivo_hash_item_next(s->reserved, nullptr); it != nullptr;
       it = kivo_hash_item_next(s->reserved, it)) {
    auto *r = static_cast<ShmxBlock *>(kivo_hash_item_value(it));
    if (load(r->alloc_size) >= need) {
      uint64_t key = block_key(r);
      kivo_hash_remove_ex(s->reserved, &key, sizeof key);
      store(r->next, 0);
      b = r;
      break;
    }
  }
  s->cs.leave();
  if (b != nullptr) {
    KIVO_DEBUG(
        "from cache, offset = <%u>(%p), ptr = [%u](%p), request size = [%u], alloc size = [%u]",
        s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
        static_cast<void *>(data_of(b)), size, load(b->alloc_size));
  } else {
    ShmxSlot *slot = claim_slot(s, 0);
    if (slot == nullptr) return nullptr;
    if (!submit_and_wait(s, *slot, s->user_id, size, 0)) return nullptr;
    b = s->view.block_at(load(slot->offset));
    release_slot(*slot);
    if (b == nullptr || load(b->user_id) != s->user_id) {
      KIVO_ERROR("the creator answered with no block of ours");
      return nullptr;
    }
    KIVO_DEBUG(
        "from creator, offset = <%u>(%p), ptr = [%u](%p), request size = [%u], alloc size = [%u]",
        s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
        static_cast<void *>(data_of(b)), size, load(b->alloc_size));
  }
  store(b->data_size, size);
  return b;
}

// Sends a block to the creator to free; false when that failed (logged).
bool free_through_creator(Shmx *s, ShmxBlock *b, uint32_t owner, uint32_t wait_ms) {
  ShmxSlot *slot = creator_gone(s) ? nullptr : claim_slot(s, wait_ms);
  bool ok = slot != nullptr && submit_and_wait(s, *slot, owner, 0, s->view.offset_of(b));
  if (ok) release_slot(*slot);
  if (!ok)
    KIVO_ERROR("failed to request shmx_blk <%u>(%p) ptr [%u](%p) to creator, alloc_size = [%u]",
               s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
               static_cast<void *>(data_of(b)), load(b->alloc_size));
  return ok;
}

void free_by_visitor(Shmx *s, ShmxBlock *b) {
  uint32_t owner = shared(b->user_id).load(std::memory_order_acquire);
  if (owner == s->user_id) {
    if (shared(b->next).exchange(ki::kShmxReservedMark, std::memory_order_acq_rel) ==
        ki::kShmxReservedMark) {
      log_already_freed(s, b);
      return;
    }
    KIVO_DEBUG("add shmx_blk <%u>(%p) ptr [%u](%p) to reserved table, alloc_size = [%u]",
               s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
               static_cast<void *>(data_of(b)), load(b->alloc_size));
    uint64_t key = block_key(b);
    s->cs.enter();
    void *added = kivo_hash_add_ex(s->reserved, &key, sizeof key, b);
    s->cs.leave();
    if (added == nullptr) {  // no memory for the entry: give it back instead
      store(b->next, 0);
      free_through_creator(s, b, owner, kClaimWaitMs);
    }
    return;
  }
  KIVO_DEBUG("request shmx_blk <%u>(%p) ptr [%u](%p) to creator, alloc_size = [%u]",
             s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
             static_cast<void *>(data_of(b)), load(b->alloc_size));
  free_through_creator(s, b, owner, kClaimWaitMs);
}

// A closing visitor gives its reserved blocks back, so they are not lost to
// the heap; a creator that does not answer keeps the rest held.
void return_reserved(Shmx *s) {
  for (;;) {
    s->cs.enter();
    kivo_hash_item_t *it = kivo_hash_item_next(s->reserved, nullptr);
    auto *b = it != nullptr ? static_cast<ShmxBlock *>(kivo_hash_item_value(it)) : nullptr;
    if (b != nullptr) {
      uint64_t key = block_key(b);
      kivo_hash_remove_ex(s->reserved, &key, sizeof key);
    }
    s->cs.leave();
    if (b == nullptr) return;
    store(b->next, 0);
    if (!free_through_creator(s, b, s->user_id, 1000)) return;
  }
}

// The reserve of a dead visitor whose id we took before the creator took
// its reserve back: the blocks are this id's, so they are ours now.
void adopt_reserve(Shmx *s) {
  uint32_t adopted = 0;
  const uint32_t end = s->view.spare_offset();
  for (uint32_t off = s->view.first_block; off < end;) {
    ShmxBlock *b = s->view.block_at(off);
    if (b == nullptr) break;
    off += load(b->alloc_size);
    if (load(b->user_id) != s->user_id || load(b->next) != ki::kShmxReservedMark) continue;
    uint64_t key = block_key(b);
    s->cs.enter();
    bool added = kivo_hash_add_ex(s->reserved, &key, sizeof key, b) != nullptr;
    s->cs.leave();
    if (added) ++adopted;
  }
  if (adopted != 0)
    KIVO_WARN("user_id [%u]: %u reserved blocks of the dead visitor before us adopted", s->user_id,
              adopted);
}

bool claim_user_id(Shmx *s) {
  for (uint32_t id = 1; id <= s->view.max_users; ++id) {
    ki::ShmxUser &u = s->view.users[id];
    if (!ki::pi_trylock(&u.lock)) continue;
    uint32_t dirty = load(u.pid);
    if (dirty != 0)
      KIVO_DEBUG("takeover user_id [%u] with dirty pid [%d]", id, static_cast<int>(dirty));
    store(u.pid, static_cast<uint32_t>(getpid()));
    s->user_id = id;
    s->user_locked = true;
    if (dirty != 0) adopt_reserve(s);
    return true;
  }
  return false;
}

// --- handle lifetime ----------------------------------------------------------

void close_table(uint32_t, const void *, void *value, void *, void *) { kivo_hash_destroy(value); }

void shmx_release(Shmx *s) {
  if (s->thread != nullptr) kivo_thread_stop(s->thread);
  s->thread = nullptr;
  if (s->user_id != 0 && s->view.header != nullptr) {
    return_reserved(s);
    if (s->user_locked) {
      ki::ShmxUser &u = s->view.users[s->user_id];
      store(u.pid, 0);
      ki::pi_unlock_from_any_thread(&u.lock);
    }
  }
  {
    // A section that was never made is ignored by the guard.
    ki::CriticalSectionLock lock(&s->cs);
    if (s->visitor_tables != nullptr) {
      kivo_hash_remove_all(s->visitor_tables, close_table, nullptr, nullptr);
      kivo_hash_destroy(s->visitor_tables);
    }
    kivo_hash_destroy(s->reserved);
    s->visitor_tables = s->reserved = nullptr;
  }
  kivo_mem_free(s->reaped);
  if (s->cs.handle() != nullptr) s->cs.destroy();
  if (s->semaphore != nullptr) kivo_semaphore_destroy(s->semaphore);
  if (s->segment != nullptr) kivo_close_handle(s->segment);
  ki::handle_delete(s);
}

// --- shared events --------------------------------------------------------------

// Waiters sleep on `wake` (a futex word), not on the condition variable: a
// process killed inside a condition wait leaves the condition's state
// behind, and the next signal would block for ever under the mutex. A dead
// futex waiter holds nothing. The condition stays initialised, so the
// record is what it always was.
struct EventRecord {
  uint32_t fourcc;
  uint32_t wake;  // advanced by every set, under the mutex
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint8_t manual_reset;
  uint8_t signalled;
};
static_assert(offsetof(EventRecord, mutex) == 8 && offsetof(EventRecord, cond) == 48 &&
              offsetof(EventRecord, manual_reset) == 96 && offsetof(EventRecord, signalled) == 97);
static_assert(sizeof(EventRecord) + 3 <= ki::kShmxEventDataSize - 1);

// The record of the event at data offset `offset`, or null (logged at the
// caller's chosen level when the fourcc does not match).
EventRecord *event_at(Shmx *s, uint32_t offset, uint32_t *fourcc_seen) {
  ShmxBlock *b = block_of(s, kivo_shmx_offset_to_ptr(s, offset));
  if (b == nullptr || load(b->alloc_size) < ki::kShmxBlockHeader + ki::kShmxEventDataSize)
    return nullptr;
  uint8_t *d = data_of(b);
  uint8_t dist = d[ki::kShmxEventDataSize - 1];
  if (dist > 3) return nullptr;
  uint8_t *at = d + dist;
  if ((reinterpret_cast<uintptr_t>(at) & 3) != 0) return nullptr;
  *fourcc_seen = shared(*reinterpret_cast<uint32_t *>(at)).load(std::memory_order_acquire);
  // Our events lie 8-byte aligned; the platform's mutex wants it.
  if ((reinterpret_cast<uintptr_t>(at) & 7) != 0) return nullptr;
  return reinterpret_cast<EventRecord *>(at);
}

// A holder that died leaves the mutex to us, consistent again.
int event_lock_result(EventRecord *e, int rc) {
  if (rc == EOWNERDEAD) {
    KIVO_WARN("event mutex %p: its holder died, made consistent", static_cast<void *>(e));
    rc = pthread_mutex_consistent(&e->mutex);
  }
  return rc;
}

int event_lock(EventRecord *e) { return event_lock_result(e, pthread_mutex_lock(&e->mutex)); }

int event_trylock(EventRecord *e) { return event_lock_result(e, pthread_mutex_trylock(&e->mutex)); }

// A waiter that was woken but died before it looked would leave an
// auto-reset signal to nobody: waiters look again at least this often.
constexpr uint32_t kEventSliceMs = 200;

long event_futex(uint32_t *word, int op, uint32_t val, const timespec *rel) {
  return syscall(SYS_futex, word, op, val, rel, nullptr, 0);
}

// Marks the event and advances the word; the caller wakes after unlocking.
void event_set_locked(EventRecord *e) {
  e->signalled = 1;
  shared(e->wake).fetch_add(1, std::memory_order_release);
}

// All waiters of a manual-reset event, one of an auto-reset one.
bool event_wake(EventRecord *e, bool manual) {
  if (event_futex(&e->wake, FUTEX_WAKE, manual ? INT32_MAX : 1, nullptr) < 0) {
    int rc = errno;
    KIVO_ERROR("failed to signal the condition variable, error = %d (%s)", rc, strerror(rc));
    return false;
  }
  return true;
}

// The event at `offset`, locked, for a set or a reset; null (logged) when
// there is none or its mutex cannot be had.
EventRecord *event_lock_for_change(kivo_handle_t shmx, uint32_t offset) {
  Shmx *s = as_shmx(shmx);
  void *evt_buf = s != nullptr ? kivo_shmx_offset_to_ptr(shmx, offset) : nullptr;
  if (evt_buf == nullptr) {
    KIVO_DEBUG("RVON(evt_buf,false) failed");  // the public functions' result
    return nullptr;
  }
  uint32_t fourcc = 0;
  EventRecord *e = event_at(s, offset, &fourcc);
  if (e == nullptr || fourcc != ki::kShmxEventFourcc) {
    KIVO_WARN("fourcc [%u] mismatch!", fourcc);
    return nullptr;
  }
  int rc = event_lock(e);
  if (rc != 0) {
    KIVO_ERROR("failed to lock mutex, error = %d (%s)", rc, strerror(rc));
    return nullptr;
  }
  return e;
}

}  // namespace

namespace kivo::internal {

bool shmx_view_of(kivo_handle_t shmx, ShmxView *view) {
  Shmx *s = as_shmx(shmx);
  if (s == nullptr) return false;
  *view = s->view;
  return true;
}

bool shmx_header_lock(kivo_handle_t shmx) {
  Shmx *s = as_shmx(shmx);
  return s != nullptr && pi_lock(&s->view.header->lock);
}

void shmx_header_unlock(kivo_handle_t shmx) {
  if (Shmx *s = as_shmx(shmx)) pi_unlock(&s->view.header->lock);
}

bool shmx_event_mutex_lock(kivo_handle_t shmx, uint32_t offset) {
  Shmx *s = as_shmx(shmx);
  uint32_t fourcc = 0;
  EventRecord *e = s != nullptr ? event_at(s, offset, &fourcc) : nullptr;
  return e != nullptr && event_lock(e) == 0;
}

}  // namespace kivo::internal

extern "C" {

bool kivo_shmx_init(void) try {
  KIVO_DEBUG("");
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_shmx_uninit(void) try { KIVO_DEBUG(""); }
KIVO_CATCH_ALL()

kivo_handle_t kivo_shmx_create(const char *name, uint32_t size, uint32_t meta_zone_size,
                               uint32_t max_user_count) try {
  KIVO_DEBUG("name = [%s], size = [%u], meta_zone_size = [%u], max_user_count = [%u]",
             name != nullptr ? name : "(null)", size, meta_zone_size, max_user_count);
  if (name == nullptr) return KIVO_INVALID_HANDLE;
  if (strlen(name) >= KIVO_NAME_MAX) {
    KIVO_ERROR("name = [%s] is too long ", name);
    return KIVO_INVALID_HANDLE;
  }
  uint64_t total = ki::shmx_segment_size(size, meta_zone_size, max_user_count);
  Shmx *s = ki::handle_new<Shmx>(KIVO_HANDLE_TYPE_SHMX);
  if (s == nullptr) {
    KIVO_ERROR("cannot allocate memory for share memory extension!");
    return KIVO_INVALID_HANDLE;
  }
  bool ok = false;
  do {
    if (total == 0) {
      KIVO_ERROR("failed to create share memory object with name [%s] size [%u]", name, size);
      break;
    }
    s->segment = kivo_shm_create(name, static_cast<uint32_t>(total));
    if (s->segment == nullptr) {
      KIVO_ERROR("failed to create share memory object with name [%s] size [%u]", name,
                 static_cast<uint32_t>(total));
      break;
    }
    s->semaphore = kivo_semaphore_create(name, 0);
    if (s->semaphore == nullptr) {
      KIVO_ERROR("failed to create semaphore object with name [%s]", name);
      break;
    }
    auto *h = static_cast<ki::ShmxHeader *>(kivo_shm_ptr(s->segment));
    memset(h, 0, sizeof *h);
    ki::pi_lock_init(&h->lock);
    h->user_table_size = (max_user_count + 1) * sizeof(ki::ShmxUser);
    h->meta_zone_size = meta_zone_size;
    h->size = size;
    h->max_user_count = max_user_count;
    auto *users = reinterpret_cast<ki::ShmxUser *>(h + 1);
    for (uint32_t i = 0; i <= max_user_count; ++i) {
      ki::pi_lock_init(&users[i].lock);
      users[i].pid = 0;
    }
    memset(reinterpret_cast<uint8_t *>(users) + h->user_table_size, 0, meta_zone_size);
    std::string why;
    if (!s->view.attach(h, total, &why)) {
      KIVO_ERROR("failed to create share memory object with name [%s] size [%u]: %s", name, size,
                 why.c_str());
      break;
    }
    h->spare_offset = s->view.first_block;
    s->spare = s->view.first_block;
    s->view.own_spare = &s->spare;
    // Visitors trust the header once they see the fourcc.
    shared(h->fourcc).store(ki::kShmxFourcc, std::memory_order_release);
    if (!s->cs.create()) break;
    s->cs.enter();
    s->visitor_tables = kivo_hash_create(0);
    bool tables = s->visitor_tables != nullptr;
    s->cs.leave();
    if (!tables) break;
    s->reaped = static_cast<uint32_t *>(kivo_mem_alloc((uint64_t{max_user_count} + 1) * 4));
    if (s->reaped == nullptr) break;
    s->last_reap_tick = kivo_systick_get();
    s->thread = kivo_thread_start(service_proc, s, nullptr, 0, "shmx_blk_alloc_proc");
    ok = s->thread != nullptr;
  } while (false);
  if (!ok) {
    shmx_release(s);
    return KIVO_INVALID_HANDLE;
  }
  return s;
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_shmx_open(const char *name) try {
  RVON(name, KIVO_INVALID_HANDLE);
  KIVO_DEBUG("name = [%s]", name);
  if (strlen(name) > 107) {
    KIVO_ERROR("The name of the share memory object is too long.");
    return KIVO_INVALID_HANDLE;
  }
  Shmx *s = ki::handle_new<Shmx>(KIVO_HANDLE_TYPE_SHMX);
  if (s == nullptr) {
    KIVO_ERROR("cannot allocate memory for share memory item!");
    return KIVO_INVALID_HANDLE;
  }
  bool ok = false;
  do {
    s->segment = kivo_shm_open(name);
    if (s->segment == nullptr) {
      KIVO_ERROR("failed to open share memory object with name [%s]", name);
      break;
    }
    s->semaphore = kivo_semaphore_open(name);
    if (s->semaphore == nullptr) {
      KIVO_ERROR("failed to open semaphore object with name [%s]", name);
      break;
    }
    auto *h = static_cast<ki::ShmxHeader *>(kivo_shm_ptr(s->segment));
    uint32_t fourcc = kivo_shm_size(s->segment) >= sizeof(ki::ShmxHeader)
                          ? shared(h->fourcc).load(std::memory_order_acquire)
                          : 0;
    if (fourcc != ki::kShmxFourcc) {
      KIVO_ERROR("invalid fourcc [0x%x]", fourcc);
      break;
    }
    std::string why;
    if (!s->view.attach(h, kivo_shm_size(s->segment), &why)) {
      KIVO_ERROR("invalid header of share memory object [%s]: %s", name, why.c_str());
      break;
    }
    if (!s->cs.create()) break;
    s->cs.enter();
    s->reserved = kivo_hash_create_ex(nullptr, reserved_order);
    bool tables = s->reserved != nullptr;
    s->cs.leave();
    if (!tables) break;
    if (!claim_user_id(s)) {
      KIVO_ERROR("no user id available");
      break;
    }
    KIVO_DEBUG("name = [%s], user_id = [%u]", name, s->user_id);
    ok = true;
  } while (false);
  if (!ok) {
    shmx_release(s);
    return KIVO_INVALID_HANDLE;
  }
  return s;
}
KIVO_CATCH_ALL(nullptr)

bool kivo_shmx_destroy(kivo_handle_t shmx) try {
  RVON(shmx, false);
  KIVO_HANDLE_CHECK(Shmx, s, shmx, KIVO_HANDLE_TYPE_SHMX, false);
  shmx_release(s);
  return true;
}
KIVO_CATCH_ALL(false)

void *kivo_shmx_blk_alloc(kivo_handle_t shmx, uint32_t size) try {
  KIVO_HANDLE_CHECK(Shmx, s, shmx, KIVO_HANDLE_TYPE_SHMX, nullptr);
  ShmxBlock *b = s->user_id == 0 ? alloc_by_creator(s, size, 0) : alloc_by_visitor(s, size);
  if (b == nullptr) return nullptr;
  memset(data_of(b), 0, load(b->alloc_size) - ki::kShmxBlockHeader);
  return data_of(b);
}
KIVO_CATCH_ALL(nullptr)

void *kivo_shmx_blk_alloc_dbg(kivo_handle_t shmx, uint32_t size, int32_t level, const char *file,
                              int32_t line, const char *func) try {
  void *ptr = kivo_shmx_blk_alloc(shmx, size);
  RVON(ptr, NULL);
  Shmx *s = static_cast<Shmx *>(shmx);
  ShmxBlock *b = block_of(s, ptr);
  if (KIVO_LOG_LEVEL_NOW() >= level)
    kivo_log(_kivo_default_logger_, level, file != nullptr ? file : "", line,
             func != nullptr ? func : "",
             "kivo_shmx_blk_alloc data_size = [%u], alloc_size = [%u], return [%u](%p)", size,
             b != nullptr ? load(b->alloc_size) : 0u, b != nullptr ? s->view.offset_of(b) : 0u,
             static_cast<void *>(b));
  return ptr;
}
KIVO_CATCH_ALL(nullptr)

void kivo_shmx_blk_free(kivo_handle_t shmx, void *ptr) try {
  KIVO_HANDLE_CHECK(Shmx, s, shmx, KIVO_HANDLE_TYPE_SHMX);
  if (ptr == nullptr) return;
  ShmxBlock *b = block_of(s, ptr);
  if (b == nullptr) {
    KIVO_ERROR("ptr [%p] is no block of this heap", ptr);
    return;
  }
  KIVO_DEBUG("shmx_blk = <%u>(%p), ptr = [%u](%p), user_id = [%u], spare_blocks[0] = <%u>",
             s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(ptr), ptr,
             load(b->user_id), load(s->view.header->spare_blocks[0]));
  if (shared(b->user_id).load(std::memory_order_acquire) == ki::kShmxFreeUser) {
    log_already_freed(s, b);
    return;
  }
  if (s->user_id == 0)
    creator_free(s, b);
  else
    free_by_visitor(s, b);
}
KIVO_CATCH_ALL()

void kivo_shmx_blk_free_offset(kivo_handle_t shmx, uint32_t offset) try {
  kivo_shmx_blk_free(shmx, kivo_shmx_offset_to_ptr(shmx, offset));
}
KIVO_CATCH_ALL()

void kivo_shmx_blk_free_dbg(kivo_handle_t shmx, void *ptr, int32_t level, const char *file,
                            int32_t line, const char *func) try {
  Shmx *s = as_shmx(shmx);
  ShmxBlock *b = s != nullptr ? block_of(s, ptr) : nullptr;
  uint32_t off = b != nullptr ? s->view.offset_of(b) : 0;
  uint32_t alloc = b != nullptr ? load(b->alloc_size) : 0;
  kivo_shmx_blk_free(shmx, ptr);
  if (KIVO_LOG_LEVEL_NOW() >= level)
    kivo_log(_kivo_default_logger_, level, file != nullptr ? file : "", line,
             func != nullptr ? func : "",
             "kivo_shmx_blk_free shmx_blk = [%u](%p), alloc_size = [%u]", off,
             static_cast<void *>(b), alloc);
}
KIVO_CATCH_ALL()

uint32_t kivo_shmx_blk_data_size(const void *ptr) try {
  if (ptr == nullptr) return 0;
  auto *b = reinterpret_cast<ShmxBlock *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(ptr)) -
                                          ki::kShmxBlockHeader);
  return load(b->data_size);
}
KIVO_CATCH_ALL(0)

uint32_t kivo_shmx_offset_from_ptr(kivo_handle_t shmx, const void *ptr) try {
  Shmx *s = as_shmx(shmx);
  if (s == nullptr || ptr == nullptr) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(ptr);
  if (p <= s->view.base || p >= s->view.base + s->view.size) return 0;
  return s->view.offset_of(p);
}
KIVO_CATCH_ALL(0)

void *kivo_shmx_offset_to_ptr(kivo_handle_t shmx, uint32_t offset) try {
  Shmx *s = as_shmx(shmx);
  if (s == nullptr || offset == 0 || offset >= s->view.size) return nullptr;
  return s->view.base + offset;
}
KIVO_CATCH_ALL(nullptr)

bool kivo_shmx_blk_lock(void *ptr) try {
  RVON(ptr, false);
  auto *b = reinterpret_cast<ShmxBlock *>(static_cast<uint8_t *>(ptr) - ki::kShmxBlockHeader);
  return ki::pi_lock(&b->lock);
}
KIVO_CATCH_ALL(false)

void kivo_shmx_blk_unlock(void *ptr) try {
  RON(ptr);
  auto *b = reinterpret_cast<ShmxBlock *>(static_cast<uint8_t *>(ptr) - ki::kShmxBlockHeader);
  ki::pi_unlock(&b->lock);
}
KIVO_CATCH_ALL()

bool kivo_shmx_blk_lock_dbg(void *ptr, int32_t level, const char *file, int32_t line,
                            const char *func) try {
  const char *f = file != nullptr ? file : "", *fn = func != nullptr ? func : "";
  if (KIVO_LOG_LEVEL_NOW() >= level)
    kivo_log(_kivo_default_logger_, level, f, line, fn, "kivo_shmx_blk_lock [%p] begin", ptr);
  bool ok = kivo_shmx_blk_lock(ptr);
  if (KIVO_LOG_LEVEL_NOW() >= level)
    kivo_log(_kivo_default_logger_, level, f, line, fn, "kivo_shmx_blk_lock [%p] end, result = %d",
             ptr, ok ? 1 : 0);
  return ok;
}
KIVO_CATCH_ALL(false)

void kivo_shmx_blk_unlock_dbg(void *ptr, int32_t level, const char *file, int32_t line,
                              const char *func) try {
  const char *f = file != nullptr ? file : "", *fn = func != nullptr ? func : "";
  if (KIVO_LOG_LEVEL_NOW() >= level)
    kivo_log(_kivo_default_logger_, level, f, line, fn, "kivo_shmx_blk_unlock [%p] begin", ptr);
  kivo_shmx_blk_unlock(ptr);
  if (KIVO_LOG_LEVEL_NOW() >= level)
    kivo_log(_kivo_default_logger_, level, f, line, fn, "kivo_shmx_blk_unlock [%p] end", ptr);
}
KIVO_CATCH_ALL()

uint32_t kivo_shmx_user_id(kivo_handle_t shmx) try {
  Shmx *s = as_shmx(shmx);
  return s != nullptr ? s->user_id : 0;
}
KIVO_CATCH_ALL(0)

void *kivo_shmx_meta_zone_ptr(kivo_handle_t shmx) try {
  Shmx *s = as_shmx(shmx);
  return s != nullptr ? s->view.meta : nullptr;
}
KIVO_CATCH_ALL(nullptr)

uint32_t kivo_shmx_size(kivo_handle_t shmx) try {
  Shmx *s = as_shmx(shmx);
  return s != nullptr ? s->view.size : 0;
}
KIVO_CATCH_ALL(0)

uint32_t kivo_shmx_meta_zone_size(kivo_handle_t shmx) try {
  Shmx *s = as_shmx(shmx);
  return s != nullptr ? s->view.header->meta_zone_size : 0;
}
KIVO_CATCH_ALL(0)

uint32_t kivo_shmx_event_create(kivo_handle_t shmx, bool manual_reset, bool initial_state) try {
  // The record's place is fixed (the first 4-byte aligned address of the
  // data), but the mutex and condition inside want 8-byte alignment. A
  // block without it is put aside with a small spacer block, which moves
  // the next new block by 4 bytes; all that was put aside goes back.
  uint8_t *d = nullptr;
  void *aside[16] = {nullptr};
  for (int i = 0; i < 16 && d == nullptr; i += 2) {
    auto *p = static_cast<uint8_t *>(kivo_shmx_blk_alloc(shmx, ki::kShmxEventDataSize));
    if (p == nullptr) break;
    if ((reinterpret_cast<uintptr_t>(p) & 7) == 0) {
      d = p;
    } else {
      aside[i] = p;
      aside[i + 1] = kivo_shmx_blk_alloc(shmx, 1);  // a 60-byte block
    }
  }
  for (void *p : aside)
    if (p != nullptr) kivo_shmx_blk_free(shmx, p);
  if (d == nullptr) {
    KIVO_ERROR("no block for an event");
    return 0;
  }
  d[ki::kShmxEventDataSize - 1] = 0;  // distance to the record
  auto *e = reinterpret_cast<EventRecord *>(d);
  pthread_mutexattr_t ma;
  pthread_condattr_t ca;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  shared(e->wake).store(0, std::memory_order_relaxed);
  int rc = pthread_mutex_init(&e->mutex, &ma);
  if (rc == 0) rc = pthread_cond_init(&e->cond, &ca);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_destroy(&ca);
  if (rc != 0) {
    KIVO_ERROR("failed to initialise the event, error = %d (%s)", rc, strerror(rc));
    kivo_shmx_blk_free(shmx, d);
    return 0;
  }
  e->manual_reset = manual_reset ? 1 : 0;
  e->signalled = initial_state ? 1 : 0;
  shared(e->fourcc).store(ki::kShmxEventFourcc, std::memory_order_release);
  return kivo_shmx_offset_from_ptr(shmx, d);
}
KIVO_CATCH_ALL(0)

void kivo_shmx_event_destroy(kivo_handle_t shmx, uint32_t offset) try {
  Shmx *s = as_shmx(shmx);
  void *evt_buf = s != nullptr ? kivo_shmx_offset_to_ptr(shmx, offset) : nullptr;
  RON(evt_buf);
  uint32_t fourcc = 0;
  EventRecord *e = event_at(s, offset, &fourcc);
  if (e == nullptr || fourcc != ki::kShmxEventFourcc) {
    KIVO_WARN("fourcc %u mismatch!", fourcc);
    return;
  }
  store(e->fourcc, 0);
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  kivo_shmx_blk_free(shmx, evt_buf);
}
KIVO_CATCH_ALL()

bool kivo_shmx_event_set(kivo_handle_t shmx, uint32_t offset) try {
  EventRecord *e = event_lock_for_change(shmx, offset);
  if (e == nullptr) return false;
  event_set_locked(e);
  bool manual = e->manual_reset != 0;
  pthread_mutex_unlock(&e->mutex);
  return event_wake(e, manual);
}
KIVO_CATCH_ALL(false)

bool kivo_shmx_event_reset(kivo_handle_t shmx, uint32_t offset) try {
  EventRecord *e = event_lock_for_change(shmx, offset);
  if (e == nullptr) return false;
  e->signalled = 0;
  pthread_mutex_unlock(&e->mutex);
  return true;
}
KIVO_CATCH_ALL(false)

bool kivo_shmx_event_wait(kivo_handle_t shmx, uint32_t offset, uint32_t timeout_ms) try {
  Shmx *s = as_shmx(shmx);
  void *evt_buf = s != nullptr ? kivo_shmx_offset_to_ptr(shmx, offset) : nullptr;
  RVON(evt_buf, false);
  uint32_t fourcc = 0;
  EventRecord *e = event_at(s, offset, &fourcc);
  if (e == nullptr || fourcc != ki::kShmxEventFourcc) {
    KIVO_WARN("fourcc mismatch! expected = [0x%x], actual = [0x%x]", ki::kShmxEventFourcc, fourcc);
    if (timeout_ms != 0 && timeout_ms != KIVO_WAIT_FOREVER) kivo_systick_sleep(timeout_ms);
    return false;
  }
  const ki::Deadline deadline = ki::Deadline::after_ms(timeout_ms);
  int rc = deadline.is_single_try() ? event_trylock(e) : event_lock(e);
  if (rc == EBUSY) return false;
  if (rc != 0) {
    KIVO_ERROR("failed to lock mutex, error = [%d](%s)", rc, strerror(rc));
    return false;
  }
  bool signalled = e->signalled != 0;
  while (!signalled && !deadline.is_single_try()) {
    // The word is read under the mutex: a set after we let go changes it,
    // and the kernel then does not put us to sleep.
    uint32_t seen = shared(e->wake).load(std::memory_order_acquire);
    pthread_mutex_unlock(&e->mutex);
    uint32_t slice = kEventSliceMs;
    if (!deadline.is_forever()) slice = std::min(slice, deadline.remaining_ms());
    timespec rel{static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000L};
    if (slice > 0) event_futex(&e->wake, FUTEX_WAIT, seen, &rel);
    rc = event_lock(e);
    if (rc != 0) {
      KIVO_ERROR("failed to lock mutex, error = [%d](%s)", rc, strerror(rc));
      return false;
    }
    signalled = e->signalled != 0;
    if (deadline.expired()) break;
  }
  if (signalled && !e->manual_reset) e->signalled = 0;
  pthread_mutex_unlock(&e->mutex);
  return signalled;
}
KIVO_CATCH_ALL(false)

int32_t kivo_shmx_info_print(kivo_handle_t shmx, char *buffer, uint32_t buffer_size) try {
  Shmx *s = as_shmx(shmx);
  if (s == nullptr || buffer == nullptr || buffer_size == 0) return 0;
  uint32_t counts[ki::kShmxClassCount] = {0};
  uint64_t reclaim = 0;
  uint32_t spare = 0;
  if (ki::pi_lock(&s->view.header->lock)) {
    for (uint32_t c = 0; c < ki::kShmxClassCount; ++c) {
      uint32_t head = load(s->view.header->spare_blocks[c]);
      uint64_t limit = s->view.size / ki::kShmxClassSizes[0] + 1;
      LoopGuard loop;
      for (uint32_t off = head; off != 0;) {
        ShmxBlock *b = s->view.block_at(off);
        if (b == nullptr) break;
        ++counts[c];
        off = load(b->next);
        if (off == head || loop.seen(off) || counts[c] > limit) {
          KIVO_ERROR("loop list detected!");
          break;
        }
      }
      reclaim += uint64_t{ki::kShmxClassSizes[c]} * counts[c];
    }
    spare = s->view.spare_offset();
    ki::pi_unlock(&s->view.header->lock);
  }
  uint32_t total = s->view.size;
  uint64_t actual = spare > reclaim ? spare - reclaim : 0;
  // Thousands are grouped as the environment's locale says, for this thread
  // only: the process's locale is the caller's business.
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  locale_t old = loc != static_cast<locale_t>(0) ? uselocale(loc) : static_cast<locale_t>(0);
  int n = snprintf(buffer, buffer_size,
                   "total = %'u, unused = %'u, reclaim = %'u, used = %'u, actual_used = %'u, "
                   "usage = %.2f%%, [",
                   total, total - spare, static_cast<uint32_t>(reclaim), spare,
                   static_cast<uint32_t>(actual), total != 0 ? 100.0 * actual / total : 0.0);
  for (uint32_t c = 0; c < ki::kShmxClassCount && n >= 0 && static_cast<uint32_t>(n) < buffer_size;
       ++c)
    n += snprintf(buffer + n, buffer_size - n, c == 0 ? "%u" : ",%u", counts[c]);
  if (n >= 0 && static_cast<uint32_t>(n) < buffer_size)
    n += snprintf(buffer + n, buffer_size - n, "]");
  if (loc != static_cast<locale_t>(0)) {
    uselocale(old);
    freelocale(loc);
  }
  if (n < 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(n) < buffer_size ? n : buffer_size - 1);
}
KIVO_CATCH_ALL(-1)

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_SHMX, kivo_shmx_destroy);
