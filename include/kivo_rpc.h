/* Remote procedure calls. */
#ifndef KIVO_RPC_H_
#define KIVO_RPC_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_rpc_init(void);
KIVO_API void kivo_rpc_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_RPC_H_ */
