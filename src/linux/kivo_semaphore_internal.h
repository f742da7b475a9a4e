// Internal waits on semaphores. Not installed.
#ifndef KIVO_SEMAPHORE_INTERNAL_H_
#define KIVO_SEMAPHORE_INTERNAL_H_

#include <stdint.h>

#include "kivo.h"

namespace kivo::internal {

// Takes one count, sleeping in the platform's own timed wait on the
// monotonic clock, so a release wakes the waiter at once (the public wait
// polls). For service threads that must answer promptly.
bool semaphore_wait_promptly(kivo_handle_t handle, uint32_t timeout_ms);

}  // namespace kivo::internal

#endif  // KIVO_SEMAPHORE_INTERNAL_H_
