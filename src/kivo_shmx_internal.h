// Seams of the block allocator for the tests and the heap checker. Not
// installed.
#ifndef KIVO_SHMX_INTERNAL_H_
#define KIVO_SHMX_INTERNAL_H_

#include <stdint.h>

#include "kivo.h"
#include "kivo_shmx_layout.h"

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

#endif  // KIVO_SHMX_INTERNAL_H_
