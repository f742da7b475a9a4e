/* Ring buffer of fixed-size items. */
#ifndef KIVO_RINGBUF_H_
#define KIVO_RINGBUF_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_ringbuf_init(void);
KIVO_API void kivo_ringbuf_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_RINGBUF_H_ */
