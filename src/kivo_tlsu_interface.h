/* libTlsUtil.so: TLS over a transport that is not a descriptor. The
 * connection layer of libKIVO loads this library at start-up, calls
 * tlsu_if_get() to fill the operations record below, and gives every TLS
 * handle a callback record through which all bytes move: the library never
 * touches a socket itself.
 *
 * This is our own implementation on OpenSSL; the record layout (offsets of
 * the entries) is the interface and must not change. */
#ifndef KIVO_TLSU_INTERFACE_H_
#define KIVO_TLSU_INTERFACE_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the TLS parameter record ("secret") ----------------------------------
 * Owned by the caller of kivo_conn_create / kivo_conn_server_create and
 * passed through unchanged, field by field, to tls_ctx_create. The files are
 * read while the context is made; nothing of the record is kept. */
typedef struct tlsu_secret {
  /* offset 0: PEM file with this end's certificate (and any intermediate
   * certificates after it). Required for a server; optional for a client
   * (then it presents none). */
  const char *cert_file;
  /* offset 8: PEM file with the private key of cert_file. Required when
   * cert_file is given. */
  const char *key_file;
  /* offset 16: verification mode, TLSU_VERIFY_*. 0 (the default) verifies
   * peers; only TLSU_VERIFY_NONE turns verification off. */
  uint32_t verify_mode;
  /* offset 24: PEM file with the trusted CA certificates. A client verifies
   * the server's chain against it (null: the system's default store). A
   * server given a CA file requires a client certificate and verifies it;
   * without one it asks for none. */
  const char *ca_file;
  /* offset 32: lowest protocol version accepted, as the two-byte wire
   * number (0x0303 TLS 1.2, 0x0304 TLS 1.3); 0 means TLS 1.2. Lower values
   * are refused: tls_ctx_create fails. */
  uint32_t min_version;
  /* offset 40: the name a client expects in the server's certificate: an
   * IP address text is matched against the certificate's IP address
   * entries, a host name against its DNS names (and sent as the server
   * name indication). Null: ONLY THE CHAIN IS CHECKED, so any certificate
   * of a trusted CA is accepted for any server; set it for every
   * connection where the peer's identity matters. Ignored by a server. */
  const char *peer_name;
  /* offset 48: time limit in milliseconds for one handshake (connect or
   * accept), so a silent peer cannot stall the caller; 0 means 10000. */
  uint32_t handshake_timeout_ms;
} tlsu_secret_t;

#define TLSU_VERIFY_PEER 0u /* verify the peer (the default) */
#define TLSU_VERIFY_NONE 1u /* accept any peer: explicit opt-out only */

#define TLSU_DEFAULT_HANDSHAKE_TIMEOUT_MS 10000u

/* ---- the callback record given to tls_create (64 bytes) ------------------ */
typedef struct tlsu_conn_cb {
  uint32_t cb; /* 64 */
  /* kind of the connection: 1 client, 2 server, 3 incoming. */
  uint32_t (*conn_kind)(void *conn);
  /* the connection's TLS handle. */
  void *(*conn_tls)(void *conn);
  /* destroys a connection made by conn_accept. */
  void (*conn_destroy)(void *conn);
  /* connects the client's transport: 0 connected, negative on failure. */
  int32_t (*conn_connect)(void *conn);
  /* accepts one connection on a server: a new incoming connection whose
   * TLS handle the library then shakes hands on, or null. */
  void *(*conn_accept)(void *server);
  /* sends: bytes sent (possibly fewer than len), or negative. */
  int32_t (*conn_send)(void *conn, const uint8_t *buf, int32_t len);
  /* receives: > 0 bytes, 0 when timeout_ms passed, negative on error or end
   * of stream. */
  int32_t (*conn_recv)(void *conn, uint8_t *buf, uint32_t len, uint32_t timeout_ms);
} tlsu_conn_cb_t;

/* ---- the operations record filled by tlsu_if_get (320 bytes) -------------
 * The caller zeroes it and stores 320 in `cb` first. Unused slots stay 0. */
