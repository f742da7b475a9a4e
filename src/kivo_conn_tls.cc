// The binding to the TLS library: loading it at start-up, its operations
// record, and the callbacks through which it moves the connections' bytes.
#include <string.h>

#include "kivo_conn_internal.h"
#include "kivo_dll.h"
#include "kivo_internal.h"
#include "kivo_socket.h"
#include "kivo_tlsu_binding.h"

namespace {

kivo_handle_t tls_dll = KIVO_INVALID_HANDLE;
tlsu_if_t tls_ops;

uint32_t cb_kind(void *conn) { return static_cast<kivo_conn_t *>(conn)->kind; }

void *cb_tls(void *conn) { return static_cast<kivo_conn_t *>(conn)->tls_h; }

void cb_destroy(void *conn) {
  if (conn != nullptr) kivo_conn_destroy(static_cast<kivo_conn_t *>(conn));
}

int32_t tlsu_conn_connect(void *c) {
  auto *conn = static_cast<kivo_conn_t *>(c);
  return kivo::conn_internal::connect_transport(conn);
}

void *tlsu_conn_accept(void *svr) { return kivo::conn_internal::accept_incoming(svr); }

int32_t tlsu_conn_send(void *c, const uint8_t *buf, int32_t len) {
  auto *conn = static_cast<kivo_conn_t *>(c);
  KIVO_DEBUG("conn = [%p], sock = [%p], buf_len = [%d]", c, conn->sock, (int)len);
  return kivo_socket_send(conn->sock, buf, len);
}

int32_t tlsu_conn_recv(void *c, uint8_t *buf, uint32_t len, uint32_t timeout_ms) {
  auto *conn = static_cast<kivo_conn_t *>(c);
  KIVO_DEBUG("conn = [%p], sock = [%p], buf_len = [%d], timeout_ms = [%u]", c, conn->sock, (int)len,
             timeout_ms);
  return kivo_socket_recv(conn->sock, buf, len, timeout_ms);
}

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
