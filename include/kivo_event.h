/* Events (manual and auto reset). */
#ifndef KIVO_EVENT_H_
#define KIVO_EVENT_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_event_init(void);
KIVO_API void kivo_event_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_EVENT_H_ */
