/**
 * @file kivo_socket.h
 * @brief Sockets: IPv4, IPv6 and local; network-interface queries; byte order and address text.
 * Addresses and ports are in network byte order throughout.
 *
 * Functions that take a socket return their failure result (-1, null, false or 0 as each says)
 * for a null handle, a socket without a descriptor, or one of the wrong family; a failed system
 * call returns -1 with errno set (read it with kivo_socket_errno()). Different sockets may be used
 * from different threads at once; one socket is used by one thread at a time, except that one
 * thread may send while another receives. No call raises SIGPIPE. With traffic logging on
 * (environment variable "KIVO_LOG_SOCKET" set to 1 at start), sends, receives and closes are
 * logged at INFO.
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

/** @brief The IPv6 wildcard address (::), in network order. */
KIVO_API extern const uint8_t KIVO_IN6ADDR_ANY[16];
/** @brief The IPv6 loopback address (::1), in network order. */
KIVO_API extern const uint8_t KIVO_IN6ADDR_LOOPBACK[16];

/**
 * @brief Starts the socket module; kivo_init() calls it. Takes a snapshot of the interface
 * addresses for kivo_socket_is_this_site_addr() and kivo_socket_get_broadcast_addr().
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_socket_init(void);
/** @brief Stops the socket module; kivo_uninit() calls it. Releases the interface snapshot. */
KIVO_API void kivo_socket_uninit(void);

/**
 * @brief A new socket: socket(domain, type | SOCK_CLOEXEC, protocol).
 * @param domain   AF_INET, AF_INET6 or AF_UNIX; any other family gives a socket of type 0 that
 *                 every family-bound operation refuses.
 * @param type     SOCK_STREAM, SOCK_DGRAM, ...
 * @param protocol The protocol, or 0.
 * @return The handle, owned by the caller (kivo_socket_destroy() or kivo_close_handle()); null when
 * the system refuses the socket or memory is exhausted.
 */
KIVO_API kivo_handle_t kivo_socket_create(int domain, int type, int protocol);
/**
 * @brief A new IPv4 TCP socket.
 * @return The handle, owned by the caller; null on failure (see kivo_socket_create()).
 */
KIVO_API kivo_handle_t kivo_socket_create_tcp(void);
/**
 * @brief A new IPv6 TCP socket.
 * @return The handle, owned by the caller; null on failure.
 */
KIVO_API kivo_handle_t kivo_socket_create_tcp_ipv6(void);
/**
 * @brief A new local stream socket.
 * @return The handle, owned by the caller; null on failure.
 */
KIVO_API kivo_handle_t kivo_socket_create_tcp_local(void);
/**
 * @brief A new IPv4 UDP socket.
 * @return The handle, owned by the caller; null on failure.
 */
KIVO_API kivo_handle_t kivo_socket_create_udp(void);
/**
 * @brief A new IPv6 UDP socket.
 * @return The handle, owned by the caller; null on failure.
 */
KIVO_API kivo_handle_t kivo_socket_create_udp_ipv6(void);
/**
 * @brief The socket's family as a KIVO_SOCKET_TYPE_* value.
 * @param handle The socket.
 * @return KIVO_SOCKET_TYPE_IPV4, _IPV6 or _LOCAL; 0 for another family or a null handle.
 */
KIVO_API uint32_t kivo_socket_type(kivo_handle_t handle);
/**
 * @brief Whether the socket is an IPv4 one.
 * @param handle The socket.
 * @return true for IPv4; false otherwise or for a null handle.
 */
KIVO_API bool kivo_socket_is_ipv4(kivo_handle_t handle);
/**
 * @brief Whether the socket is an IPv6 one.
 * @param handle The socket.
 * @return true for IPv6; false otherwise or for a null handle.
 */
KIVO_API bool kivo_socket_is_ipv6(kivo_handle_t handle);
/**
 * @brief Whether the socket is a local one.
 * @param handle The socket.
 * @return true for a local socket; false otherwise or for a null handle.
 */
