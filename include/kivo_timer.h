/* Timers. */
#ifndef KIVO_TIMER_H_
#define KIVO_TIMER_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_timer_init(void);
KIVO_API void kivo_timer_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_TIMER_H_ */
