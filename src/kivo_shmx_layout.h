// The heap format of the shared-memory block allocator: fixed, shared by
// every process that maps the segment, so every width and offset below is
// part of the interface. Plain data and bounds checks only: the heap checker
// of the kivo tool uses this header without the library's internals.
#ifndef KIVO_SHMX_LAYOUT_H_
#define KIVO_SHMX_LAYOUT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kivo::internal {

inline constexpr uint32_t kShmxFourcc = 0x10395211u;
inline constexpr uint32_t kShmxSlotCount = 100;
inline constexpr uint32_t kShmxClassCount = 16;
inline constexpr uint32_t kShmxLargeList = 16;
inline constexpr uint32_t kShmxBlockHeader = 28;
inline constexpr uint32_t kShmxOverhead = 32;  // header and at least 4 bytes of slack
inline constexpr uint32_t kShmxFirstBlockGap = 64;
inline constexpr uint32_t kShmxFreeUser = 0xFFFFFFFFu;
// `next` of a block a visitor keeps in its reserved table: not a list link,
// so a second free of it is seen.
inline constexpr uint32_t kShmxReservedMark = 0xFFFFFFFFu;
inline constexpr uint32_t kShmxEventFourcc = 0x65130128u;
inline constexpr uint32_t kShmxEventDataSize = 113;

inline constexpr uint32_t kShmxClassSizes[kShmxClassCount] = {
    52, 60, 72, 80, 92, 100, 112, 120, 132, 140, 152, 160, 200, 220, 240, 260};

// A lock word inside 8 bytes, at the first 4-byte aligned place from byte 4.
struct ShmxPiLock {
  uint32_t distance;
  uint8_t bytes[8];
};
static_assert(sizeof(ShmxPiLock) == 12);

struct ShmxUser {
  ShmxPiLock lock;
  uint32_t pid;
};
static_assert(sizeof(ShmxUser) == 16);

enum ShmxSlotState : uint8_t {
  kSlotFree = 0,
  kSlotClaimed = 1,
  kSlotSubmitted = 2,
  kSlotProcessing = 3,
  kSlotDone = 4,
  kSlotCollecting = 5,
};

struct ShmxSlot {
  uint8_t state;
  uint8_t pad[3];
  uint32_t user_id;
  uint32_t size;
  uint32_t offset;
  uint32_t tick;
};
static_assert(sizeof(ShmxSlot) == 20);

struct ShmxHeader {
  uint32_t fourcc;
  ShmxPiLock lock;
  uint8_t zero[24];
  uint32_t user_table_size;
  uint32_t meta_zone_size;
  uint32_t size;
  uint32_t max_user_count;
  uint32_t spare_blocks[kShmxClassCount + 1];
  uint32_t spare_offset;
  ShmxSlot slots[kShmxSlotCount];
};
static_assert(offsetof(ShmxHeader, lock) == 4 && offsetof(ShmxHeader, user_table_size) == 40 &&
              offsetof(ShmxHeader, spare_blocks) == 56 &&
              offsetof(ShmxHeader, spare_offset) == 124 && offsetof(ShmxHeader, slots) == 128 &&
              sizeof(ShmxHeader) == 2128);

struct ShmxBlock {
  uint32_t next;
  uint32_t alloc_size;
  uint32_t data_size;
  uint32_t user_id;
  ShmxPiLock lock;
};
static_assert(sizeof(ShmxBlock) == kShmxBlockHeader);

// The segment's length for a heap of these parameters; 0 when it would not
// fit 32 bits.
inline uint64_t shmx_segment_size(uint32_t size, uint32_t meta_zone_size, uint32_t max_users) {
  uint64_t n = uint64_t{size} + (uint64_t{max_users} + 134) * 16 + meta_zone_size + 4096;
  return n > UINT32_MAX ? 0 : n;
}

// The block size of a request: a class size, or exactly what it needs for a
// large block; `cls` gets the class, or kShmxLargeList. 0 when the request
// cannot fit 32 bits.
inline uint32_t shmx_block_size(uint32_t data_size, uint32_t *cls) {
  uint64_t need = (uint64_t{data_size} + kShmxOverhead + 3) & ~uint64_t{3};
  for (uint32_t i = 0; i < kShmxClassCount; ++i) {
    if (need <= kShmxClassSizes[i]) {
      *cls = i;
      return kShmxClassSizes[i];
    }
  }
  *cls = kShmxLargeList;
  return need > UINT32_MAX ? 0 : static_cast<uint32_t>(need);
}

// The class of a block size, or kShmxLargeList.
inline uint32_t shmx_class_of(uint32_t alloc_size) {
  for (uint32_t i = 0; i < kShmxClassCount; ++i)
    if (alloc_size == kShmxClassSizes[i]) return i;
  return kShmxLargeList;
}

// A mapped heap as one process sees it; every field read from shared memory
// is checked against these bounds before use.
struct ShmxView {
  ShmxHeader *header = nullptr;
  ShmxUser *users = nullptr;
  uint8_t *meta = nullptr;
  uint8_t *base = nullptr;   // data area: block offsets count from here
  uint32_t first_block = 0;  // offset of the first block
  // The creator's own copy of `spare_offset` (it is its only writer), used
  // in place of the header's, which any process can write; null elsewhere.
  const uint32_t *own_spare = nullptr;
  uint32_t size = 0;  // blocks lie in [first_block, size)
  uint32_t max_users = 0;

  // Sets the view up from a header at `data` of `length` mapped bytes;
  // false (with the reason) when the header's fields do not fit them.
  bool attach(void *data, uint64_t length, std::string *why);
  // The block at `offset` when it lies within the carved part of the heap
  // and its size fits there; null otherwise.
  ShmxBlock *block_at(uint32_t offset) const;
  uint32_t offset_of(const void *p) const {
    return static_cast<uint32_t>(static_cast<const uint8_t *>(p) - base);
  }
  uint32_t spare_offset() const;
};

// What a walk over the whole heap found.
struct ShmxCheck {
  uint64_t blocks = 0;
  uint64_t held = 0;
  uint64_t listed = 0;
  uint64_t unlisted_free = 0;  // marked free but on no list
  uint64_t bytes_held = 0;
  // Held by visitor ids whose process is gone (closed or dead), and of
  // those, kept in a reserve nobody can reach any more.
  uint64_t held_by_gone = 0;
  uint64_t reserved_by_gone = 0;
  std::string problems;  // empty when sound
};

// Walks every block from the first to the never-used tail and every free
// list, and checks that each block is held or on exactly one list, every
// link and size in bounds, and every listed block in its right list. The
// caller holds the header lock or knows nobody changes the heap.
ShmxCheck shmx_check(const ShmxView &view);

}  // namespace kivo::internal

#endif  // KIVO_SHMX_LAYOUT_H_
