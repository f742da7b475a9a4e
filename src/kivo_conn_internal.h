// Connection objects and the binding to the TLS library, shared by the
// client, server and TLS files of the connection layer. Not installed.
#ifndef KIVO_CONN_INTERNAL_H_
#define KIVO_CONN_INTERNAL_H_

#include <pthread.h>

#include <atomic>
#include <vector>

#include "kivo_conn.h"
#include "kivo_deadline.h"
#include "kivo_socket_internal.h"
#include "kivo_sync_internal.h"
#include "kivo_tlsu_interface.h"

// Set in a caller's stack frame while it runs a callback of an object; the
// object's destroy marks it, so the caller touches nothing afterwards.
struct kivo_conn_guard {
  pthread_t thread;
  bool gone = false;
  kivo_conn_guard *next = nullptr;
};

struct kivo_conn {
  // The fields of every connection, in their documented order.
  uint32_t kind = 0;
  kivo_handle_t sock = KIVO_INVALID_HANDLE;
  std::atomic<uint32_t> timeout{0};
  std::atomic<uint8_t> is_connected{0};
  void *tls_ctx_h = nullptr;
  void *tls_h = nullptr;
  kivo_conn_on_connect_t on_connect = nullptr;
  kivo_conn_on_disconnect_t on_disconnect = nullptr;
  void *context = nullptr;
  char *bind_addr = nullptr;
  char *bind_port = nullptr;
  char *peer_addr = nullptr;
  char *peer_port = nullptr;
  char *name = nullptr;
  char *bind_name = nullptr;
  char *peer_name = nullptr;
  std::atomic<uint32_t> last_active_tick{0};

  // A server's fields.
  std::atomic<kivo_handle_t> thread{KIVO_INVALID_HANDLE};
  kivo::internal::CriticalSection conn_list_cs;
  kivo_handle_t conn_list KIVO_GUARDED_BY(conn_list_cs) = KIVO_INVALID_HANDLE;
  uint32_t last_stats_tick = 0;
  // Broken-connection routines and accept steps running callbacks of this
  // server; its destroy waits for those of other threads and marks those of
  // its own.
  kivo_conn_guard *svr_guards KIVO_GUARDED_BY(conn_list_cs) = nullptr;
  // Accepted connections are set up (TLS handshake, listing, on_connect) on
  // threads of their own, so the accept step only accepts. setup_mu guards
  // what follows; setup_cv signals its changes.
  kivo::internal::PosixMutex setup_mu;
  pthread_cond_t setup_cv;
  uint32_t setups KIVO_GUARDED_BY(setup_mu) = 0;      // setup threads running
  bool stopping KIVO_GUARDED_BY(setup_mu) = false;    // destroy has begun
  bool delivering KIVO_GUARDED_BY(setup_mu) = false;  // one on_connect at a time
  // Plain connections accepted by the loop thread wait here for the one
  // delivery thread, which runs while the server has a loop.
  std::vector<kivo_conn *> ready KIVO_GUARDED_BY(setup_mu);
  bool deliverer KIVO_GUARDED_BY(setup_mu) = false;  // the delivery thread runs
  // Setup threads that have finished with the server, to be joined.
  std::vector<pthread_t> setups_done KIVO_GUARDED_BY(setup_mu);
  // Connections in their handshake: destroy shuts their sockets down.
  std::vector<kivo_conn *> handshaking KIVO_GUARDED_BY(setup_mu);
  // Failed handshakes are reported at most kHandshakeWarnBurst a second.
  uint32_t warn_tick KIVO_GUARDED_BY(setup_mu) = 0;
  uint32_t warn_count KIVO_GUARDED_BY(setup_mu) = 0;
  uint32_t warn_dropped KIVO_GUARDED_BY(setup_mu) = 0;
  // Accepts failing for want of descriptors (the accepting thread only).
  kivo::internal::AcceptBackoff backoff;

  // How long one write may wait for the peer to take its bytes; 0: the
  // library's send deadline. A peer that stops reading cannot hold a
  // writer for ever.
  std::atomic<uint32_t> send_timeout_ms{0};
  // The end (monotonic ns) of the write in progress under TLS, which the
  // TLS library's sends share; 0 outside a write.
  std::atomic<uint64_t> tx_end_ns{0};
  // Set while a disconnect ends TLS: the closing alert is sent only if the
  // socket takes it at once.
  std::atomic<bool> closing{false};

