// Internal seams of the thread module, for the test suite.
#ifndef KIVO_THREAD_INTERNAL_H_
#define KIVO_THREAD_INTERNAL_H_

#include <stdint.h>

namespace kivo::thread_internal {

// The next join made by kivo_thread_stop fails with `error` (0: no failure).
void fail_next_join(int error);
// Processors counted by kivo_thread_init (1 before it).
int32_t cpu_count();
// Number of one-shot threads that have not ended yet.
uint32_t oneshot_count();

}  // namespace kivo::thread_internal

#endif  // KIVO_THREAD_INTERNAL_H_
