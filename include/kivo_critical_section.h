/* Critical sections: recursive in-process locks. */
#ifndef KIVO_CRITICAL_SECTION_H_
#define KIVO_CRITICAL_SECTION_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_critical_section_init(void);
KIVO_API void kivo_critical_section_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_CRITICAL_SECTION_H_ */
