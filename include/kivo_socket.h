/* Sockets: IPv4, IPv6 and local. */
#ifndef KIVO_SOCKET_H_
#define KIVO_SOCKET_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_socket_init(void);
KIVO_API void kivo_socket_uninit(void);

KIVO_END_DECLS

#endif /* KIVO_SOCKET_H_ */