KIVO_API bool kivo_socket_is_local(kivo_handle_t handle);
/**
 * @brief The socket's descriptor, still owned by the socket (do not close it).
 * @param handle The socket.
 * @return The descriptor; INVALID_SOCKET (-1) for a null handle.
 */
KIVO_API int32_t kivo_socket_get_fd(kivo_handle_t handle);
/**
 * @brief Shuts the connection down in both directions; the descriptor stays open.
 * @param handle The socket.
 * @return 0; -1 for a null handle or when the system refuses (errno set).
 */
KIVO_API int32_t kivo_socket_shutdown(kivo_handle_t handle);
/**
 * @brief Shuts down and closes the socket and frees the handle; null is ignored. errno is kept.
 * Also reached through kivo_close_handle().
 * @param handle The socket; no other thread may still use it.
 */
KIVO_API void kivo_socket_destroy(kivo_handle_t handle);
/**
 * @brief Turns the descriptor's non-blocking mode on or off.
 * @param handle The socket.
 * @param on     true for non-blocking.
 * @return 0; -1 for a null handle or when the flags cannot be read or set.
 */
KIVO_API int32_t kivo_socket_set_nonblock(kivo_handle_t handle, bool on);

/**
 * @brief Sets SO_BROADCAST.
 * @param handle The socket.
 * @param on     1 on, 0 off.
 * @return 0; -1 for a null or closed socket or when the system refuses (errno set).
 */
KIVO_API int32_t kivo_socket_setopt_broadcast(kivo_handle_t handle, int on);
/**
 * @brief Sets SO_REUSEADDR.
 * @param handle The socket.
 * @param on     1 on, 0 off.
 * @return 0; -1 for a null or closed socket or when the system refuses (errno set).
 */
KIVO_API int32_t kivo_socket_setopt_reuse_addr(kivo_handle_t handle, int on);
/**
 * @brief Sets TCP_NODELAY.
 * @param handle The socket.
 * @param on     1 on, 0 off.
 * @return 0; -1 for a null or closed socket, a socket that is not TCP, or when the system refuses.
 */
KIVO_API int32_t kivo_socket_setopt_tcp_nodelay(kivo_handle_t handle, int on);
/**
 * @brief Binds the socket to a network interface (SO_BINDTODEVICE; needs privilege).
 * @param handle The socket.
 * @param ifname The interface name.
 * @return 0; -1 for a null argument or a closed socket, or when the system refuses (errno set).
 */
KIVO_API int32_t kivo_socket_setopt_bind_to_device(kivo_handle_t handle, const char *ifname);

/**
 * @brief Binds an IPv4 socket to an address and port.
 * @param handle The socket (IPv4 only).
 * @param addr   The address in network order (0 for any).
 * @param port   The port in network order (0 picks a free one).
 * @return 0; -1 for a null, closed or non-IPv4 socket, or when the bind fails (a DEBUG line with
 * errno).
 */
KIVO_API int32_t kivo_socket_bind(kivo_handle_t handle, uint32_t addr, uint16_t port);
/**
 * @brief Binds an IPv6 socket to an address and port (flow information and scope 0).
 * @param handle The socket (IPv6 only).
 * @param addr   16 bytes in network order, for example KIVO_IN6ADDR_ANY; null fails.
 * @param port   The port in network order.
 * @return 0; -1 for a null argument, a closed or non-IPv6 socket, or when the bind fails.
 */
KIVO_API int32_t kivo_socket_bind_ipv6(kivo_handle_t handle, const uint8_t addr[16], uint16_t port);
/**
 * @brief Binds a local socket to the abstract name "/kivo/sock/NAME" (no file).
 * @param handle The socket (local only).
 * @param name   The name; null or a name too long for a socket address fails (never cut).
 * @return 0; -1 for a bad argument or socket, or when the bind fails (an ERROR line with errno).
 */
