/* Dynamic libraries. */
#ifndef KIVO_DLL_H_
#define KIVO_DLL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_dll_init(void);
KIVO_API void kivo_dll_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_DLL_H_ */
