// Part of kivo_conn.h (init, uninit): the binding to the TLS library: loading it at start-up, its
// operations record, and the callbacks through which it moves the connections' bytes.
#include <string.h>

#include "kivo_conn_internal.h"
#include "kivo_dll.h"
#include "kivo_internal.h"
#include "kivo_socket.h"
#include "kivo_tlsu_binding.h"

namespace {

// Holds the process-wide link to the TLS library. Start-up fills the operations record that tls()
// exposes, and the callback record lets the library reach back into a connection for its kind,
// handle, transport and bytes. Both are shared by all connections, so they must outlive every TLS
// connection.
kivo_handle_t tls_dll = KIVO_INVALID_HANDLE;
tlsu_if_t tls_ops;

// How long a disconnect lets the closing alert wait for room.
constexpr uint32_t kClosingAlertWaitMs = 20;

uint32_t cb_kind(void *conn) { return static_cast<kivo_conn_t *>(conn)->kind; }

void *cb_tls(void *conn) { return static_cast<kivo_conn_t *>(conn)->tls_h; }

void cb_destroy(void *conn) {
  if (conn == nullptr) return;
  auto *c = static_cast<kivo_conn_t *>(conn);
  kivo::conn_internal::handshake_failing(c);
  kivo_conn_destroy(c);
}

// Lets the library open the transport itself; the result of connect_transport is passed on
// unchanged.
int32_t tlsu_conn_connect(void *c) {
  auto *conn = static_cast<kivo_conn_t *>(c);
  return kivo::conn_internal::connect_transport(conn);
}

void *tlsu_conn_accept(void *svr) {
  // A setup thread's handshake: the connection is accepted already.
  void *pre = kivo::conn_internal::take_preaccepted();
  if (pre != nullptr) return pre;
  return kivo::conn_internal::accept_incoming(svr);
}

// Sends what it can within the connection's send deadline (signals are
// retried); the closing alert of a disconnect only if it goes at once.
int32_t tlsu_conn_send(void *c, const uint8_t *buf, int32_t len) {
  auto *conn = static_cast<kivo_conn_t *>(c);
  KIVO_DEBUG("conn = [%p], sock = [%p], buf_len = [%d]", c, conn->sock, (int)len);
  kivo::internal::Deadline d = kivo::conn_internal::send_deadline(conn);
  uint64_t end = conn->tx_end_ns.load();
  if (conn->closing.load()) {
    d = kivo::internal::Deadline::after_ms(kClosingAlertWaitMs);
  } else if (end == UINT64_MAX) {
    d = kivo::internal::Deadline::forever();
  } else if (end != 0) {
    uint64_t now = kivo::internal::monotonic_now_ns();
    d = kivo::internal::Deadline::after_ns(end > now ? end - now : 0);
  }
  int32_t r = kivo::conn_internal::send_all(conn->sock, buf, len, d);
  return r > 0 ? r : -1;
}

int32_t tlsu_conn_recv(void *c, uint8_t *buf, uint32_t len, uint32_t timeout_ms) {
  auto *conn = static_cast<kivo_conn_t *>(c);
  KIVO_DEBUG("conn = [%p], sock = [%p], buf_len = [%d], timeout_ms = [%u]", c, conn->sock, (int)len,
             timeout_ms);
  return kivo_socket_recv(conn->sock, buf, len, timeout_ms);
}

// Entries are positional and must follow the field order of tlsu_conn_cb_t, after the record's own
// size.
const tlsu_conn_cb_t kCallbacks = {
    sizeof(tlsu_conn_cb_t), cb_kind,          cb_tls,         cb_destroy,
    tlsu_conn_connect,      tlsu_conn_accept, tlsu_conn_send, tlsu_conn_recv,
};

}  // namespace

namespace kivo::conn_internal {

const tlsu_if_t &tls() { return tls_ops; }

const tlsu_conn_cb_t *tls_callbacks() { return &kCallbacks; }

}  // namespace kivo::conn_internal

extern "C" {

bool kivo_conn_init(void) try {
  KIVO_TRACE("");
  // A missing library is not an error here: plain connections work.
  kivo::internal::tlsu_bind(&tls_dll, &tls_ops);
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_conn_uninit(void) try {
  KIVO_TRACE("");
  memset(&tls_ops, 0, sizeof(tls_ops));
  if (tls_dll != KIVO_INVALID_HANDLE) {
    kivo_dll_close(tls_dll);
    tls_dll = KIVO_INVALID_HANDLE;
  }
}
KIVO_CATCH_ALL()

}  // extern "C"