KIVO_API int32_t kivo_socket_bind_local(kivo_handle_t handle, const char *name);
/**
 * @brief Binds a local socket to the file "/tmp/kivo/NAME.sock" with mode 0666.
 * The directory is made (mode 01777) or reused only when it is a real directory owned by root or
 * us; a stale entry of the name is removed without following links, and the mode is set on the
 * socket just bound.
 * @param handle The socket (local only).
 * @param name   The name; null or too long fails.
 * @return 0; -1 or KIVO_ERRLN for a bad argument or socket, an unusable directory, or a failed bind
 * or mode change (ERROR lines with errno).
 */
KIVO_API int32_t kivo_socket_bind_local_not_abstract(kivo_handle_t handle, const char *name);
/**
 * @brief Marks the socket as accepting connections.
 * @param handle  The socket.
 * @param backlog The queue length; values above 128 count as 128.
 * @return 0; -1 for a null or closed socket or when the system refuses.
 */
KIVO_API int32_t kivo_socket_listen(kivo_handle_t handle, uint16_t backlog);

/**
 * @brief Connects an IPv4 socket, waiting at most @p timeout_ms; turns on TCP keep-alive (30 s
 * idle, 3 probes 3 s apart).
 * @param handle     The socket (IPv4 only).
 * @param addr       The address in network order.
 * @param port       The port in network order.
 * @param timeout_ms Milliseconds to wait for the connection.
 * @return 0 when connected; -1 for a bad socket, a refused or failed connection (DEBUG lines);
 * KIVO_SOCKET_CONNECT_TIMEOUT (-2) when the time-out passed.
 */
KIVO_API int32_t kivo_socket_connect_with_timeout(kivo_handle_t handle, uint32_t addr,
                                                  uint16_t port, uint32_t timeout_ms);
/**
 * @brief kivo_socket_connect_with_timeout() with 10000 ms.
 * @param handle The socket (IPv4 only).
 * @param addr   The address in network order.
 * @param port   The port in network order.
 * @return 0 connected; -1 failed; -2 timed out.
 */
KIVO_API int32_t kivo_socket_connect(kivo_handle_t handle, uint32_t addr, uint16_t port);
/**
 * @brief Connects an IPv6 socket, waiting at most @p timeout_ms.
 * @param handle     The socket (IPv6 only).
 * @param addr       16 bytes in network order; null fails.
 * @param port       The port in network order.
 * @param timeout_ms Milliseconds to wait.
 * @return 0 connected; -1 for a bad argument or a failed connection; -2 timed out.
 */
KIVO_API int32_t kivo_socket_connect_ipv6_with_timeout(kivo_handle_t handle, const uint8_t addr[16],
                                                       uint16_t port, uint32_t timeout_ms);
/**
 * @brief kivo_socket_connect_ipv6_with_timeout() with 10000 ms.
 * @param handle The socket (IPv6 only).
 * @param addr   16 bytes in network order.
 * @param port   The port in network order.
 * @return 0 connected; -1 failed; -2 timed out.
 */
KIVO_API int32_t kivo_socket_connect_ipv6(kivo_handle_t handle, const uint8_t addr[16],
                                          uint16_t port);
/**
 * @brief Connects a local socket to the abstract name "/kivo/sock/NAME".
 * @param handle     The socket (local only).
 * @param name       The peer's name; null or too long fails.
 * @param timeout_ms Milliseconds to wait.
 * @return 0 connected; -1 for a bad argument or a failed connection (nobody bound the name); -2
 * timed out.
 */
KIVO_API int32_t kivo_socket_connect_local_with_timeout(kivo_handle_t handle, const char *name,
                                                        uint32_t timeout_ms);
/**
 * @brief kivo_socket_connect_local_with_timeout() with 10000 ms.
 * @param handle The socket (local only).
 * @param name   The peer's name.
 * @return 0 connected; -1 failed; -2 timed out.
 */
KIVO_API int32_t kivo_socket_connect_local(kivo_handle_t handle, const char *name);
/**
 * @brief Connects a local socket to the file "/tmp/kivo/NAME.sock".
 * @param handle     The socket (local only).
 * @param name       The peer's name; null or too long fails.
 * @param timeout_ms Milliseconds to wait.
 * @return 0 connected; -1 failed; -2 timed out.
 */
