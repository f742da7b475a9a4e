// The visitors' side of the block allocator: a visitor keeps the blocks it
// freed in its reserve and reuses them; new blocks, and blocks of others,
// go through the creator.
#include <unistd.h>

#include <atomic>

#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_shmx_internal.h"
#include "kivo_shmx_layout.h"
#include "linux/kivo_pi_lock.h"

namespace ki = kivo::internal;

namespace kivo::internal::shmx {

namespace {

constexpr uint32_t kClaimWaitMs = 30000;

}  // namespace

// --- visitors -----------------------------------------------------------------

int reserved_order(const void *a, const void *b) {
  uint32_t x = load_shared_word(static_cast<ShmxBlock *>(const_cast<void *>(a))->alloc_size);
  uint32_t y = load_shared_word(static_cast<ShmxBlock *>(const_cast<void *>(b))->alloc_size);
  return x < y ? -1 : x > y ? 1 : 0;
}

ShmxBlock *alloc_by_visitor(Shmx *s, uint32_t size) {
  uint64_t need = uint64_t{size} + ki::kShmxOverhead;
  ShmxBlock *b = nullptr;
  s->cs.enter();
  for (kivo_hash_item_t *it = kivo_hash_item_next(s->reserved, nullptr); it != nullptr;
       it = kivo_hash_item_next(s->reserved, it)) {
    auto *r = static_cast<ShmxBlock *>(kivo_hash_item_value(it));
    if (load_shared_word(r->alloc_size) >= need) {
      uint64_t key = block_key(r);
      kivo_hash_remove_ex(s->reserved, &key, sizeof key);
      store_shared_word(r->next, 0);
      b = r;
      break;
    }
  }
  s->cs.leave();
  if (b != nullptr) {
    KIVO_DEBUG(
        "from cache, offset = <%u>(%p), ptr = [%u](%p), request size = [%u], alloc size = [%u]",
        s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
        static_cast<void *>(data_of(b)), size, load_shared_word(b->alloc_size));
  } else {
    ShmxSlot *slot = claim_slot(s, 0);
    if (slot == nullptr) return nullptr;
    if (!submit_and_wait(s, *slot, s->user_id, size, 0)) return nullptr;
    b = s->view.block_at(load_shared_word(slot->offset));
    release_slot(*slot);
    if (b == nullptr || load_shared_word(b->user_id) != s->user_id) {
      KIVO_ERROR("the creator answered with no block of ours");
      return nullptr;
    }
    KIVO_DEBUG(
        "from creator, offset = <%u>(%p), ptr = [%u](%p), request size = [%u], alloc size = [%u]",
        s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
        static_cast<void *>(data_of(b)), size, load_shared_word(b->alloc_size));
  }
  store_shared_word(b->data_size, size);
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
               static_cast<void *>(data_of(b)), load_shared_word(b->alloc_size));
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
               static_cast<void *>(data_of(b)), load_shared_word(b->alloc_size));
    uint64_t key = block_key(b);
    s->cs.enter();
    void *added = kivo_hash_add_ex(s->reserved, &key, sizeof key, b);
    s->cs.leave();
    if (added == nullptr) {  // no memory for the entry: give it back instead
      store_shared_word(b->next, 0);
      free_through_creator(s, b, owner, kClaimWaitMs);
    }
    return;
  }
  KIVO_DEBUG("request shmx_blk <%u>(%p) ptr [%u](%p) to creator, alloc_size = [%u]",
             s->view.offset_of(b), static_cast<void *>(b), s->view.offset_of(data_of(b)),
             static_cast<void *>(data_of(b)), load_shared_word(b->alloc_size));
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
    store_shared_word(b->next, 0);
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
    off += load_shared_word(b->alloc_size);
    if (load_shared_word(b->user_id) != s->user_id ||
        load_shared_word(b->next) != ki::kShmxReservedMark)
      continue;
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
    uint32_t dirty = load_shared_word(u.pid);
    if (dirty != 0)
      KIVO_DEBUG("takeover user_id [%u] with dirty pid [%d]", id, static_cast<int>(dirty));
    store_shared_word(u.pid, static_cast<uint32_t>(getpid()));
    s->user_id = id;
    s->user_locked = true;
    if (dirty != 0) adopt_reserve(s);
    return true;
  }
  return false;
}

}  // namespace kivo::internal::shmx
