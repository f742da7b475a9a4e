/* Named shared memory segments. */
#ifndef KIVO_SHM_H_
#define KIVO_SHM_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_shm_init(void);
KIVO_API void kivo_shm_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SHM_H_ */