KIVO_API int32_t kivo_socket_connect_local_not_abstract(kivo_handle_t handle, const char *name,
                                                        uint32_t timeout_ms);
/**
 * @brief Resolves @p host and @p service and connects the given socket to the first address that
 * answers, in the resolver's order.
 * @param handle     The socket; its family must suit the addresses.
 * @param host       Host name or address text.
 * @param service    Port number or service name.
 * @param device     Unless null, the interface to bind to before each attempt (needs privilege).
 * @param timeout_ms Milliseconds per attempt.
 * @return 0 connected; -1 when the name does not resolve (an ERROR line) or the last attempt
 * failed; -2 when it timed out.
 */
KIVO_API int32_t kivo_socket_connect_ex(kivo_handle_t handle, const char *host, const char *service,
                                        const char *device, uint32_t timeout_ms);
/**
 * @brief Resolves @p host and @p service and returns a new socket connected to the first address
 * that answers. A managed thread asked to stop ends the walk early.
 * @param host       Host name or address text.
 * @param service    Port number or service name.
 * @param device     Unless null, the interface to bind to (needs privilege).
 * @param pending    Unless null, holds the socket being connected during each attempt (null
 *                   between attempts), so that another thread may shut it down to cut the wait.
 * @param timeout_ms Milliseconds per attempt.
 * @return The connected socket, owned by the caller; null when the name does not resolve (an ERROR
 * line) or no address answered.
 */
KIVO_API kivo_handle_t kivo_socket_create_tcp_connection_with_timeout(const char *host,
                                                                      const char *service,
                                                                      const char *device,
                                                                      kivo_handle_t *pending,
                                                                      uint32_t timeout_ms);
/**
 * @brief kivo_socket_create_tcp_connection_with_timeout() with 10000 ms per attempt.
 * @param host    Host name or address text.
 * @param service Port number or service name.
 * @param device  Unless null, the interface to bind to.
 * @param pending Unless null, the socket being connected during each attempt.
 * @return The connected socket, owned by the caller; null on failure.
 */
KIVO_API kivo_handle_t kivo_socket_create_tcp_connection(const char *host, const char *service,
                                                         const char *device,
                                                         kivo_handle_t *pending);
/**
 * @brief Whether the socket is connected with no error pending and the peer has not closed (a peek
 * that does not wait).
 * @param handle The socket.
 * @return true when connected; false otherwise (a pending error is stored in errno) or for a null
 * or closed socket.
 */
KIVO_API bool kivo_socket_is_connected(kivo_handle_t handle);

/**
 * @brief Accepts one connection on a listening IPv4 socket.
 * @param handle     The listening socket (IPv4 only).
 * @param addr       Unless null, receives the peer's address (network order).
 * @param port       Unless null, receives the peer's port (network order).
 * @param timeout_ms Milliseconds to wait for a connection; 0 counts as 1; KIVO_SOCKET_WAIT_FOREVER
 *                   waits without limit.
 * @return The new connected socket, owned by the caller; null when the time-out passed, for a bad
 * socket, or when the accept fails.
 */
KIVO_API kivo_handle_t kivo_socket_accept(kivo_handle_t handle, uint32_t *addr, uint16_t *port,
                                          uint32_t timeout_ms);
/**
 * @brief Accepts one connection on a listening IPv6 socket.
 * @param handle     The listening socket (IPv6 only).
 * @param addr       Unless null, receives the peer's 16-byte address.
 * @param port       Unless null, receives the peer's port (network order).
 * @param timeout_ms Milliseconds; 0 counts as 1; KIVO_SOCKET_WAIT_FOREVER waits without limit.
 * @return The new socket, owned by the caller; null on time-out or failure.
 */
KIVO_API kivo_handle_t kivo_socket_accept_ipv6(kivo_handle_t handle, uint8_t addr[16],
                                               uint16_t *port, uint32_t timeout_ms);
