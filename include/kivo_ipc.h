/* Local IPC endpoints and calls. */
#ifndef KIVO_IPC_H_
#define KIVO_IPC_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_ipc_init(void);
KIVO_API void kivo_ipc_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_IPC_H_ */
