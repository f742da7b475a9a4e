// RPC endpoints: servers, clients and incoming endpoints made and
// destroyed, their links, and the exports that drive them.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "kivo_conn.h"
#include "kivo_event.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_rpc.h"
#include "kivo_rpc_endpoint.h"
#include "kivo_rpc_internal.h"
#include "kivo_str.h"
#include "kivo_sync_internal.h"
#include "kivo_thread.h"

// Carries requests and replies as length-prefixed frames over a connection, with one Endpoint type
// for servers, clients and a server's incoming connections. Clients and incoming endpoints advance
// in turns: rpc_conn_turn reconnects or reads, rpc_rx_fsm cuts the bytes into frames, and
// dispatch_frame answers a request or hands a reply to its waiting sender. kivo_rpc_msg_send
// registers a Pending record before it writes, then waits for the loop thread or runs turns
// itself. Callbacks may destroy the endpoint during a turn, which the thread's TurnFrame list
// records. g_link_lock guards the links between servers and incoming endpoints, pending_lock the
// pending table.
static_assert(sizeof(KIVO_RPC_CALLBACK) == 48, "the callback record is 48 bytes");

namespace kivo::internal::rpc {

namespace {

// Loop starts still to fail on purpose (tests).
std::atomic<int> g_fail_loop_starts{0};

char *dup_text(const char *s) { return s != nullptr ? kivo_str_dup(s) : nullptr; }

// The file state of an endpoint handle, for the file exports: the file code
// is handed it and never looks endpoints up. Null (with a DEBUG line) for
// anything else.
kivo::internal::RpcFileState *endpoint_files(kivo_handle_t endpoint) {
  KIVO_HANDLE_CHECK(Endpoint, ep, endpoint, KIVO_HANDLE_TYPE_RPC, nullptr);
  return &ep->files;
}

Endpoint *rpc_object_create(uint32_t obj_type, const void *secret, kivo_conn_t *conn_h,
                            const char *bind_addr, const char *bind_port, const char *peer_addr,
                            const char *peer_port, uint32_t timeout, uint32_t max_conn,
                            const KIVO_RPC_CALLBACK *cb, void *context);

int on_conn_connect(kivo_conn_t *conn, void *context) {
  auto *ep = static_cast<Endpoint *>(context);
  KIVO_DEBUG("[%s]", kivo_conn_name(conn));
  if (ep->obj_type != RPC_OBJ_TYPE_SERVER) {
    if (ep->callbacks.on_connect != nullptr) ep->callbacks.on_connect(ep, ep->context);
    return 0;
  }
  const char *peer = kivo_conn_peer_name(conn);
  KIVO_DEBUG("[%s] incoming connect from [%s]", ep->name, peer);
  if (ep->callbacks.on_peer_connecting == nullptr) {
    KIVO_WARN("[%s] no on_peer_connecting: peer %s refused", ep->name, peer);
    return KIVO_ERRLN;
  }
  Endpoint *in =
      rpc_object_create(RPC_OBJ_TYPE_SERVER_CONN, nullptr, conn, nullptr, nullptr, nullptr, nullptr,
                        kivo_conn_timeout_get(conn), 0, nullptr, nullptr);
  RVON(in, KIVO_ERRLN);
  {
    kivo::internal::CriticalSectionLock guard(&g_link_lock);
    in->server = ep;
  }
  kivo::internal::rpc_file_state_copy_callbacks(&in->files, &ep->files);
  int r = ep->callbacks.on_peer_connecting(ep, ep->context, peer, in, &in->callbacks, &in->context);
  if (r != 0) {
    KIVO_DEBUG("[%s] on_peer_connecting return [%d], drop peer(%s) connecting request", ep->name, r,
               peer);
    in->conn = nullptr;  // the connection layer destroys the refused connection
    destroy_endpoint(in);
    return KIVO_ERRLN;
  }
  in->callbacks.size = sizeof(KIVO_RPC_CALLBACK);
  {
    kivo::internal::CriticalSectionLock guard(&g_link_lock);
    kivo_hash_add_ex(ep->peers, &conn, sizeof(conn), in);
  }
  touch(in);
  in->accepting = true;
  if (in->callbacks.on_connect != nullptr) in->callbacks.on_connect(in, in->context);
  in->accepting = false;
  if (!in->loop_failed.load()) return 0;
  // The application asked for a loop thread and none could start: nothing
  // would ever read this peer, so it is dropped and reported rather than
  // left connected and silent.
  KIVO_WARN("[%s] peer %s dropped: its loop thread could not start", ep->name, peer);
  {
    kivo::internal::CriticalSectionLock guard(&g_link_lock);
    kivo_hash_remove_ex(ep->peers, &conn, sizeof(conn));
    in->server = nullptr;
  }
  in->conn = nullptr;  // the connection layer destroys the refused connection
  connection_lost(in);
  if (in->callbacks.on_disconnect != nullptr) {
    in->callbacks.on_disconnect(in, in->context);
  } else {
    destroy_endpoint(in);
  }
  return KIVO_ERRLN;
}

void on_conn_disconnect(kivo_conn_t *conn, void *context) {
  auto *ep = static_cast<Endpoint *>(context);
  KIVO_DEBUG("[%s] rpc = [%p]", ep_conn_name(ep), ep);
  if (ep->obj_type != RPC_OBJ_TYPE_SERVER) {
    connection_lost(ep);
    if (!ep->destroying.load() && ep->callbacks.on_disconnect != nullptr &&
        kivo_conn_is_connected(ep->conn)) {
      ep->callbacks.on_disconnect(ep, ep->context);
    }
    return;
  }
  Endpoint *in;
  {
    kivo::internal::CriticalSectionLock guard(&g_link_lock);
    in = static_cast<Endpoint *>(kivo_hash_remove_ex(ep->peers, &conn, sizeof(conn)));
    if (in != nullptr) in->server = nullptr;
  }
  if (in != nullptr) connection_lost(in);
  if (in != nullptr && !in->destroying.load() && in->callbacks.on_disconnect != nullptr &&
      kivo_conn_is_connected(conn)) {
    in->callbacks.on_disconnect(in, in->context);
  }
}

Endpoint *rpc_object_create(uint32_t obj_type, const void *secret, kivo_conn_t *conn_h,
                            const char *bind_addr, const char *bind_port, const char *peer_addr,
                            const char *peer_port, uint32_t timeout, uint32_t max_conn,
                            const KIVO_RPC_CALLBACK *cb, void *context) {
  RVOF(RPC_OBJ_TYPE_SERVER_CONN == obj_type ? conn_h != ((void *)0) : ((void *)0) == conn_h, NULL);
  Endpoint *rpc = kivo::internal::handle_new<Endpoint>(KIVO_HANDLE_TYPE_RPC);
  RVON(rpc, NULL);
  endpoint_unshared(rpc);
  endpoint_unlinked(rpc);
  rpc->obj_type = obj_type;
  rpc->max_conn_count = 100;
  rpc->bind_addr = dup_text(bind_addr);
  rpc->bind_port = dup_text(bind_port);
  rpc->peer_addr = dup_text(peer_addr);
  rpc->peer_port = dup_text(peer_port);
  rpc->keep_alive_ms = kKeepAliveMs;
  rpc->callbacks.size = sizeof(KIVO_RPC_CALLBACK);
  if (cb != nullptr) {
    if (cb->size >= sizeof(KIVO_RPC_CALLBACK)) {
      memcpy(&rpc->callbacks, cb, sizeof(KIVO_RPC_CALLBACK));
      rpc->context = context;
    } else {
      KIVO_WARN("KIVO_RPC_CALLBACK size too small!");
    }
  }
  do {
    if (obj_type == RPC_OBJ_TYPE_SERVER) {
      char name[512];
      snprintf(name, sizeof(name), "%s%s%s", bind_addr != nullptr ? bind_addr : "",
               bind_port != nullptr ? ":" : "", bind_port != nullptr ? bind_port : "");
      rpc->name = kivo_str_dup(name);
      rpc->peers = kivo_hash_create(16);
      BON(rpc->name);
      BON(rpc->peers);
    }
    rpc->in_buf = static_cast<uint8_t *>(kivo_mem_alloc(kReadChunk));
    BON(rpc->in_buf);
    rpc->pending = kivo_hash_create(16);
    BON(rpc->pending);
    rpc->park = kivo_event_create(false, false);
    BON(rpc->park);
    rpc->rx_mu.init();
    rpc->tx_mu.init();
    pthread_cond_init(&rpc->tx_cv, nullptr);
    rpc->tx_cv_made = true;
    BOF(rpc->pending_lock.create());
    BOF(kivo::internal::rpc_file_state_init(&rpc->files));
    if (obj_type == RPC_OBJ_TYPE_SERVER_CONN) {
      rpc->conn = conn_h;
    } else if (obj_type == RPC_OBJ_TYPE_SERVER) {
      rpc->conn = kivo_conn_server_create(secret, bind_addr, bind_port, timeout, max_conn,
                                          on_conn_connect, on_conn_disconnect, rpc);
      BON(rpc->conn);
    } else {
      rpc->conn = kivo_conn_create(secret, bind_addr, bind_port, peer_addr, peer_port, timeout,
                                   on_conn_connect, on_conn_disconnect, rpc);
      BON(rpc->conn);
    }
    return rpc;
  } while (0);
  if (obj_type == RPC_OBJ_TYPE_SERVER_CONN) rpc->conn = nullptr;  // stays the caller's
  destroy_endpoint(rpc);
  return nullptr;
}

}  // namespace

void destroy_endpoint(Endpoint *rpc) {
  KIVO_DEBUG("rpc_h = [%p]", rpc);
  mark_destroyed(rpc);
  // A disconnect reported on two threads at once may make an application
  // destroy twice: the second call leaves the work to the first, which joins
  // the loop thread before it frees anything.
  if (rpc->destroying.exchange(true)) return;
  endpoint_unshared(rpc);
  // Wake a loop thread blocked in a read, so the join below does not wait
  // out the read time-out; no callback runs while destroying.
  if (rpc->obj_type != RPC_OBJ_TYPE_SERVER && rpc->conn != nullptr &&
      rpc->thread.load() != KIVO_INVALID_HANDLE && !on_own_loop_thread(rpc)) {
    kivo_conn_disconnect(rpc->conn);
  }
  if (kivo_handle_t t = rpc->thread.exchange(KIVO_INVALID_HANDLE)) {
    if (rpc->park != KIVO_INVALID_HANDLE) kivo_event_set(rpc->park);  // a parked loop ends now
    // From its own thread the stop takes effect after this pass.
    kivo_thread_stop(t);
  }
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) {
    kivo_conn_server_destroy(rpc->conn);
    kivo::internal::CriticalSectionLock guard(&g_link_lock);
    // Incoming endpoints stay the application's; they no longer have a server.
    for (kivo_hash_item_t *it = kivo_hash_item_next(rpc->peers, nullptr); it != nullptr;
         it = kivo_hash_item_next(rpc->peers, it)) {
      static_cast<Endpoint *>(kivo_hash_item_value(it))->server = nullptr;
    }
    kivo_hash_destroy(rpc->peers);
  } else {
    if (rpc->obj_type == RPC_OBJ_TYPE_SERVER_CONN) {
      kivo::internal::CriticalSectionLock guard(&g_link_lock);
      if (rpc->server != nullptr && rpc->conn != nullptr) {
        kivo_hash_remove_ex(rpc->server->peers, &rpc->conn, sizeof(rpc->conn));
      }
      rpc->server = nullptr;
    }
    if (rpc->conn != nullptr) KIVO_DEBUG("[%s]", kivo_conn_name(rpc->conn));
    kivo_conn_destroy(rpc->conn);
  }
  if (rpc->pending != KIVO_INVALID_HANDLE) kivo_hash_destroy(rpc->pending);
  if (rpc->park != KIVO_INVALID_HANDLE) kivo_event_destroy(rpc->park);
  if (rpc->tx_cv_made) pthread_cond_destroy(&rpc->tx_cv);
  {
    kivo::internal::PosixMutexLock tx(&rpc->tx_mu);
    kivo_mem_free(rpc->tx_buf);
    kivo_mem_free(rpc->tx_spare);
  }
  if (rpc->pending_lock.handle() != KIVO_INVALID_HANDLE) rpc->pending_lock.destroy();
  kivo::internal::rpc_file_state_destroy(&rpc->files);
  kivo_mem_free(rpc->rx_buf);
  kivo_mem_free(rpc->in_buf);
  kivo_mem_free(rpc->cork);
  kivo_mem_free(rpc->bind_addr);
  kivo_mem_free(rpc->bind_port);
  kivo_mem_free(rpc->peer_addr);
  kivo_mem_free(rpc->peer_port);
  kivo_mem_free(rpc->name);
  rpc->header.handle_type = 0;
  kivo::internal::handle_delete(rpc);
}

}  // namespace kivo::internal::rpc

