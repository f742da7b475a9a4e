/**
 * @file kivo_socket.h
 * @brief Sockets: IPv4, IPv6 and local; network-interface queries; byte order and address text.
 * Addresses and ports are in network byte order throughout.
 */
#ifndef KIVO_SOCKET_H_
#define KIVO_SOCKET_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

#define KIVO_SOCKET_TYPE_IPV4 1
#define KIVO_SOCKET_TYPE_IPV6 2
#define KIVO_SOCKET_TYPE_LOCAL 3

#ifndef INVALID_SOCKET
#define INVALID_SOCKET (-1)
#endif

/* Results of the connect functions besides 0 (connected) and -1 (failed). */
#define KIVO_SOCKET_CONNECT_TIMEOUT (-2)

/* Time-out value that waits without limit. */
#define KIVO_SOCKET_WAIT_FOREVER KIVO_WAIT_FOREVER

typedef struct kivo_socket {
  kivo_handle_header_t header; /* cb 12, handle_type 10 */
  uint32_t sock_type;          /* KIVO_SOCKET_TYPE_*, 0 for any other family */
  int32_t handle;              /* the descriptor, INVALID_SOCKET when none */
} kivo_socket_t;

/* The IPv6 wildcard (::) and loopback (::1) addresses, network order. */
KIVO_API extern const uint8_t KIVO_IN6ADDR_ANY[16];
KIVO_API extern const uint8_t KIVO_IN6ADDR_LOOPBACK[16];

KIVO_API bool kivo_socket_init(void);
KIVO_API void kivo_socket_uninit(void);

/* Creation and attributes. */
KIVO_API kivo_handle_t kivo_socket_create(int domain, int type, int protocol);
KIVO_API kivo_handle_t kivo_socket_create_tcp(void);
KIVO_API kivo_handle_t kivo_socket_create_tcp_ipv6(void);
KIVO_API kivo_handle_t kivo_socket_create_tcp_local(void);
KIVO_API kivo_handle_t kivo_socket_create_udp(void);
KIVO_API kivo_handle_t kivo_socket_create_udp_ipv6(void);
KIVO_API uint32_t kivo_socket_type(kivo_handle_t handle);
KIVO_API bool kivo_socket_is_ipv4(kivo_handle_t handle);
KIVO_API bool kivo_socket_is_ipv6(kivo_handle_t handle);
KIVO_API bool kivo_socket_is_local(kivo_handle_t handle);
KIVO_API int32_t kivo_socket_get_fd(kivo_handle_t handle);
KIVO_API int32_t kivo_socket_shutdown(kivo_handle_t handle);
KIVO_API void kivo_socket_destroy(kivo_handle_t handle);
KIVO_API int32_t kivo_socket_set_nonblock(kivo_handle_t handle, bool on);

/* Options. */
KIVO_API int32_t kivo_socket_setopt_broadcast(kivo_handle_t handle, int on);
KIVO_API int32_t kivo_socket_setopt_reuse_addr(kivo_handle_t handle, int on);
KIVO_API int32_t kivo_socket_setopt_tcp_nodelay(kivo_handle_t handle, int on);
KIVO_API int32_t kivo_socket_setopt_bind_to_device(kivo_handle_t handle, const char *ifname);

/* Binding and listening. Local names become "/kivo/sock/NAME" (abstract) or
 * "/tmp/kivo/NAME.sock" (file). */
KIVO_API int32_t kivo_socket_bind(kivo_handle_t handle, uint32_t addr, uint16_t port);
KIVO_API int32_t kivo_socket_bind_ipv6(kivo_handle_t handle, const uint8_t addr[16], uint16_t port);
KIVO_API int32_t kivo_socket_bind_local(kivo_handle_t handle, const char *name);
KIVO_API int32_t kivo_socket_bind_local_not_abstract(kivo_handle_t handle, const char *name);
KIVO_API int32_t kivo_socket_listen(kivo_handle_t handle, uint16_t backlog);

/* Connecting: 0 connected, -1 failed, -2 timed out. */
KIVO_API int32_t kivo_socket_connect_with_timeout(kivo_handle_t handle, uint32_t addr,
                                                  uint16_t port, uint32_t timeout_ms);
KIVO_API int32_t kivo_socket_connect(kivo_handle_t handle, uint32_t addr, uint16_t port);
KIVO_API int32_t kivo_socket_connect_ipv6_with_timeout(kivo_handle_t handle, const uint8_t addr[16],
                                                       uint16_t port, uint32_t timeout_ms);
KIVO_API int32_t kivo_socket_connect_ipv6(kivo_handle_t handle, const uint8_t addr[16],
                                          uint16_t port);
KIVO_API int32_t kivo_socket_connect_local_with_timeout(kivo_handle_t handle, const char *name,
                                                        uint32_t timeout_ms);
KIVO_API int32_t kivo_socket_connect_local(kivo_handle_t handle, const char *name);
KIVO_API int32_t kivo_socket_connect_local_not_abstract(kivo_handle_t handle, const char *name,
                                                        uint32_t timeout_ms);
