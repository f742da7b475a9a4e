/* Doubly linked lists. */
#ifndef KIVO_LIST_H_
#define KIVO_LIST_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_list_init(void);
KIVO_API void kivo_list_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_LIST_H_ */
