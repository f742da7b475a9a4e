/* Encrypted per-device safe zone. */
#ifndef KIVO_SAFE_ZONE_H_
#define KIVO_SAFE_ZONE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_safe_zone_init(void);
KIVO_API void kivo_safe_zone_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SAFE_ZONE_H_ */
