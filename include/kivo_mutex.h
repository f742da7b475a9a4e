/* Mutexes. */
#ifndef KIVO_MUTEX_H_
#define KIVO_MUTEX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_mutex_init(void);
KIVO_API void kivo_mutex_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_MUTEX_H_ */