typedef struct tlsu_if {
  uint32_t cb; /* offset 0: 320 */
  uint32_t reserved0;
  void *reserved8;
  /* offsets 16 and 24: authenticated encryption of stored items with a key
   * derived from `key_text` (any text, the device's identity). Each takes
   * the input and its length and writes to `out`, of `out_size` bytes; the
   * result is the number of bytes written, 0 on failure. tls_encrypt needs
   * in_len + TLSU_CIPHER_OVERHEAD bytes of room; tls_decrypt fails (0) for
   * an item that was changed, cut short, or made with another key text,
   * and writes nothing to `out` then. An empty plaintext decrypts to 0
   * bytes, which reads as a failure: store no empty items. */
  uint32_t (*tls_decrypt)(const char *key_text, const uint8_t *in, uint32_t in_len, uint8_t *out,
                          uint32_t out_size);
  uint32_t (*tls_encrypt)(const char *key_text, const uint8_t *in, uint32_t in_len, uint8_t *out,
                          uint32_t out_size);
  void *reserved32[11]; /* offsets 32 .. 112 */
  /* offset 120: text of a certificate from tls_peer_cert, valid until the
   * same thread calls it again; null for null. */
  const char *(*tls_cert_text)(void *cert);
  void *reserved128[9]; /* offsets 128 .. 192 */
  /* offset 200: a context from the seven fields of a tlsu_secret_t, or
   * null (the reason is in the OpenSSL error queue, see tls_print_errors).
   * A context made with a certificate serves; without one it connects. */
  void *(*tls_ctx_create)(const char *cert_file, const char *key_file, uint32_t verify_mode,
                          const char *ca_file, uint32_t min_version, const char *peer_name,
                          uint32_t handshake_timeout_ms);
  /* offset 208: null is ignored. The context must outlive its handles. */
  void (*tls_ctx_destroy)(void *ctx);
  /* offset 216: a TLS handle for `conn` whose bytes move through `cb`
   * (copied), or null. */
  void *(*tls_create)(void *ctx, const tlsu_conn_cb_t *cb, void *conn);
  /* offset 224: sends the closing alert when the handshake was done (as far
   * as conn_send takes it; the connection layer gives it no time to wait),
   * then frees the handle; null is ignored. */
  void (*tls_destroy)(void *tls);
  /* offset 232: connects the transport (conn_connect) and shakes hands as
   * client: 0, or a negative result for tls_get_error. */
  int32_t (*tls_connect)(void *tls);
  /* offset 240: on a server's handle: accepts one connection (conn_accept)
   * and shakes hands on the new connection's handle within the handshake
   * time limit; the connection, or null (a failed one is destroyed through
   * conn_destroy). Several threads may run it at once on one server
   * handle (the connection layer shakes hands beside its accept loop). */
  void *(*tls_accept)(void *server_tls);
  void *reserved248;
  /* offset 256: name of the negotiated cipher, or "" before a handshake. */
  const char *(*tls_cipher_name)(void *tls);
  /* offset 264: the TLSU_ERROR_* code of a failed result of this handle. */
  int32_t (*tls_get_error)(void *tls, int32_t result);
  /* offset 272: text of a TLSU_ERROR_* code; never null. */
  const char *(*tls_error_string)(int32_t code);
  /* offset 280: > 0 bytes, 0 when timeout_ms passed without data, negative
   * on error or when the peer closed. One reader at a time; may run
   * alongside tls_write on another thread: neither holds the session while
   * it waits on the transport, and raw input is received only when the
   * session has used up what it had (at most 64 KiB are kept). */
  int32_t (*tls_read)(void *tls, uint8_t *buf, int32_t len, uint32_t timeout_ms);
  /* offset 288: writes all `len` bytes: len, or negative when the records
   * could not be sent whole (the session is then broken). Writers are
   * serialised by the caller. */
  int32_t (*tls_write)(void *tls, const uint8_t *buf, int32_t len);
  /* offset 296: the peer's certificate (owned by the handle), or null. */
  void *(*tls_peer_cert)(void *tls);
  void *reserved304;
  /* offset 312: writes and clears the calling thread's queued TLS errors on
   * standard error, one line each, tagged with the caller's position; only
   * when `level` is at most TLSU_LOG_LEVEL (default 3, error). */
  void (*tls_print_errors)(int32_t level, const char *file, int32_t line, const char *func);
} tlsu_if_t;

/* ---- the stored item format of tls_encrypt / tls_decrypt -----------------
 * Enough to read or write an item with any AES-GCM and HKDF implementation.
 *
 * Key: 32 bytes, HKDF-SHA256 (RFC 5869, extract then expand) with
 *   input key material  the bytes of `key_text`, without its terminator;
 *   salt                the 23 ASCII bytes "libTlsUtil storage salt";
 *   info                the 25 ASCII bytes "libTlsUtil storage key v1";
 *   length              32.
 * Neither label carries a terminator. The key text of a safe-zone item is
 * the device's "<model>_<mac>" text.
 *
 * Item: in_len + TLSU_CIPHER_OVERHEAD bytes, in this order:
 *   offset 0          1 byte, the format (TLSU_CIPHER_VERSION, 1);
 *   offset 1..12      12 bytes, the nonce (random for every item);
 *   offset 13         in_len bytes, the ciphertext (AES-256-GCM, as long as
 *                     the plaintext);
 *   last 16 bytes     the GCM tag.
 * The additional authenticated data is the one format byte at offset 0, so
 * a changed format byte fails the tag check as any other change does. An
 * item with another format byte, or shorter than TLSU_CIPHER_OVERHEAD, is
 * refused without decryption.
 *
 * Nothing else is bound to the item: not its name, the time, or a counter.
 * A valid item copied under another name, or an older item put back, reads
 * back without error; whoever stores items must protect where they live. */
#define TLSU_CIPHER_VERSION 1u
#define TLSU_CIPHER_OVERHEAD 29u

/* Results of tls_get_error (the OpenSSL SSL_ERROR_* numbers). */
#define TLSU_ERROR_NONE 0
#define TLSU_ERROR_SSL 1
#define TLSU_ERROR_WANT_READ 2
#define TLSU_ERROR_WANT_WRITE 3
#define TLSU_ERROR_SYSCALL 5
#define TLSU_ERROR_ZERO_RETURN 6
/* Our own: the handshake did not finish within its time limit. */
#define TLSU_ERROR_TIMEOUT 100

/* Fills `ops` (whose `cb` must be at least 320): 0, or negative. */
typedef int32_t (*tlsu_if_get_fn)(tlsu_if_t *ops);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_TLSU_INTERFACE_H_ */
