/* Typed data values and their buffer format. */
#ifndef KIVO_DATA_H_
#define KIVO_DATA_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_data_init(void);
KIVO_API void kivo_data_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_DATA_H_ */