KIVO_API int32_t kivo_socket_connect_ex(kivo_handle_t handle, const char *host, const char *service,
                                        const char *device, uint32_t timeout_ms);
KIVO_API kivo_handle_t kivo_socket_create_tcp_connection_with_timeout(const char *host,
                                                                      const char *service,
                                                                      const char *device,
                                                                      kivo_handle_t *pending,
                                                                      uint32_t timeout_ms);
KIVO_API kivo_handle_t kivo_socket_create_tcp_connection(const char *host, const char *service,
                                                         const char *device,
                                                         kivo_handle_t *pending);
KIVO_API bool kivo_socket_is_connected(kivo_handle_t handle);

/* Accepting, with a time-out for the wait. */
KIVO_API kivo_handle_t kivo_socket_accept(kivo_handle_t handle, uint32_t *addr, uint16_t *port,
                                          uint32_t timeout_ms);
KIVO_API kivo_handle_t kivo_socket_accept_ipv6(kivo_handle_t handle, uint8_t addr[16],
                                               uint16_t *port, uint32_t timeout_ms);
KIVO_API kivo_handle_t kivo_socket_accept_local(kivo_handle_t handle, char *name,
                                                uint32_t name_size, uint32_t timeout_ms);

/* Data transfer. */
KIVO_API int32_t kivo_socket_wait_for_recv(kivo_handle_t handle, uint32_t timeout_ms);
KIVO_API int32_t kivo_socket_recv(kivo_handle_t handle, uint8_t *buf, uint32_t len,
                                  uint32_t timeout_ms);
KIVO_API int32_t kivo_socket_recvfrom(kivo_handle_t handle, void *buf, uint32_t len, uint32_t *addr,
                                      uint16_t *port, uint32_t timeout_ms);
KIVO_API int32_t kivo_socket_send(kivo_handle_t handle, const void *buf, int32_t len);
KIVO_API int32_t kivo_socket_sendto(kivo_handle_t handle, const void *buf, uint32_t len,
                                    uint32_t addr, uint16_t port);
KIVO_API int32_t kivo_socket_send_raw_udp(uint32_t if_index, const uint8_t dst_mac[6],
                                          uint32_t dst_ip, uint16_t dst_port, uint32_t src_ip,
                                          uint16_t src_port, const void *data, uint32_t len);

/* Address functions. */
KIVO_API bool kivo_socket_get_broadcast_addr(kivo_handle_t handle, uint32_t *bcast);
KIVO_API bool kivo_socket_is_this_site_addr(uint32_t addr);
KIVO_API uint32_t kivo_socket_get_sock_addr(kivo_handle_t handle);
KIVO_API uint32_t kivo_socket_get_if_addr(const char *ifname);
KIVO_API int32_t kivo_socket_errno(void);
KIVO_API const char *kivo_socket_errstr(void);

/* Byte order and address text. */
KIVO_API uint64_t kivo_htonll(uint64_t value);
KIVO_API uint64_t kivo_ntohll(uint64_t value);
KIVO_API uint32_t kivo_htonl(uint32_t value);
KIVO_API uint32_t kivo_ntohl(uint32_t value);
KIVO_API uint16_t kivo_htons(uint16_t value);
KIVO_API uint16_t kivo_ntohs(uint16_t value);
KIVO_API uint32_t kivo_inet_addr(const char *text);
KIVO_API bool kivo_inet6_addr(const char *text, uint8_t buf[16]);
/* The text lives in a per-thread buffer until the thread calls it again. */
KIVO_API const char *kivo_inet_ntoa(uint32_t addr);
KIVO_API const char *kivo_inet6_ntoa(const uint8_t addr[16], char *buf, uint32_t len);
KIVO_API const char *kivo_inet_ntop(const void *addr, int family, char *buf, uint32_t len);
KIVO_API int kivo_inet_pton(const char *text, void *buf, int size);

/* Network interfaces by name. Addresses are IPv4 in network order, 0 for
 * none. The physical list holds interfaces named e* that are not virtual. */
KIVO_API bool kivo_if_get_hwaddr(const char *ifname, uint8_t hwaddr[6]);
KIVO_API bool kivo_if_get_hwaddr_of_physical_if(int index, uint8_t hwaddr[6]);
KIVO_API uint32_t kivo_if_get_ip(const char *ifname);
KIVO_API uint32_t kivo_if_get_netmask(const char *ifname);
KIVO_API uint32_t kivo_if_get_gateway(const char *ifname);
KIVO_API uint32_t kivo_if_nametoindex(const char *ifname);
KIVO_API char *kivo_if_indextoname(uint32_t index, char *ifname);
KIVO_API bool kivo_if_is_physical(const char *ifname);
/* *if_name receives a copy to be freed with kivo_mem_free. */
KIVO_API int32_t kivo_if_first_physical_name_get(char **if_name);

KIVO_END_DECLS

#endif /* KIVO_SOCKET_H_ */
