// Pure arithmetic of the tick module, apart so tests can feed it fixed times.
#ifndef KIVO_SYSTICK_CALC_H_
#define KIVO_SYSTICK_CALC_H_

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

namespace kivo::internal {

// `now` plus `msec`, with whole seconds carried out of the microseconds.
timespec abstime_add_msec(const timeval &now, uint32_t msec);

// Sleeps until `nsec` nanoseconds of the monotonic clock have passed,
// resuming after signals; false when the clock or the sleep fails otherwise.
bool sleep_nsec(uint64_t nsec);

}  // namespace kivo::internal

#endif  // KIVO_SYSTICK_CALC_H_
