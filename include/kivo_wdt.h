/**
 * @file kivo_wdt.h
 * @brief Watchdog binding: register with the process watchdog, strobe it, unregister.
 */
#ifndef KIVO_WDT_H_
#define KIVO_WDT_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Registers with a timeout (rounded down to seconds, at least 1); 0 unregisters. */
KIVO_API bool kivo_wdt_set_timeout(uint32_t timeout_ms);
/* The stored timeout in seconds; 0 when disabled or never set. */
KIVO_API uint32_t kivo_wdt_get_timeout(void);
KIVO_API void kivo_wdt_kick(void);

KIVO_END_DECLS

#endif /* KIVO_WDT_H_ */
