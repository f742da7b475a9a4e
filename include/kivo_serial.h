/* Serial ports. */
#ifndef KIVO_SERIAL_H_
#define KIVO_SERIAL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_serial_init(void);
KIVO_API void kivo_serial_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SERIAL_H_ */
