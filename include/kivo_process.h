/* Process control. */
#ifndef KIVO_PROCESS_H_
#define KIVO_PROCESS_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_process_init(void);
KIVO_API void kivo_process_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_PROCESS_H_ */
