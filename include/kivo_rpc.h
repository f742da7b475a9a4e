/**
 * @file kivo_rpc.h
 * @brief Remote procedure calls.
 */
#ifndef KIVO_RPC_H_
#define KIVO_RPC_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the RPC module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_rpc_init(void);
/** @brief Stops the RPC module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_rpc_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_RPC_H_ */
