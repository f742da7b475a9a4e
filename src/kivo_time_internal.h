// Internal pieces of calendar time shared by its files and the sys module.
#ifndef KIVO_TIME_INTERNAL_H_
#define KIVO_TIME_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

namespace kivo::internal {

// Refreshes the C library's zone information when it may have changed.
void time_zone_refresh();

// strftime of `*seconds` (null: now) into `buffer`; the count, 0 with an
// empty text when it does not fit or cannot be made.
size_t time_format(const int64_t *seconds, bool local, const char *format, char *buffer,
                   size_t size);

// Stops the change monitor's thread and closes its descriptor (sys uninit).
void time_monitor_release();

}  // namespace kivo::internal

#endif  // KIVO_TIME_INTERNAL_H_
