/* Multi-hash tables. */
#ifndef KIVO_MHASH_H_
#define KIVO_MHASH_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_mhash_init(void);
KIVO_API void kivo_mhash_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_MHASH_H_ */
