// The IPC server: its thread accepts peers and reaps dead connections.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "kivo_handle.h"
#include "kivo_ipc.h"
#include "kivo_ipc_endpoint_internal.h"
#include "kivo_ipc_internal.h"
#include "kivo_log.h"
#include "kivo_socket.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"

namespace kivo::internal::ipc {
namespace {

bool is_dead(Conn *c) {
  PosixMutexLock lock(&c->sock_mu);
  bool dead = c->sock == KIVO_INVALID_HANDLE || c->conn_status.load() != kStatusConnected;
  if (dead)
    KIVO_TRACE("[%p:%s:%s] connection broken, status = [%d], sock = [%p]", (void *)c,
               c->callee_name, c->caller_name, (int)c->conn_status.load(), c->sock);
  return dead;
}

// Reports and removes every dead connection. Never waits for a handler:
// a connection whose handlers still run is freed by the last of them.
void remove_inactive_connection(Server *s) {
  s->dead_pending.store(false);
  std::vector<Conn *> dead;
  size_t keep = 0;
  for (size_t i = 0; i < s->conn_list.size(); ++i) {
    Conn *c = s->conn_list[i];
    if (is_dead(c))
      dead.push_back(c);
    else
      s->conn_list[keep++] = c;
  }
  s->conn_list.resize(keep);
  for (Conn *c : dead) {
    KIVO_TRACE("[%s:%s] remove dead conn", c->callee_name, c->caller_name);
    notify_disconnected(c);
    s->orphans.fetch_add(1);
    c->reaped.store(true);
    ipc_conn_destroy(c, false);
  }
}
// --- the server thread -----------------------------------------------------------

// Waits for a peer to accept or a dead connection to reap; false when the
// step should end without accepting.
bool wait_for_peer(Server *s) {
  pollfd p[2] = {{kivo_socket_get_fd(s->sock), POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
  int r = poll(p, 2, 1000);
  if (p[1].revents & POLLIN) {
    uint64_t v;
    (void)!read(s->wake_fd, &v, sizeof(v));
  }
  if (r == 0 || s->dead_pending.load()) remove_inactive_connection(s);
  return r > 0 && (p[0].revents & POLLIN) != 0;
}

}  // namespace

void ipc_server_destroy(Server *s) {
  KIVO_DEBUG("[%p:%s]", (void *)s, s->name);
  if (s->sock) kivo_socket_shutdown(s->sock);
  if (s->wake_fd >= 0) {
    uint64_t one = 1;
    (void)!write(s->wake_fd, &one, sizeof(one));
  }
  if (s->thread) kivo_thread_stop(s->thread);
  if (s->sock) kivo_socket_destroy(s->sock);
  KIVO_DEBUG("[%p:%s] clear connection list", (void *)s, s->name);
  for (Conn *c : s->conn_list) {
    KIVO_DEBUG("[%p:%s] ipc_conn_destroy", (void *)s, s->name);
    ipc_conn_destroy(c);
  }
  // Connections reaped earlier whose handlers still run.
  while (s->orphans.load() != 0) kivo_systick_sleep(1);
  if (s->wake_fd >= 0) close(s->wake_fd);
  KIVO_DEBUG("[%p:%s] free resources", (void *)s, s->name);
  kivo::internal::handle_delete(s);
}

namespace {

// Takes the next peer, or null when there is none yet (or accepting
// failed, then after a pause when descriptors ran out).
kivo_handle_t accept_peer(Server *s) {
  s->peer[0] = '\0';
  if (!wait_for_peer(s)) return KIVO_INVALID_HANDLE;
  errno = 0;
  kivo_handle_t sock = kivo_socket_accept_local(s->sock, s->peer, sizeof(s->peer), 0);
  if (sock == KIVO_INVALID_HANDLE) {
    if (s->backoff.failed(errno, "ipc_server_proc")) {
      // The peer stays queued and the socket readable: wait (a destroy
      // wakes it) instead of spinning on it.
      pollfd w{s->wake_fd, POLLIN, 0};
      poll(&w, 1, (int)s->backoff.pause_ms());
    }
    return KIVO_INVALID_HANDLE;
  }
  s->backoff.succeeded("ipc_server_proc");
  return sock;
}

// The server's owner names the new peer's callbacks (asked again for a
// while, as a peer may connect before its owner is ready).
bool ask_owner(Server *s, Conn *c, void *self) {
  int r = -1;
  for (int i = 0; i < 10; ++i) {
    remove_inactive_connection(s);
    r = s->cb.on_connect(s, c->caller_name, &c->cb, s->cb.user_data);
    if (r == 0) break;
    kivo_systick_sleep(200);
  }
  if (r != 0) {
    KIVO_TRACE("[%p:%p:%s] get callback failed on name [%s], error = [%d]", self, (void *)s,
               s->name, c->caller_name, r);
    return false;
  }
  if (!c->cb.on_connected || !c->cb.on_disconnected || !c->cb.on_call) {
    KIVO_TRACE("[%p:%p:%s] get callback function error on name [%s]", self, (void *)s, s->name,
               c->caller_name);
    return false;
  }
  return true;
}

// Starts the new connection's thread, greets the peer and lists the
// connection; false when the connection is to be destroyed.
bool admit(Server *s, Conn *c, void *self) {
  if (!ask_owner(s, c, self)) return false;
  if (!start_conn_thread(c)) {
    KIVO_TRACE("[%p:%p:%s:%s] start thread failed, err = [%d].", self, (void *)s, s->name,
               c->caller_name, errno);
    return false;
  }
  if (s->conn_list.size() >= s->max_connection) {
    KIVO_TRACE("[%p:%p:%s:%s] conn_list full!.", self, (void *)s, s->name, c->caller_name);
    return false;
  }
  int sent;
  {
    TimedMutexLock lock(&c->cs);
    sent = kivo_socket_send(socket_of(c), KIVO_IPC_NEGOTIATION, sizeof(KIVO_IPC_NEGOTIATION));
  }
  if (sent != (int)sizeof(KIVO_IPC_NEGOTIATION)) {
    KIVO_TRACE("[%p:%p:%s:%s] send negotiation data fail! error = [%d]", self, (void *)s, s->name,
               c->caller_name, errno);
    return false;
  }
  s->conn_list.push_back(c);
  return true;
}

}  // namespace

void *ipc_server_proc(void *a1, void *) {
  auto *s = static_cast<Server *>(a1);
  // This thread for the log lines (the handle field is its creator's).
  void *self = (void *)pthread_self();
  kivo_handle_t sock = accept_peer(s);
  if (sock == KIVO_INVALID_HANDLE) return nullptr;
  KIVO_INFO("[%p:%p:%s] new connection accept, sock = [%p], caller = [%s]", self, (void *)s,
            s->name, sock, s->peer);
  Conn *c = conn_create(s, s->name, s->peer, nullptr);
  if (c == nullptr) {
    KIVO_TRACE("[%p:%p:%s] ipc_conn_create failed", self, (void *)s, s->name);
    KIVO_TRACE("close sock = [%p]", sock);
    kivo_socket_destroy(sock);
    return nullptr;
  }
  {
    TimedMutexLock lock(&c->cs);
    set_socket(c, sock, kStatusConnected);
  }
  if (!admit(s, c, self)) {
    KIVO_TRACE("destroy ipc conn");
    ipc_conn_destroy(c);
    return nullptr;
  }
  KIVO_DEBUG("[%p:%p:%s:%s] add new conn [%p] to list !", self, (void *)s, s->name, c->caller_name,
             (void *)c);
  KIVO_INFO("[%p:%p:%s:%s] invoke connection on_connected.", self, (void *)s, s->name,
            c->caller_name);
  c->cb.on_connected(c, c->caller_name, c->cb.user_data);
  open_dispatch(c);
  return nullptr;
}

}  // namespace kivo::internal::ipc