/**
 * @brief Accepts one connection on a listening local socket and tells the peer's bound name.
 * @param handle     The listening socket (local only).
 * @param name       Unless null, receives the name the peer bound with kivo_socket_bind_local()
 *                   or kivo_socket_bind_local_not_abstract(), cut to @p name_size - 1 characters
 *                   and terminated; left as it was for an unbound peer.
 * @param name_size  The size of @p name; 0 stores nothing.
 * @param timeout_ms Milliseconds; 0 counts as 1; KIVO_SOCKET_WAIT_FOREVER waits without limit.
 * @return The new socket, owned by the caller; null on time-out or failure.
 */
KIVO_API kivo_handle_t kivo_socket_accept_local(kivo_handle_t handle, char *name,
                                                uint32_t name_size, uint32_t timeout_ms);

/**
 * @brief Waits until data (or the end of the stream) can be read.
 * @param handle     The socket.
 * @param timeout_ms Milliseconds; 0 counts as 1; KIVO_SOCKET_WAIT_FOREVER waits without limit.
 * @return Positive when readable; 0 when the time-out passed, or for a null or closed socket;
 * negative when the wait fails.
 */
KIVO_API int32_t kivo_socket_wait_for_recv(kivo_handle_t handle, uint32_t timeout_ms);
/**
 * @brief Receives up to @p len bytes, waiting at most @p timeout_ms for them.
 * @param handle     The socket.
 * @param buf        Room for @p len bytes.
 * @param len        The most bytes to take.
 * @param timeout_ms Milliseconds; 0 counts as 1; KIVO_SOCKET_WAIT_FOREVER blocks in the receive.
 * @return The bytes received (> 0); 0 when the time-out passed; -1 for a bad socket, an error, or
 * the peer's orderly close.
 */
KIVO_API int32_t kivo_socket_recv(kivo_handle_t handle, uint8_t *buf, uint32_t len,
                                  uint32_t timeout_ms);
/**
 * @brief Receives one IPv4 datagram, waiting at most @p timeout_ms.
 * @param handle     The socket.
 * @param buf        Room for @p len bytes; a longer datagram is cut.
 * @param len        The most bytes to take.
 * @param addr       Unless null, receives the sender's address (network order).
 * @param port       Unless null, receives the sender's port (network order).
 * @param timeout_ms Milliseconds; 0 polls once; KIVO_SOCKET_WAIT_FOREVER blocks.
 * @return The bytes of the datagram (> 0); 0 on time-out or for a datagram without an IPv4 sender
 * (it is dropped); negative on error or for a bad socket.
 */
KIVO_API int32_t kivo_socket_recvfrom(kivo_handle_t handle, void *buf, uint32_t len, uint32_t *addr,
                                      uint16_t *port, uint32_t timeout_ms);
/**
 * @brief Sends bytes (send() with MSG_NOSIGNAL); a vanished peer gives -1 (EPIPE), never a signal.
 * @param handle The socket.
 * @param buf    The bytes.
 * @param len    How many.
 * @return The bytes sent, which may be fewer than @p len; -1 for a bad socket or an error (errno
 * set).
 */
KIVO_API int32_t kivo_socket_send(kivo_handle_t handle, const void *buf, int32_t len);
/**
 * @brief Sends one IPv4 datagram.
 * @param handle The socket.
 * @param buf    The bytes.
 * @param len    How many.
 * @param addr   The destination address (network order).
 * @param port   The destination port (network order).
 * @return The bytes sent; -1 for a bad socket or an error (errno set).
 */
KIVO_API int32_t kivo_socket_sendto(kivo_handle_t handle, const void *buf, uint32_t len,
                                    uint32_t addr, uint16_t port);
/**
 * @brief Builds one IPv4/UDP packet (checksums included, don't-fragment, TTL 64) and sends it
 * through a link-layer socket on one interface, as a DHCP client does before it has an address.
 * Needs the privilege for raw sockets.
 * @param if_index The interface index.
 * @param dst_mac  The destination hardware address (6 bytes).
 * @param dst_ip   Destination address (network order).
 * @param dst_port Destination port (network order).
 * @param src_ip   Source address (network order).
 * @param src_port Source port (network order).
 * @param data     The payload.
 * @param len      At most 512 bytes.
 * @return The bytes sent (@p len + 28); -1 for a longer payload, a null address, or when the socket
 * cannot be opened, bound or sent on (TRACE lines).
 */
