// Priority-inheritance futex locks in shared memory, as the block allocator
// keeps them: the lock word holds 0 when free and the owner's thread id
// when taken. A lock whose owner died (a killed process) is taken over.
#ifndef KIVO_PI_LOCK_H_
#define KIVO_PI_LOCK_H_

#include "kivo_shmx_layout.h"

namespace kivo::internal {

// Clears the record and stores the distance to its aligned word.
void pi_lock_init(ShmxPiLock *lock);
// Waits for the lock. Waits come in slices, so a dead owner is noticed and
// its lock taken over by compare-and-swap. False (logged) on a failure that
// waiting cannot mend, or a record whose distance is out of range.
bool pi_lock(ShmxPiLock *lock);
// One try, with the same take-over of a dead owner's lock.
bool pi_trylock(ShmxPiLock *lock);
void pi_unlock(ShmxPiLock *lock);
// Releases a lock this process took in any of its threads, for locks held
// across calls (a visitor's user id) and let go from another thread than
// the one that took them. Only valid for locks nobody waits on.
void pi_unlock_from_any_thread(ShmxPiLock *lock);
// Test seam: how long a live owner may hold a lock we wait for before it is
// reported at ERROR (30 s); 0 restores that.
void pi_lock_set_hold_limit_for_testing(uint32_t ms);

}  // namespace kivo::internal

#endif  // KIVO_PI_LOCK_H_
