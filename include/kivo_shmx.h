/* Shared-memory block allocator. */
#ifndef KIVO_SHMX_H_
#define KIVO_SHMX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_shmx_init(void);
KIVO_API void kivo_shmx_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SHMX_H_ */
