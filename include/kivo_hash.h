/* Hash tables. */
#ifndef KIVO_HASH_H_
#define KIVO_HASH_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_hash_init(void);
KIVO_API void kivo_hash_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_HASH_H_ */
