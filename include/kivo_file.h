/* Files and the file monitor. */
#ifndef KIVO_FILE_H_
#define KIVO_FILE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_file_init(void);
KIVO_API void kivo_file_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_FILE_H_ */
