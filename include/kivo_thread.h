/* Managed threads. */
#ifndef KIVO_THREAD_H_
#define KIVO_THREAD_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_thread_init(void);
KIVO_API void kivo_thread_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_THREAD_H_ */
