/**
 * @file kivo_atomic.h
 * @brief Atomic module: start-up and shut-down only.
 */
#ifndef KIVO_ATOMIC_H_
#define KIVO_ATOMIC_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the atomic module; kivo_init() calls it. It has no other function.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_atomic_init(void);
/** @brief Stops the atomic module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_atomic_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_ATOMIC_H_ */
