/* Semaphores (private and named). */
#ifndef KIVO_SEMAPHORE_H_
#define KIVO_SEMAPHORE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_semaphore_init(void);
KIVO_API void kivo_semaphore_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SEMAPHORE_H_ */
