/* Thread pools. */
#ifndef KIVO_THREAD_POOL_H_
#define KIVO_THREAD_POOL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_thread_pool_init(void);
KIVO_API void kivo_thread_pool_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_THREAD_POOL_H_ */
