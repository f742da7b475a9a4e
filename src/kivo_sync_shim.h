// The event, semaphore and tick operations the thread, pool and timer
// modules need, behind one seam so the modules read the same whichever
// primitive serves them.
#ifndef KIVO_SYNC_SHIM_H_
#define KIVO_SYNC_SHIM_H_

#include <stdint.h>

#include "kivo.h"

namespace kivo::sync {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Manual- or auto-reset event; waits count milliseconds on the monotonic clock.
kivo_handle_t event_create(bool manual_reset, bool initial_state);
void event_destroy(kivo_handle_t event);
bool event_set(kivo_handle_t event);
bool event_reset(kivo_handle_t event);
bool event_wait(kivo_handle_t event, uint32_t timeout_ms);

// Private counting semaphore.
kivo_handle_t semaphore_create(uint32_t initial_count);
void semaphore_destroy(kivo_handle_t sem);
bool semaphore_wait(kivo_handle_t sem, uint32_t timeout_ms);
void semaphore_release(kivo_handle_t sem, uint32_t count);

// Millisecond tick of the monotonic clock (never 0) and sleeps, from kivo_systick.
uint32_t tick_get();
uint32_t tick_elapsed(uint32_t start);
void tick_sleep(uint32_t ms);

}  // namespace kivo::sync

#endif  // KIVO_SYNC_SHIM_H_
