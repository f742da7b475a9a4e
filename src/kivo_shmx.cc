// The shared-memory block allocator: one named segment made a heap that
// several processes use at once. The creator owns the free lists (under the
// header's PI lock); visitors reuse their own freed blocks and ask the
// creator's service thread for new ones through the request slots.
//
// Everything read from the segment comes from processes we do not control:
// offsets, links, sizes and slot fields are checked before use, and every
// change of a slot's state is a compare-and-swap.
#include "kivo_shmx.h"

#include <locale.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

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

namespace ki = kivo::internal;
using ki::ShmxBlock;
using ki::ShmxSlot;

namespace kivo::internal::shmx {

// --- the creator's tables ---------------------------------------------------

kivo_handle_t visitor_table(Shmx *s, uint32_t user, bool create) KIVO_REQUIRES(s->cs) {
  // Finds the table of blocks held by `user`, adding an empty one when `create` is set. Null means
  // there is none or it could not be made, and callers carry on without a record.
  void *t = nullptr;
  if (s->visitor_tables == nullptr) return nullptr;
  if (kivo_hash_find_ex(s->visitor_tables, &user, sizeof user, &t)) return t;
  if (!create) return nullptr;
  t = kivo_hash_create(0);
  // A table that cannot be entered is destroyed at once, since nothing else would refer to it.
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
namespace {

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

}  // namespace

bool is_free(ShmxBlock *b) {
  return shared(b->user_id).load(std::memory_order_acquire) == ki::kShmxFreeUser;
}

// Unlinks the first block of at least `need` bytes from the large list.
ShmxBlock *take_large(Shmx *s, uint32_t need) {
  ki::ShmxHeader *h = s->view.header;
  uint32_t *link = &h->spare_blocks[ki::kShmxLargeList];
  LoopGuard loop;
  for (uint64_t steps = 0; load_shared_word(*link) != 0; ++steps) {
    ShmxBlock *b = s->view.block_at(load_shared_word(*link));
    if (b == nullptr || !is_free(b) || loop.seen(load_shared_word(*link)) ||
        steps > s->view.size / ki::kShmxClassSizes[0]) {
      KIVO_ERROR("large list broken at <%u>: cut there", load_shared_word(*link));
      store_shared_word(*link, 0);
      return nullptr;
    }
    if (load_shared_word(b->alloc_size) >= need) {
      store_shared_word(*link, load_shared_word(b->next));
      return b;
    }
    link = &b->next;
  }
  return nullptr;
}

ShmxBlock *pop_class(Shmx *s, uint32_t cls) {
  ki::ShmxHeader *h = s->view.header;
  uint32_t head = load_shared_word(h->spare_blocks[cls]);
  if (head == 0) return nullptr;
  ShmxBlock *b = s->view.block_at(head);
  uint32_t next = b != nullptr ? load_shared_word(b->next) : 0;
  // A listed block is free: one still held (or a list made to come back to
  // a block just handed out) is never handed out again.
  if (b == nullptr || !is_free(b) || load_shared_word(b->alloc_size) != ki::kShmxClassSizes[cls] ||
      next == head || (next != 0 && s->view.block_at(next) == nullptr)) {
    KIVO_ERROR("class list %u broken at <%u>: emptied", cls, head);
    store_shared_word(h->spare_blocks[cls], 0);
    return nullptr;
  }
  store_shared_word(h->spare_blocks[cls], next);
  KIVO_DEBUG(
      "from spare cache, index = [%d], offset = <%u>, alloc_size = [%u], data_size = [%u], "
      "user_id = [%u], next = [%u]",
      static_cast<int>(cls), head, load_shared_word(b->alloc_size), load_shared_word(b->data_size),
      load_shared_word(b->user_id), next);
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
    uint32_t spare = load_shared_word(s->spare);
    if (load_shared_word(h->spare_offset) != spare) {
      // Somebody else wrote it: carving there could overlap live blocks.
      if (!s->spare_reported.exchange(true))
        KIVO_ERROR("spare_offset <%u> in the header is not ours <%u>: ours kept",
                   load_shared_word(h->spare_offset), spare);
      store_shared_word(h->spare_offset, spare);
    }
    if (uint64_t{spare} + alloc <= s->view.size) {
      b = reinterpret_cast<ShmxBlock *>(s->view.base + spare);
      store_shared_word(b->alloc_size, alloc);
      ki::pi_lock_init(&b->lock);
      store_shared_word(s->spare, spare + alloc);
      store_shared_word(h->spare_offset, spare + alloc);
    }
  }
  if (b != nullptr) {
    store_shared_word(b->next, 0);
    store_shared_word(b->data_size, size);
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
      ki::kShmxOverhead, load_shared_word(b->alloc_size), size, s->view.spare_offset());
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
      static_cast<void *>(b), load_shared_word(b->data_size), load_shared_word(b->alloc_size),
      load_shared_word(b->user_id), load_shared_word(b->next));
  if (load_shared_word(b->next) == ki::kShmxReservedMark ||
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
  uint32_t alloc = load_shared_word(b->alloc_size);
  uint32_t cls = ki::shmx_class_of(alloc);
  if (cls != ki::kShmxLargeList) {
    store_shared_word(b->next, load_shared_word(h->spare_blocks[cls]));
    store_shared_word(h->spare_blocks[cls], off);
    KIVO_DEBUG("shm_hdr->spare_blocks[ %d ] = <%u>, next = <%u>", static_cast<int>(cls), off,
               load_shared_word(b->next));
  } else {
    uint32_t *link = &h->spare_blocks[ki::kShmxLargeList];
    LoopGuard loop;
    for (uint64_t steps = 0; load_shared_word(*link) != 0; ++steps) {
      ShmxBlock *n = s->view.block_at(load_shared_word(*link));
      if (n == nullptr || n == b || loop.seen(load_shared_word(*link)) ||
          steps > s->view.size / ki::kShmxClassSizes[0]) {
        KIVO_ERROR("large list broken at <%u>: cut there", load_shared_word(*link));
        store_shared_word(*link, 0);
        break;
      }
      if (load_shared_word(n->alloc_size) > alloc) break;
      link = &n->next;
    }
    store_shared_word(b->next, load_shared_word(*link));
    store_shared_word(*link, off);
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
  // Forget the visitor's record before the block reaches a free list. In the other order another
  // thread could hand the block to the same visitor again, and the removal would then drop the new
  // record. Owner 0 is the creator, whose blocks are not recorded.
  if (owner != 0) visitor_forget(s, owner, b);
  free_by_creator(s, b);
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
      store_shared_word(u.pid, 0);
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

}  // namespace kivo::internal::shmx

using namespace kivo::internal::shmx;  // NOLINT: the exports below are its face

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
    // The size is checked before the header is read, since a smaller segment would have no fourcc
    // at that place. The acquire pairs with the creator's release, so a matching fourcc means the
    // fields written before it are visible.
    uint32_t fourcc = kivo_shm_size(s->segment) >= sizeof(ki::ShmxHeader)
                          ? shared(h->fourcc).load(std::memory_order_acquire)
                          : 0;
    if (fourcc != ki::kShmxFourcc) {
      KIVO_ERROR("invalid fourcc [0x%x]", fourcc);
      break;
    }
    std::string why;
    // Compares the sizes in the header with the real size of the mapping before any of them is
    // relied on.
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
    // Comes last, so no failure after it has to give the id back, and shmx_release can take a
    // nonzero id as a sign that the rest exists.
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
  memset(data_of(b), 0, load_shared_word(b->alloc_size) - ki::kShmxBlockHeader);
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
             b != nullptr ? load_shared_word(b->alloc_size) : 0u,
             b != nullptr ? s->view.offset_of(b) : 0u, static_cast<void *>(b));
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
             load_shared_word(b->user_id), load_shared_word(s->view.header->spare_blocks[0]));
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
  // An offset of 0 or one beyond the heap becomes a null pointer, which the free ignores.
  kivo_shmx_blk_free(shmx, kivo_shmx_offset_to_ptr(shmx, offset));
}
KIVO_CATCH_ALL()