using namespace kivo::internal::rpc;  // NOLINT: the exports below are its face

namespace kivo::internal {

void rpc_testing_fail_loop_starts(int n) { g_fail_loop_starts.store(n); }

uint32_t rpc_testing_rx_capacity(kivo_handle_t endpoint) {
  KIVO_HANDLE_CHECK(Endpoint, ep, endpoint, KIVO_HANDLE_TYPE_RPC, 0);
  endpoint_unshared(ep);  // tests look at endpoints no loop drives
  return ep->rx_cap;
}

}  // namespace kivo::internal

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_RPC, kivo_rpc_destroy);

extern "C" {

bool kivo_rpc_init(void) try {
  KIVO_TRACE("");
  return g_link_lock.handle() != KIVO_INVALID_HANDLE || g_link_lock.create();
}
KIVO_CATCH_ALL(false)

void kivo_rpc_uninit(void) try { KIVO_TRACE(""); }
KIVO_CATCH_ALL()

int32_t kivo_rpc_server_create(const void *secret, const char *bind_addr, const char *bind_port,
                               uint32_t timeout, uint32_t max_conn, const KIVO_RPC_CALLBACK *cb,
                               void *context, kivo_handle_t *rpc_h) {
  RVON(rpc_h, KIVO_ERRLN);
  Endpoint *rpc = rpc_object_create(RPC_OBJ_TYPE_SERVER, secret, nullptr, bind_addr, bind_port,
                                    nullptr, nullptr, timeout, max_conn, cb, context);
  RVON(rpc, KIVO_ERRLN);
  *rpc_h = rpc;
  return 0;
}

int32_t kivo_rpc_client_create(const void *secret, const char *bind_addr, const char *bind_port,
                               const char *peer_addr, const char *peer_port, uint32_t timeout,
                               const KIVO_RPC_CALLBACK *cb, void *context, kivo_handle_t *rpc_h) {
  RVON(rpc_h, KIVO_ERRLN);
  Endpoint *rpc = rpc_object_create(RPC_OBJ_TYPE_CLIENT, secret, nullptr, bind_addr, bind_port,
                                    peer_addr, peer_port, timeout, 0, cb, context);
  RVON(rpc, KIVO_ERRLN);
  *rpc_h = rpc;
  return 0;
}

bool kivo_rpc_destroy(kivo_handle_t rpc_h) {
  // A handle that fails the check gives false. Otherwise the result is true, also when another
  // thread is already destroying the endpoint.
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, false);
  destroy_endpoint(rpc);
  return true;
}

