// Internal seams of the timer module, for the test suite.
#ifndef KIVO_TIMER_INTERNAL_H_
#define KIVO_TIMER_INTERNAL_H_

namespace kivo::timer_internal {

// The next expiry read of a callback thread fails with `error`.
void fail_next_read(int error);

}  // namespace kivo::timer_internal

#endif  // KIVO_TIMER_INTERNAL_H_
