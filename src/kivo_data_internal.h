// Helpers shared by the typed data sources. Not installed.
#ifndef KIVO_DATA_INTERNAL_H_
#define KIVO_DATA_INTERNAL_H_

#include <stdint.h>

#include <atomic>

#include "kivo_data.h"
#include "kivo_handle.h"

namespace kivo::data {

// The value behind a handle: null for null (silently: the callers' checks
// report it) and, with a DEBUG line, for another kind of handle.
inline kivo_data_t *as_data(kivo_handle_t h, const char *file = __builtin_FILE(),
                            int line = __builtin_LINE(), const char *func = __builtin_FUNCTION()) {
  return kivo::internal::handle_peek<kivo_data_t>(h, KIVO_HANDLE_TYPE_DATA, file, line, func);
}

// The values decoded from one buffer share one allocation: this header, the
// records, then their string blocks and time records. Each value is still
// freed on its own; the block goes when its last value does.
struct Slab {
  std::atomic<uint32_t> live;  // values of the block not yet freed
};

// Every record carries, after the public part, where its memory comes from.
struct Record {
  kivo_data_t data;
  Slab *slab;            // the shared block holding this record, or null
  void *inline_payload;  // its string block or time record inside that block, or null
};

inline Record *record_of(kivo_data_t *d) { return reinterpret_cast<Record *>(d); }

inline bool valid_type(uint8_t type) {
  return type >= KIVO_DATA_TYPE_NIL && type <= KIVO_DATA_TYPE_STRING;
}

// A zero-filled record on its own (role NONE, count 1, tail itself).
kivo_data_t *new_record(uint8_t type);

// Appends the chain or value `t` after the chain of `h` (no checks).
void link_tail(kivo_data_t *h, kivo_data_t *t);

// Bytes a scalar occupies in the record (0 for NIL, -1 for TIME, STRING and
// codes that are not types).
int scalar_size(uint8_t type);

// A block for `len` counted bytes plus the zero byte that keeps text reads
// inside it; zero-filled, null on allocation failure.
char *alloc_block(uint32_t len);

// Replaces the string block of `d` with a copy of `len` bytes of `bytes`
// (len 0 leaves no block). The old block is freed only once the new one
// exists, so a failure leaves `d` unchanged.
bool replace_string(kivo_data_t *d, const void *bytes, uint32_t len);

// Stores `text` (with its terminator) as the string of `d`.
bool replace_text(kivo_data_t *d, const char *text);

}  // namespace kivo::data

#endif  // KIVO_DATA_INTERNAL_H_
