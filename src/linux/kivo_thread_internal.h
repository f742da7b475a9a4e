// Internal seams of the thread module, for the test suite.
#ifndef KIVO_THREAD_INTERNAL_H_
#define KIVO_THREAD_INTERNAL_H_

#include <stdint.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIVO_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIVO_SANITIZED_STACKS 1
#endif

namespace kivo::thread_internal {

// Smallest stack a managed thread gets. Sanitizer builds grow every frame
// several times over, so the platform-sized minimum would overflow there.
#if defined(KIVO_SANITIZED_STACKS)
constexpr uint32_t kMinStackSize = 16384 * 4;
#else
constexpr uint32_t kMinStackSize = 16384;
#endif

// The next join made by kivo_thread_stop fails with `error` (0: no failure).
void fail_next_join(int error);
// The next `count` thread starts fail as a thread limit would (EAGAIN);
// 0 turns it off.
void fail_next_starts(int count);
// Processors of the process's mask counted by kivo_thread_init (1 before it).
int32_t cpu_count();
// Number of one-shot threads that have not ended yet.
uint32_t oneshot_count();

}  // namespace kivo::thread_internal

#endif  // KIVO_THREAD_INTERNAL_H_