KIVO_API int32_t kivo_socket_send_raw_udp(uint32_t if_index, const uint8_t dst_mac[6],
                                          uint32_t dst_ip, uint16_t dst_port, uint32_t src_ip,
                                          uint16_t src_port, const void *data, uint32_t len);

/**
 * @brief The broadcast address of the interface that holds the socket's own IPv4 address.
 * @param handle The socket, bound or connected.
 * @param bcast  Receives address | ~netmask (network order).
 * @return true when found; false for a null handle, an unbound socket, or an address of no
 * interface.
 */
KIVO_API bool kivo_socket_get_broadcast_addr(kivo_handle_t handle, uint32_t *bcast);
/**
 * @brief Whether @p addr is one of this machine's IPv4 addresses (from the snapshot taken at
 * start).
 * @param addr The address (network order).
 * @return true when an interface has it. Thread-safe.
 */
KIVO_API bool kivo_socket_is_this_site_addr(uint32_t addr);
/**
 * @brief The socket's own IPv4 address.
 * @param handle The socket.
 * @return The address (network order); 0 for a null handle or when it cannot be read (a TRACE
 * line).
 */
KIVO_API uint32_t kivo_socket_get_sock_addr(kivo_handle_t handle);
/**
 * @brief The IPv4 address of a named interface.
 * @param ifname The interface name.
 * @return The address (network order); 0 when the interface has none or the request fails.
 */
KIVO_API uint32_t kivo_socket_get_if_addr(const char *ifname);
/**
 * @brief The calling thread's errno, as the last failed socket call left it.
 * @return errno.
 */
KIVO_API int32_t kivo_socket_errno(void);
/**
 * @brief The system's text for the calling thread's errno.
 * @return A text owned by the C library; do not free it.
 */
KIVO_API const char *kivo_socket_errstr(void);

/**
 * @brief 64-bit host to network order (bytes reversed on a little-endian host).
 * @param value The value.
 * @return The value in network order.
 */
KIVO_API uint64_t kivo_htonll(uint64_t value);
/**
 * @brief 64-bit network to host order; the same operation as kivo_htonll().
 * @param value The value.
 * @return The value in host order.
 */
KIVO_API uint64_t kivo_ntohll(uint64_t value);
/**
 * @brief 32-bit host to network order.
 * @param value The value.
 * @return The value in network order.
 */
KIVO_API uint32_t kivo_htonl(uint32_t value);
/**
 * @brief 32-bit network to host order.
 * @param value The value.
 * @return The value in host order.
 */
KIVO_API uint32_t kivo_ntohl(uint32_t value);
/**
 * @brief 16-bit host to network order.
 * @param value The value.
 * @return The value in network order.
 */
KIVO_API uint16_t kivo_htons(uint16_t value);
/**
 * @brief 16-bit network to host order.
 * @param value The value.
 * @return The value in host order.
 */
KIVO_API uint16_t kivo_ntohs(uint16_t value);
/**
 * @brief The IPv4 address of a dotted text, as inet_addr().
 * @param text The text.
 * @return The address (network order); INADDR_NONE (0xFFFFFFFF) for null or text that is not an
 * address (so "255.255.255.255" cannot be told from a failure).
 */
KIVO_API uint32_t kivo_inet_addr(const char *text);
/**
 * @brief Parses IPv6 text.
 * @param text The text.
 * @param buf  Receives 16 bytes in network order.
 * @return true when parsed; false for null or text that is not an IPv6 address.
 */
KIVO_API bool kivo_inet6_addr(const char *text, uint8_t buf[16]);
/**
 * @brief The dotted text of an IPv4 address.
 * @param addr The address (network order).
 * @return The calling thread's buffer, overwritten by its next call (do not free it).
 */
KIVO_API const char *kivo_inet_ntoa(uint32_t addr);
/**
 * @brief Writes the text of an IPv6 address.
 * @param addr 16 bytes in network order.
 * @param buf  Room for @p len bytes (46 hold any address).
 * @param len  The size of @p buf.
 * @return @p buf; null for a null argument or a buffer too small.
 */
