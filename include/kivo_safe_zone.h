/**
 * @file kivo_safe_zone.h
 * @brief Encrypted per-device safe zone.
 */
#ifndef KIVO_SAFE_ZONE_H_
#define KIVO_SAFE_ZONE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the safe-zone module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_safe_zone_init(void);
/** @brief Stops the safe-zone module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_safe_zone_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SAFE_ZONE_H_ */
