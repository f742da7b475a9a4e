/**
 * @file kivo_atomic.h
 * @brief Atomic module: start-up and shut-down only.
 */
#ifndef KIVO_ATOMIC_H_
#define KIVO_ATOMIC_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_atomic_init(void);
KIVO_API void kivo_atomic_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_ATOMIC_H_ */
