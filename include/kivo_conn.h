/**
 * @file kivo_conn.h
 * @brief Connections: clients, servers and accepted (incoming) connections
 * over TCP (IPv4 or IPv6 through the resolver) or local abstract names, with
 * an optional TLS layer from the run-time loaded TLS library and a server
 * loop that accepts on the caller's thread or on a thread of its own.
 *
 * Callbacks run with no lock of the library held. Texts returned by the
 * name functions are owned by the connection and live as long as it.
 */
#ifndef KIVO_CONN_H_
#define KIVO_CONN_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** A connection object. Not a handle: destroyed only by kivo_conn_destroy,
 * or kivo_conn_server_destroy for a server. */
typedef struct kivo_conn kivo_conn_t;

/** Called when a connection is made (client) or accepted (server, with the
 * new incoming connection). A non-zero result refuses the connection. No
 * lock of the library is held while it runs. */
typedef int (*kivo_conn_on_connect_t)(kivo_conn_t *conn, void *context);
/** Called once when a connected connection is disconnected; the connection
 * still reports connected during the call and may be destroyed by it. */
typedef void (*kivo_conn_on_disconnect_t)(kivo_conn_t *conn, void *context);

/** Kinds of connection. */
#define KIVO_CONN_KIND_CLIENT 1
#define KIVO_CONN_KIND_SERVER 2
#define KIVO_CONN_KIND_INCOMING 3

/** Time-out of every incoming connection, in milliseconds. */
#define KIVO_CONN_INCOMING_TIMEOUT_MS 30000u

/** The TLS parameter record ("secret"): seven fields that the library
 * passes through unchanged, in this order, to the TLS library's context
 * creation. Their meaning belongs to the TLS library (see its header). */
typedef struct kivo_conn_secret {
  const void *field0;  /* offset 0 */
  const void *field8;  /* offset 8 */
  uint32_t field16;    /* offset 16 */
  const void *field24; /* offset 24 */
  uint32_t field32;    /* offset 32 */
  const void *field40; /* offset 40 */
  uint32_t field48;    /* offset 48 */
} kivo_conn_secret_t;

/**
 * @brief Module start-up: loads the TLS library and fills its operations.
 * @return true always; without the TLS library plain connections still work
 *         and every creation with a TLS record fails.
 */
KIVO_API bool kivo_conn_init(void);
/** @brief Module shut-down: closes the TLS library if it was loaded. */
KIVO_API void kivo_conn_uninit(void);

/**
 * @brief Creates a client connection; it is not connected yet.
 * @param secret TLS parameters (caller-owned, read during the call only), or
 *        null for a plain connection; ignored without @p peer_port.
 * @param bind_addr own address (TCP) or own local name, or null. A local
 *        client without one gets a generated name "PROGRAM_PID_COUNTER".
 * @param bind_port own port, or null.
 * @param peer_addr one or more peer addresses (TCP) or local names,
 *        separated by any of "," ";" "|" " "; required.
 * @param peer_port one or more ports, same separators; null for local.
 * @param timeout connect time-out in milliseconds.
 * @param on_connect, on_disconnect optional callbacks; @p context is
 *        passed to both.
 * @return the connection, or null (no peer address, no TLS library for a
 *         TLS record, TLS context or memory failure). Texts are copied.
 */
KIVO_API kivo_conn_t *kivo_conn_create(const void *secret, const char *bind_addr,
                                       const char *bind_port, const char *peer_addr,
                                       const char *peer_port, uint32_t timeout,
                                       kivo_conn_on_connect_t on_connect,
                                       kivo_conn_on_disconnect_t on_disconnect, void *context);

/**
 * @brief Creates a server connection, bound and listening.
 * @param secret TLS parameters as for kivo_conn_create; ignored without
 *        @p port.
 * @param addr address (TCP) or local name to listen on.
 * @param port port (TCP), or null for a local name.
 * @param timeout wait of one accept step in milliseconds.
 * @param max_conn most accepted connections held at once (>= 1),
 *        handshakes in progress included. The listen backlog is the
 *        system's largest (SOMAXCONN), so bursts of peers are not dropped.
 * @param on_connect required: receives each accepted connection once it is
 *        up (after its TLS handshake), one at a time, on a thread of the
 *        server's (never the loop thread: the accept step only accepts); a
 *        non-zero result refuses it.
 * @param on_disconnect optional: receives each incoming connection that
 *        breaks, and then owns it (must destroy it); without it the library
 *        destroys broken connections.
 * @return the server, or null (no @p on_connect, @p max_conn 0, resolve,
 *         bind or listen failure, TLS failure, and with an ERROR a TLS
 *         record without a certificate). Each handshake runs beside the
 *         accept loop within the TLS library's limit; a failed one is
 *         logged as a WARN with the peer's address and the reason (at most
 *         a few a second). Out of descriptors, accepting pauses briefly
 *         (one WARN per burst) instead of spinning. Thread-safe with respect to
 *         other connections.
 */
KIVO_API kivo_conn_t *kivo_conn_server_create(const void *secret, const char *addr,
                                              const char *port, uint32_t timeout, uint32_t max_conn,
                                              kivo_conn_on_connect_t on_connect,
                                              kivo_conn_on_disconnect_t on_disconnect,
                                              void *context);

/**
 * @brief Connects a client, trying each peer address with each port in
 *        order until one connects; with TLS, then shakes hands (verifying
 *        the server unless the TLS record turns that off).
 * @return 0 when connected and on_connect accepted; a negative KIVO_ERRLN
 *         for a null or non-client connection, no address reachable, a
 *         failed handshake or a refusing on_connect (left disconnected).
 */