int32_t kivo_rpc_loop(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, KIVO_ERRLN);
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) return kivo_conn_server_loop(rpc->conn);
  if (rpc->obj_type == RPC_OBJ_TYPE_CLIENT || rpc->obj_type == RPC_OBJ_TYPE_SERVER_CONN) {
    // Runs a single turn, so the caller has to repeat the call. The result is 0 whatever the turn
    // did, even if a callback destroyed the endpoint.
    rpc_conn_turn(rpc);
    return 0;
  }
  return KIVO_ERRLN;
}

int32_t kivo_rpc_loop_start(kivo_handle_t rpc_h) {
  KIVO_DEBUG("rpc_h = [%p]", rpc_h);
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, KIVO_ERRLN);
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) return kivo_conn_server_loop_start(rpc->conn);
  if (rpc->obj_type != RPC_OBJ_TYPE_CLIENT && rpc->obj_type != RPC_OBJ_TYPE_SERVER_CONN)
    return KIVO_ERRLN;
  RVOF(KIVO_INVALID_HANDLE == rpc->thread, KIVO_ERRLN);
  rpc->loop_running.store(true);
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER_CONN && g_fail_loop_starts.load() > 0 &&
      g_fail_loop_starts.fetch_sub(1) > 0) {
    rpc->thread = KIVO_INVALID_HANDLE;
  } else {
    rpc->thread = kivo_thread_start(rpc_conn_proc, rpc, nullptr, 0, "rpc_conn_proc");
  }
  if (rpc->thread == KIVO_INVALID_HANDLE) {
    rpc->loop_running.store(false);
    KIVO_ERROR("[%s] loop thread rpc_conn_proc cannot start", ep_conn_name(rpc));
    // From the accept step, the peer is dropped once its callbacks return.
    if (rpc->accepting) rpc->loop_failed.store(true);
  }
  RVOF(rpc->thread != KIVO_INVALID_HANDLE, KIVO_ERRLN);
  return 0;
}