KIVO_API const char *kivo_inet6_ntoa(const uint8_t addr[16], char *buf, uint32_t len);
/**
 * @brief Writes the text of an IPv4 (@p family 4) or IPv6 (any other value) address.
 * @param addr   4 or 16 bytes in network order.
 * @param family 4 for IPv4, anything else for IPv6.
 * @param buf    Room for @p len bytes.
 * @param len    The size of @p buf.
 * @return @p buf; null for a null argument or a buffer too small.
 */
KIVO_API const char *kivo_inet_ntop(const void *addr, int family, char *buf, uint32_t len);
/**
 * @brief Parses address text as IPv4 (@p size 4) or IPv6 (@p size 16).
 * @param text The text.
 * @param buf  Receives @p size bytes in network order.
 * @param size 4 or 16.
 * @return 0 when parsed; -1 for another size, null, or text that is not such an address.
 */
KIVO_API int kivo_inet_pton(const char *text, void *buf, int size);

/**
 * @brief The hardware (Ethernet) address of an interface.
 * @param ifname The interface name.
 * @param hwaddr Receives 6 bytes.
 * @return true; false for a null or too long name, an interface without an Ethernet address or when
 * the request fails.
 */
KIVO_API bool kivo_if_get_hwaddr(const char *ifname, uint8_t hwaddr[6]);
/**
 * @brief The hardware address of the @p index-th physical interface (named e..., not virtual, in
 * name order).
 * @param index  0 for the first.
 * @param hwaddr Receives 6 bytes.
 * @return true; false when there is no such interface or its address cannot be read.
 */
KIVO_API bool kivo_if_get_hwaddr_of_physical_if(int index, uint8_t hwaddr[6]);
/**
 * @brief The IPv4 address of an interface.
 * @param ifname The interface name.
 * @return The address (network order); 0 when it has none, for a bad name, or when the request
 * fails.
 */
KIVO_API uint32_t kivo_if_get_ip(const char *ifname);
/**
 * @brief The IPv4 netmask of an interface.
 * @param ifname The interface name.
 * @return The netmask (network order); 0 when it has none or the request fails.
 */
KIVO_API uint32_t kivo_if_get_netmask(const char *ifname);
/**
 * @brief The default gateway through an interface, from the kernel's routing table.
 * @param ifname The interface name.
 * @return The gateway's address (network order); 0 when there is none, for an unknown or null
 * name, or when the routing table cannot be read (an ERROR line).
 */
KIVO_API uint32_t kivo_if_get_gateway(const char *ifname);
/**
 * @brief The index of a named interface.
 * @param ifname The name.
 * @return The index; 0 for null or an unknown name.
 */
KIVO_API uint32_t kivo_if_nametoindex(const char *ifname);
/**
 * @brief The name of the interface with an index.
 * @param index  The index.
 * @param ifname Room for IF_NAMESIZE (16) bytes.
 * @return @p ifname; null for a null buffer or an unknown index.
 */
KIVO_API char *kivo_if_indextoname(uint32_t index, char *ifname);
/**
 * @brief Whether an interface is physical: its entry under /sys/class/net is not a link into the
 * virtual devices. A name without an entry counts as physical.
 * @param ifname The name; it is never used to build a path outside that directory.
 * @return true when physical or unknown; false for null, a virtual interface, or an unreadable
 * entry.
 */
KIVO_API bool kivo_if_is_physical(const char *ifname);
/**
 * @brief The name of the first physical interface (named e..., not virtual, in name order).
 * @param if_name Receives a new string owned by the caller (kivo_mem_free()); a string it held
 *                before is freed first, and it is null after a failure.
 * @return 0; KIVO_ERRLN for a null @p if_name, no physical interface, or exhausted memory.
 */
KIVO_API int32_t kivo_if_first_physical_name_get(char **if_name);

KIVO_END_DECLS

#endif /* KIVO_SOCKET_H_ */
