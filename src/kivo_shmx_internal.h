// Seams of the block allocator for the tests and the heap checker, and
// what its own sources share. Not installed.
#ifndef KIVO_SHMX_INTERNAL_H_
#define KIVO_SHMX_INTERNAL_H_

#include <stdint.h>

#include <atomic>

#include "kivo.h"
#include "kivo_handle.h"
#include "kivo_shmx_layout.h"
#include "kivo_sync_internal.h"

namespace kivo::internal {

// The mapped heap of a handle; false for anything but an allocator handle.
bool shmx_view_of(kivo_handle_t shmx, ShmxView *view);
// Takes and releases the header lock, as the allocator does around its
// lists (for a consistent walk, and for tests that must hold it).
bool shmx_header_lock(kivo_handle_t shmx);
void shmx_header_unlock(kivo_handle_t shmx);
// Takes the mutex of the shared event at `offset` and keeps it (tests).
bool shmx_event_mutex_lock(kivo_handle_t shmx, uint32_t offset);

}  // namespace kivo::internal

// The allocator's own sources (the heap, the request slots, the visitors'
// side and the shared events) share the handle and these helpers.
namespace kivo::internal::shmx {

struct Shmx {
  kivo_handle_header_t header;
  kivo_handle_t segment;
  uint32_t user_id;
  ShmxView view;
  kivo_handle_t semaphore;
  kivo_handle_t thread;  // creator: the service thread
  uint32_t next_slot;    // creator: where the service thread goes on
  CriticalSection cs;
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

// Fields of the segment are written by other processes as we read them.
template <typename T>
std::atomic_ref<T> shared(T &field) {
  return std::atomic_ref<T>(field);
}

// A 32-bit word of the segment (a link, size, offset, id or tick).
inline uint32_t load_shared_word(uint32_t &field) {
  return shared(field).load(std::memory_order_relaxed);
}
inline void store_shared_word(uint32_t &field, uint32_t v) {
  shared(field).store(v, std::memory_order_relaxed);
}

inline Shmx *as_shmx(kivo_handle_t h) {
  return handle_is(h, KIVO_HANDLE_TYPE_SHMX) ? static_cast<Shmx *>(h) : nullptr;
}

inline uint8_t *data_of(ShmxBlock *b) { return reinterpret_cast<uint8_t *>(b) + kShmxBlockHeader; }

// The block that holds caller data at `ptr`, checked against the heap.
inline ShmxBlock *block_of(Shmx *s, const void *ptr) {
  if (ptr == nullptr) return nullptr;
  const uint8_t *p = static_cast<const uint8_t *>(ptr);
  if (p < s->view.base + kShmxBlockHeader || p >= s->view.base + s->view.size) return nullptr;
  return s->view.block_at(s->view.offset_of(p) - kShmxBlockHeader);
}

inline uint64_t block_key(ShmxBlock *b) { return reinterpret_cast<uintptr_t>(b); }

// The creator's lists and tables (kivo_shmx.cc).
ShmxBlock *alloc_by_creator(Shmx *s, uint32_t size, uint32_t user);
void creator_free(Shmx *s, ShmxBlock *b);
void log_already_freed(Shmx *s, ShmxBlock *b);
void visitor_record(Shmx *s, uint32_t user, ShmxBlock *b);

// The request slots and the creator's service thread (kivo_shmx_request.cc).
bool creator_gone(Shmx *s);
ShmxSlot *claim_slot(Shmx *s, uint32_t wait_ms);
bool submit_and_wait(Shmx *s, ShmxSlot &slot, uint32_t user, uint32_t size, uint32_t offset);
void release_slot(ShmxSlot &slot);
void *service_proc(void *arg1, void *);

// The visitors' side (kivo_shmx_visitor.cc).
int reserved_order(const void *a, const void *b);
ShmxBlock *alloc_by_visitor(Shmx *s, uint32_t size);
void free_by_visitor(Shmx *s, ShmxBlock *b);
void return_reserved(Shmx *s);
bool claim_user_id(Shmx *s);

}  // namespace kivo::internal::shmx

#endif  // KIVO_SHMX_INTERNAL_H_
