/* Connections with optional TLS and a server loop. */
#ifndef KIVO_CONN_H_
#define KIVO_CONN_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_conn_init(void);
KIVO_API void kivo_conn_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_CONN_H_ */
