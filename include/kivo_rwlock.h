/* Read-write locks. */
#ifndef KIVO_RWLOCK_H_
#define KIVO_RWLOCK_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_rwlock_init(void);
KIVO_API void kivo_rwlock_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_RWLOCK_H_ */
