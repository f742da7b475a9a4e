/* Checksums. */
#ifndef KIVO_ALGORITHM_H_
#define KIVO_ALGORITHM_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_algorithm_init(void);
KIVO_API void kivo_algorithm_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_ALGORITHM_H_ */