  // Several threads use one connection (owner, reader, writers): writes and
  // the closing part of a disconnect are serialised by io_mu; state_mu
  // guards the flags below and is never held across a blocking call.
  kivo::internal::PosixMutex io_mu;
  kivo::internal::PosixMutex state_mu;
  pthread_cond_t state_cv;
  bool reading KIVO_GUARDED_BY(state_mu) = false;
  pthread_t reader KIVO_GUARDED_BY(state_mu){};
  bool writing KIVO_GUARDED_BY(state_mu) = false;
  bool disconnecting KIVO_GUARDED_BY(state_mu) = false;
  pthread_t disconnector KIVO_GUARDED_BY(state_mu){};
  // The frame of the disconnect that runs on_disconnect.
  kivo_conn_guard *cb_guard KIVO_GUARDED_BY(state_mu) = nullptr;
};

namespace kivo::conn_internal {

// How long one write waits for the peer to take its bytes (the keep-alive
// interval of the RPC endpoints above).
constexpr uint32_t kSendDeadlineMs = 10000;
// Tests shorten the send deadline; 0 restores it.
void testing_set_send_deadline_ms(uint32_t ms);

// The TLS library's operations; all null when it is not loaded.
const tlsu_if_t &tls();
// The callback record handed to tls_create.
const tlsu_conn_cb_t *tls_callbacks();

// Common creation of every kind; null on failure (`tls_ctx` is not
// destroyed here: the caller owns it until this succeeds).
kivo_conn_t *create(uint32_t kind, void *tls_ctx, kivo_handle_t sock, const char *bind_addr,
                    const char *bind_port, const char *peer_addr, const char *peer_port,
                    uint32_t timeout, kivo_conn_on_connect_t on_connect,
                    kivo_conn_on_disconnect_t on_disconnect, void *context);
// Frees the texts, locks and object (no callbacks, no TLS, no socket).
void release(kivo_conn_t *conn);
// A TLS context from a record, with the creation messages; null on failure.
void *tls_context(const void *secret);
// A client or server: its TLS context from `secret` (if any), then common
// creation; on failure the context is destroyed once and null returned.
kivo_conn_t *create_endpoint(uint32_t kind, const void *secret, const char *bind_addr,
                             const char *bind_port, const char *peer_addr, const char *peer_port,
                             uint32_t timeout, kivo_conn_on_connect_t on_connect,
                             kivo_conn_on_disconnect_t on_disconnect, void *context);
// Creates a socket: bound when an address is given, else of the peer's
// family; TCP when a port is given, else local.
kivo_handle_t socket_create(const char *bind_addr, const char *bind_port, const char *peer_addr,
                            const char *peer_port);
// The accept step's callback: a new incoming connection, or null.
void *accept_incoming(void *svr);
// Connects a client's transport over its address lists: 0 or KIVO_ERRLN.
int32_t connect_transport(kivo_conn_t *conn);
// Guard bookkeeping of a connection's disconnect (under state_mu).
void mark_gone(kivo_conn_guard *list);

// The time one write of this connection may take (milliseconds;
// KIVO_WAIT_FOREVER for none; 0 restores the library's send deadline).
void set_send_timeout(kivo_conn_t *conn, uint32_t timeout_ms);
// The deadline of a write that starts now.
kivo::internal::Deadline send_deadline(kivo_conn_t *conn);
// Sends all of `buf` on a socket, waiting for room until `deadline`;
// retries signals. The count sent; when short, errno is ETIMEDOUT for a
// passed deadline, else the send's error.
int32_t send_all(kivo_handle_t sock, const uint8_t *buf, int32_t len,
                 const kivo::internal::Deadline &deadline);
// A setup thread hands its accepted connection to the TLS library's accept
// through the accept callback: set before tls_accept, taken by the callback.
void set_preaccepted(kivo_conn_t *conn);
void *take_preaccepted();
// Called by the destroy callback: a connection whose handshake failed on
// this thread; records why, for the setup thread's report.
void handshake_failing(kivo_conn_t *conn);
// The second half of a disconnect whose caller has set `disconnecting`.
void disconnect_claimed(kivo_conn_t *conn);

}  // namespace kivo::conn_internal

#endif  // KIVO_CONN_INTERNAL_H_
