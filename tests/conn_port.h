// The port a server connection listens on, read from its socket (servers in
// the tests bind port 0).
#ifndef KIVO_TESTS_CONN_PORT_H_
#define KIVO_TESTS_CONN_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "kivo_conn_internal.h"
#include "kivo_socket.h"

namespace kivo_test {

inline std::string bound_port(kivo_conn_t *svr) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(kivo_socket_get_fd(svr->sock), reinterpret_cast<sockaddr *>(&ss), &len);
  uint16_t port = ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in *>(&ss)->sin_port;
  return std::to_string(ntohs(port));
}

}  // namespace kivo_test

#endif  // KIVO_TESTS_CONN_PORT_H_
