/* Encodings, byte order and bit operations. */
#ifndef KIVO_UTIL_H_
#define KIVO_UTIL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_util_init(void);
KIVO_API void kivo_util_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_UTIL_H_ */
