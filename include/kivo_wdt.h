/**
 * @file kivo_wdt.h
 * @brief Watchdog binding: register with the process watchdog, strobe it, unregister.
 *
 * The watchdog library "libwatchprocess.so" is loaded on first use by the system loader's search;
 * a development machine has none unless a stand-in is put on the loader's path. When the
 * watchdog is disabled (the environment variable "KIVO_WDT_DISABLED" is 1, y, true or yes, read
 * once) every call succeeds and does
 * nothing. Call from one thread (normally the main loop).
 */
#ifndef KIVO_WDT_H_
#define KIVO_WDT_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Registers the process with the watchdog, or unregisters it.
 * @param timeout_ms The time within which the process must kick, rounded down to seconds (at
 *                   least 1, at most 65535); 0 unregisters.
 * @return true when registered or unregistered, or when the watchdog is disabled; false when the
 * watchdog library cannot be loaded, lacks an entry, or refuses (an ERROR line with its code).
 */
KIVO_API bool kivo_wdt_set_timeout(uint32_t timeout_ms);
/**
 * @brief The registered time-out.
 * @return Seconds; 0 when disabled, unregistered, or never set.
 */
KIVO_API uint32_t kivo_wdt_get_timeout(void);
/**
 * @brief Strobes the watchdog; does nothing when disabled or not registered. A refused strobe is
 * logged at DEBUG.
 */
KIVO_API void kivo_wdt_kick(void);

KIVO_END_DECLS

#endif /* KIVO_WDT_H_ */
