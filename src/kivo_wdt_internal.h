// Start-up and shut-down of the watchdog binding, driven by the system module.
#ifndef KIVO_WDT_INTERNAL_H_
#define KIVO_WDT_INTERNAL_H_

namespace kivo::internal {

// Reads "KIVO_WDT_DISABLED" once; true when it disables the watchdog.
bool wdt_setup();
// Clears the operations and unloads the watchdog library; does not unregister.
void wdt_release();

}  // namespace kivo::internal

#endif  // KIVO_WDT_INTERNAL_H_
