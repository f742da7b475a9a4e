/* Regular expressions. */
#ifndef KIVO_REGEX_H_
#define KIVO_REGEX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_regex_init(void);
KIVO_API void kivo_regex_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_REGEX_H_ */
