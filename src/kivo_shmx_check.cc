// Bounds of a mapped heap and the walk that checks a whole heap.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "kivo_shmx_layout.h"

namespace kivo::internal {

namespace {

// Turns a mapped segment into checked bounds and uses them to test a whole heap. The attach step
// must succeed first, since the block lookup and the walk rely on the pointers and limits it sets.
// The walk steps from block to block by size and collects the start offsets, then follows the free
// lists and accepts only links that hit one of those starts. A last pass counts free blocks that
// no list reached.
uint32_t load_shared_word(const uint32_t &field) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load(std::memory_order_relaxed);
}

// Stops adding once the text passes 4000 characters, so a badly damaged heap cannot grow it
// without end. `fmt` may use at most two %llu.
void note(std::string *problems, const char *fmt, uint64_t a, uint64_t b = 0) {
  if (problems->size() > 4000) return;  // enough to go on
  char line[160];
  snprintf(line, sizeof line, fmt, static_cast<unsigned long long>(a),
           static_cast<unsigned long long>(b));
  *problems += line;
  *problems += '\n';
}

}  // namespace

bool ShmxView::attach(void *data, uint64_t length, std::string *why) {
  auto *h = static_cast<ShmxHeader *>(data);
  if (length < sizeof(ShmxHeader)) {
    *why = "segment smaller than the header";
    return false;
  }
  uint32_t users = h->max_user_count;
  // Computed in 64 bits, so the largest user count cannot wrap. User ids start at 1 and entry 0 is
  // extra: 4 users need 5 * 16 = 80 bytes.
  uint64_t user_bytes = (uint64_t{users} + 1) * sizeof(ShmxUser);
  if (h->user_table_size != user_bytes) {
    *why = "user table size does not match max_user_count";
    return false;
  }
  uint64_t base_off = sizeof(ShmxHeader) + user_bytes + h->meta_zone_size;
  // Relative to the base, padded so blocks start 4-byte aligned in the segment: a base at 2218
  // gives 2 + 64 = 66, which is segment offset 2284.
  uint64_t first = ((base_off + 3) & ~uint64_t{3}) - base_off + kShmxFirstBlockGap;
  if (base_off + h->size > length || first > h->size) {
    *why = "heap size beyond the segment";
    return false;
  }
  // Nothing is stored before every check has passed, so a failed attach leaves the view as it was.
  header = h;
  this->users = reinterpret_cast<ShmxUser *>(h + 1);
  meta = reinterpret_cast<uint8_t *>(this->users) + user_bytes;
  base = meta + h->meta_zone_size;
  first_block = static_cast<uint32_t>(first);
  size = h->size;
  max_users = users;
  return true;
}

uint32_t ShmxView::spare_offset() const {
  uint32_t s = load_shared_word(own_spare != nullptr ? *own_spare : header->spare_offset);
  // Clamped, so a damaged tail offset cannot lead past the data area.
  return s > size ? size : s;
}

ShmxBlock *ShmxView::block_at(uint32_t offset) const {
  // The sums are 64-bit so an offset near the top cannot wrap, and the block header must fit
  // before its size is read.
  uint64_t end = spare_offset();
  if (offset < first_block || (offset - first_block) % 4 != 0 ||
      uint64_t{offset} + kShmxBlockHeader > end)
    return nullptr;
  auto *b = reinterpret_cast<ShmxBlock *>(base + offset);
  uint32_t alloc = load_shared_word(b->alloc_size);
  // The minimum of 52 also means a walk that adds this size moves forward.
  if (alloc < kShmxClassSizes[0] || alloc % 4 != 0 || uint64_t{offset} + alloc > end)
    return nullptr;
  return b;
}

namespace {
bool process_alive(uint32_t pid) {
  // EPERM means the process exists but may not be signalled. Pid 0 would address the caller's own
  // process group.
  return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}
}  // namespace

ShmxCheck shmx_check(const ShmxView &view) {
  ShmxCheck r;
  const uint32_t end = view.spare_offset();
  // Blocks are never split or merged: they tile the carved part exactly.
  std::vector<uint32_t> starts;
  for (uint32_t off = view.first_block; off < end;) {
    ShmxBlock *b = view.block_at(off);
    if (b == nullptr) {
      note(&r.problems, "block at %llu has a bad size or passes the tail", off);
      // Without a valid size the next start is unknown, so the walk ends here.
      break;
    }
    starts.push_back(off);
    ++r.blocks;
    uint32_t user = load_shared_word(b->user_id);
    if (user != kShmxFreeUser) {
      if (user > view.max_users)
        note(&r.problems, "block at %llu held by unknown user %llu", off, user);
      ++r.held;
      r.bytes_held += load_shared_word(b->alloc_size);
      // The range check keeps the table index in bounds. Id 0 counts as held but is not tested for
      // a live process.
      if (user >= 1 && user <= view.max_users &&
          !process_alive(load_shared_word(view.users[user].pid))) {
        ++r.held_by_gone;
        if (load_shared_word(b->next) == kShmxReservedMark) ++r.reserved_by_gone;
      }
    }
    off += load_shared_word(b->alloc_size);
  }
  // Binary search, valid because the walk adds starts in ascending order. An offset inside a block
  // gives -1.
  auto index_of = [&](uint32_t off) -> int64_t {
    size_t lo = 0, hi = starts.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (starts[mid] < off)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < starts.size() && starts[lo] == off ? static_cast<int64_t>(lo) : -1;
  };
  // Shared by all lists, so it catches a loop within one list as well as a block on two.
  std::vector<uint8_t> on_list(starts.size(), 0);
  for (uint32_t list = 0; list <= kShmxLargeList; ++list) {
    uint32_t prev_size = 0;
    uint64_t steps = 0;
    for (uint32_t off = load_shared_word(view.header->spare_blocks[list]); off != 0;) {
      int64_t i = index_of(off);
      if (i < 0) {
        note(&r.problems, "list %llu links to %llu, not a block", list, off);
        break;
      }
      if (on_list[i]) {
        note(&r.problems, "block at %llu is on a list twice (list %llu)", off, list);
        break;
      }
      if (++steps > starts.size()) break;
      on_list[i] = 1;
      ++r.listed;
      ShmxBlock *b = view.block_at(off);
      uint32_t alloc = load_shared_word(b->alloc_size);
      if (load_shared_word(b->user_id) != kShmxFreeUser)
        note(&r.problems, "listed block at %llu is held by user %llu", off,
             load_shared_word(b->user_id));
      if (list < kShmxClassCount && alloc != kShmxClassSizes[list])
        note(&r.problems, "block of %llu bytes on class list %llu", alloc, list);
      if (list == kShmxLargeList) {
        if (alloc <= kShmxClassSizes[kShmxClassCount - 1])
          note(&r.problems, "class-size block at %llu on the large list", off);
        // Equal sizes may follow each other; only a smaller one breaks the order.
        if (alloc < prev_size) note(&r.problems, "large list out of order at %llu", off);
        prev_size = alloc;
      }
      off = load_shared_word(b->next);
    }
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    ShmxBlock *b = view.block_at(starts[i]);
    // Only counted, not reported as a problem.
    if (load_shared_word(b->user_id) == kShmxFreeUser && !on_list[i]) ++r.unlisted_free;
  }
  return r;
}

}  // namespace kivo::internal
