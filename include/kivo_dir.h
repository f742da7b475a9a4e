/* Directories. */
#ifndef KIVO_DIR_H_
#define KIVO_DIR_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_dir_init(void);
KIVO_API void kivo_dir_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_DIR_H_ */
