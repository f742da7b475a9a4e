/* Named pipes. */
#ifndef KIVO_PIPE_H_
#define KIVO_PIPE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_pipe_init(void);
KIVO_API void kivo_pipe_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_PIPE_H_ */
