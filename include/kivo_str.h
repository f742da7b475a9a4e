/* Strings. */
#ifndef KIVO_STR_H_
#define KIVO_STR_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_str_init(void);
KIVO_API void kivo_str_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_STR_H_ */