int32_t kivo_rpc_loop_stop(kivo_handle_t rpc_h) {
  KIVO_DEBUG("rpc_h = [%p]", rpc_h);
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, KIVO_ERRLN);
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) return kivo_conn_server_loop_stop(rpc->conn);
  RVOF(rpc->thread != KIVO_INVALID_HANDLE, KIVO_ERRLN);
  // The handle is taken out in one step, so a destroy running at the same time does not stop the
  // thread a second time.
  kivo_thread_stop(rpc->thread.exchange(KIVO_INVALID_HANDLE));
  // Only after the stop, so that no sender starts its own turns while the loop thread may still be
  // in one.
  rpc->loop_running.store(false);
  return 0;
}

}  // extern "C"

extern "C" {

kivo_handle_t kivo_rpc_file_recv_callback_set(
    kivo_handle_t rpc, kivo_rpc_on_file_recv_begin_t on_file_recv_begin,
    kivo_rpc_on_file_recv_progress_t on_file_recv_progress,
    kivo_rpc_on_file_recv_end_t on_file_recv_end, void *context) {
  kivo::internal::RpcFileState *fs = endpoint_files(rpc);
  RVON(fs, NULL);
  kivo::internal::rpc_file_set_recv_callbacks(fs, on_file_recv_begin, on_file_recv_progress,
                                              on_file_recv_end, context);
  return rpc;
}

kivo_rpc_file_send_t *kivo_rpc_file_send_begin(kivo_handle_t rpc, const char *src_file_path_name,
                                               const char *dst_file_name, uint32_t start_pos,
                                               uint32_t timeout_ms,
                                               kivo_rpc_file_send_progress_t progress, void *user) {
  RVON(src_file_path_name, NULL);
  RVON(dst_file_name, NULL);
  if (dst_file_name[0] == '\0') {
    KIVO_ERROR("empty destination file name");
    return nullptr;
  }
  kivo::internal::RpcFileState *files = endpoint_files(rpc);
  RVON(files, NULL);
  return kivo::internal::rpc_file_send_start(rpc, files, src_file_path_name, dst_file_name,
                                             start_pos, timeout_ms, progress, user);
}

bool kivo_rpc_is_connected(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, false);
  // A server counts as connected as long as it has its listening object, whether or not a peer is
  // there.
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) return rpc->conn != nullptr;
  RVON(rpc->conn, false);
  return kivo_conn_is_connected(rpc->conn);
}

const char *kivo_rpc_get_name(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, nullptr);
  // The server's text is owned by the endpoint and freed with it, so a caller who needs it longer
  // has to copy it.
  return rpc->obj_type == RPC_OBJ_TYPE_SERVER ? rpc->name : kivo_conn_name(rpc->conn);
}

const char *kivo_rpc_get_bind_name(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, nullptr);
  return rpc->obj_type == RPC_OBJ_TYPE_SERVER ? rpc->name : kivo_conn_bind_name(rpc->conn);
}

const char *kivo_rpc_get_peer_name(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, nullptr);
  // A server has many peers and hence no single peer name; ask the incoming endpoint instead.
  return rpc->obj_type == RPC_OBJ_TYPE_SERVER ? nullptr : kivo_conn_peer_name(rpc->conn);
}

uint32_t kivo_rpc_get_max_conn_count(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, 0);
  return rpc->max_conn_count;
}

int32_t kivo_rpc_set_max_conn_count(kivo_handle_t rpc_h, uint32_t n) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, -1);
  if (n == 0) return -1;
  rpc->max_conn_count = n;
  return 0;
}

}  // extern "C"