void kivo_shmx_blk_free_dbg(kivo_handle_t shmx, void *ptr, int32_t level, const char *file,
                            int32_t line, const char *func) try {
  Shmx *s = as_shmx(shmx);
  ShmxBlock *b = s != nullptr ? block_of(s, ptr) : nullptr;
  uint32_t off = b != nullptr ? s->view.offset_of(b) : 0;
  uint32_t alloc = b != nullptr ? load_shared_word(b->alloc_size) : 0;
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
  return load_shared_word(b->data_size);
}
KIVO_CATCH_ALL(0)

uint32_t kivo_shmx_offset_from_ptr(kivo_handle_t shmx, const void *ptr) try {
  Shmx *s = as_shmx(shmx);
  if (s == nullptr || ptr == nullptr) return 0;
  const uint8_t *p = static_cast<const uint8_t *>(ptr);
  // The base itself counts as outside, so 0 always means that there is no offset.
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
  // The block's own lock, for its users to guard the data. Allocating and freeing do not take it,
  // so holding it does not keep the block from being freed.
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
  // 0 stands for the creator and also for an invalid handle.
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

int32_t kivo_shmx_info_print(kivo_handle_t shmx, char *buffer, uint32_t buffer_size) try {
  Shmx *s = as_shmx(shmx);
  if (s == nullptr || buffer == nullptr || buffer_size == 0) return 0;
  uint32_t counts[ki::kShmxClassCount] = {0};
  uint64_t reclaim = 0;
  uint32_t spare = 0;
  if (ki::pi_lock(&s->view.header->lock)) {
    for (uint32_t c = 0; c < ki::kShmxClassCount; ++c) {
      uint32_t head = load_shared_word(s->view.header->spare_blocks[c]);
      uint64_t limit = s->view.size / ki::kShmxClassSizes[0] + 1;
      LoopGuard loop;
      for (uint32_t off = head; off != 0;) {
        ShmxBlock *b = s->view.block_at(off);
        if (b == nullptr) break;
        ++counts[c];
        off = load_shared_word(b->next);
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
