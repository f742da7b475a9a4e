/* MD5 digests. */
#ifndef KIVO_MD5_H_
#define KIVO_MD5_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_md5_init(void);
KIVO_API void kivo_md5_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_MD5_H_ */
