/* System information and directories. */
#ifndef KIVO_SYS_H_
#define KIVO_SYS_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_sys_init(void);
KIVO_API void kivo_sys_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SYS_H_ */
