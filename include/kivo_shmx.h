/**
 * @file kivo_shmx.h
 * @brief Shared-memory block allocator.
 */
#ifndef KIVO_SHMX_H_
#define KIVO_SHMX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the shared-memory allocator module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_shmx_init(void);
/** @brief Stops the shared-memory allocator module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_shmx_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SHMX_H_ */