KIVO_API int32_t kivo_conn_connect(kivo_conn_t *conn);

/**
 * @brief Disconnects: ends TLS (the closing alert only if the socket takes
 *        it at once, so a peer that stopped reading cannot hold this call),
 *        closes the socket and, if it was connected, calls on_disconnect
 *        once. Null is ignored. May be called from any
 *        thread: a read in progress on another thread is woken by shutting
 *        the socket down and finishes before the socket is closed; writes
 *        are serialised with it.
 */
KIVO_API void kivo_conn_disconnect(kivo_conn_t *conn);

/**
 * @brief Destroys a client or incoming connection (disconnecting it first).
 *        Null is ignored. May be called from inside its own callbacks. No
 *        other thread may use the connection afterwards.
 */
KIVO_API void kivo_conn_destroy(kivo_conn_t *conn);

/**
 * @brief Destroys a server: stops its loop thread, ends the handshakes in
 *        progress, hands every listed incoming connection to on_disconnect
 *        (or destroys it) after detaching it from the server, and closes
 *        the socket. Null is ignored. May be called from inside the
 *        server's callbacks. Without on_disconnect the connections are the
 *        library's: a read or write of one in progress on another thread
 *        returns a negative result first, and none may be used after.
 */
KIVO_API void kivo_conn_server_destroy(kivo_conn_t *svr);

/**
 * @brief Reads what is available, waiting at most @p timeout_ms
 *        (0xFFFFFFFF without limit).
 * @return > 0 bytes read; 0 on time-out; < 0 on error or when the peer has
 *         closed, and then the connection has been disconnected (KIVO_ERRLN
 *         when not connected). One reader at a time.
 */
KIVO_API int32_t kivo_conn_read(kivo_conn_t *conn, uint8_t *buf, uint32_t len, uint32_t timeout_ms);

/**
 * @brief Writes the whole buffer. Thread-safe: writes from several threads
 *        are serialised and never interleave. A write waits for the peer
 *        to take its bytes at most the library's send deadline (10 s), so
 *        a peer that stops reading cannot hold the writer; signals are
 *        retried.
 * @return @p len; KIVO_ERRLN for @p len < 1 or a connection that is not
 *         connected; otherwise the failed send's negative result (errno
 *         ETIMEDOUT when the deadline passed): if nothing was sent on a
 *         plain connection it stays as it is; if part was sent the stream
 *         is torn, and a TLS session cannot go on after any failed write:
 *         then the connection is disconnected (on_disconnect is called).
 */
KIVO_API int32_t kivo_conn_write(kivo_conn_t *conn, const uint8_t *buf, int32_t len);

/**
 * @brief Runs one accept step on the caller's thread: waits up to the
 *        server's time-out for a connection and hands a plain one to
 *        on_connect here; a TLS one shakes hands on a thread of its own,
 *        which then calls on_connect.
 * @return 0; KIVO_ERRLN for a null server or while the loop thread runs.
 */
KIVO_API int32_t kivo_conn_server_loop(kivo_conn_t *svr);
/**
 * @brief Starts the thread "conn_server_loop_proc" running accept steps.
 * @return 0; KIVO_ERRLN if one runs already or it cannot be started.
 */
KIVO_API int32_t kivo_conn_server_loop_start(kivo_conn_t *svr);
/**
 * @brief Stops and joins the loop thread if one runs (from inside the loop
 *        thread: it ends after the current step).
 * @return 0; KIVO_ERRLN for null.
 */
KIVO_API int32_t kivo_conn_server_loop_stop(kivo_conn_t *svr);

/**
 * @brief The connection's name, "BIND<->PEER" of the two names below.
 * @return Text owned by the connection; null for null.
 */
KIVO_API const char *kivo_conn_name(kivo_conn_t *conn);
/**
 * @brief The own end as "ADDR:PORT", or "ADDR" without a port.
 * @return Text owned by the connection; null for null.
 */
KIVO_API const char *kivo_conn_bind_name(kivo_conn_t *conn);
/**
 * @brief The peer as "ADDR:PORT" (or "ADDR"); after a connect, the address
 *        and port that answered.
 * @return Text owned by the connection; null for null.
 */
KIVO_API const char *kivo_conn_peer_name(kivo_conn_t *conn);
/**
 * @brief Whether a server accepted this connection.
 * @return true for an incoming connection; false otherwise and for null.
 */
KIVO_API bool kivo_conn_is_incoming(kivo_conn_t *conn);
/**
 * @brief Whether the connection is connected. Any thread may ask.
 * @return true from a successful connect or accept until the end of the
 *         disconnect; false otherwise and for null.
 */
KIVO_API bool kivo_conn_is_connected(kivo_conn_t *conn);
/**
 * @brief Time since the last successful read or whole write.
 * @return Milliseconds; on the first call with no activity yet, starts the
 *         clock and returns 0. 0 for null.
 */
KIVO_API uint32_t kivo_conn_idle_time_ms(kivo_conn_t *conn);
/**
 * @brief The connection's time-out (connect, accept wait, or 30000 for an
 *        incoming connection).
 * @return Milliseconds; 0 for null.
 */
KIVO_API uint32_t kivo_conn_timeout_get(kivo_conn_t *conn);
/**
 * @brief Sets the time-out used by the next connect or accept step.
 * @return 0, or KIVO_ERRLN for null.
 */
KIVO_API int32_t kivo_conn_timeout_set(kivo_conn_t *conn, uint32_t timeout);

KIVO_END_DECLS

#endif /* KIVO_CONN_H_ */
