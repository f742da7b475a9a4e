// The IPC connection: its waiting calls and life, sending, connecting and
// destroying.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "kivo_event.h"
#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_ipc.h"
#include "kivo_ipc_endpoint_internal.h"
#include "kivo_ipc_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_str.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"

namespace kivo::internal::ipc {
namespace {

// Releases what conn_create made, once nobody else can reach the object.
void free_parts(Conn *c) {
  kivo_mem_free(c->rx_buf);
  if (c->park != KIVO_INVALID_HANDLE) kivo_event_destroy(c->park);
  c->cs.destroy();
  c->mu.destroy();
  c->sock_mu.destroy();
  c->rx_mu.destroy();
  kivo::internal::handle_delete(c);
}

bool list_linked(Conn *c, Pending *p) KIVO_REQUIRES(c->mu) {
  return p->prev != nullptr || c->first == p;
}

}  // namespace

// --- waiting calls -----------------------------------------------------------

void list_append(Conn *c, Pending *p) KIVO_REQUIRES(c->mu) {
  p->prev = c->last;
  p->next = nullptr;
  if (c->last)
    c->last->next = p;
  else
    c->first = p;
  c->last = p;
  ++c->pending_count;
}

void list_remove(Conn *c, Pending *p) KIVO_REQUIRES(c->mu) {
  if (!list_linked(c, p)) return;
  if (p->prev)
    p->prev->next = p->next;
  else
    c->first = p->next;
  if (p->next)
    p->next->prev = p->prev;
  else
    c->last = p->prev;
  p->prev = p->next = nullptr;
  --c->pending_count;
}

// A call no longer waits for the connection thread to read for it.
void unserve(Conn *c, Pending *p) KIVO_REQUIRES(c->mu) {
  if (!p->on_thread) return;
  p->on_thread = false;
  c->unserved.fetch_sub(1);
}

// Wakes every waiting call as ended by the loss of the connection.
void abort_pending(Conn *c) KIVO_REQUIRES(c->mu) {
  while (Pending *p = c->first) {
    list_remove(c, p);
    unserve(c, p);
    p->aborted = true;
    kivo_event_set(p->event);
  }
}

// --- lifetime ----------------------------------------------------------------

void final_free(Conn *c) {
  Server *s = c->reaped.load() ? c->server : nullptr;
  // Nobody else can reach it now: the lock is only for the analysis.
  kivo_handle_t sock;
  {
    PosixMutexLock lock(&c->sock_mu);
    sock = c->sock;
    c->sock = KIVO_INVALID_HANDLE;
  }
  if (sock != KIVO_INVALID_HANDLE) kivo_socket_destroy(sock);
  recv_reset(&c->rx);
  free_parts(c);
  // Last: the server's destroy may be waiting for this count.
  if (s != nullptr) s->orphans.fetch_sub(1);
}

// Marks a handler or callback as running on `c` in this thread.
void hold(Conn *c) {
  PosixMutexLock lock(&c->mu);
  ++c->holds;
}

// Ends a hold; true when that freed the connection (a destroy from inside,
// or a reaped connection whose last handler this was).
bool release(Conn *c) {
  bool last;
  {
    PosixMutexLock lock(&c->mu);
    last = --c->holds == 0 && c->callers == 0 && c->orphan;
  }
  if (last) final_free(c);
  return last;
}

// A caller leaves kivo_ipc_call_by_request_buffer.
void caller_leave(Conn *c) {
  bool last;
  {
    PosixMutexLock lock(&c->mu);
    last = --c->callers == 0 && c->holds == 0 && c->orphan;
  }
  if (last) final_free(c);
}

// Installs or removes the socket; the old one is closed.
void set_socket(Conn *c, kivo_handle_t sock, uint32_t status) KIVO_REQUIRES(c->cs) {
  kivo_handle_t old;
  {
    PosixMutexLock lock(&c->sock_mu);
    old = c->sock;
    c->sock = sock;
  }
  c->conn_status.store(status);
  if (status == kStatusConnected) c->ever_connected.store(true);
  if (old != KIVO_INVALID_HANDLE && old != sock) kivo_socket_destroy(old);
}

kivo_handle_t socket_of(Conn *c) {
  PosixMutexLock lock(&c->sock_mu);
  return c->sock;
}

void shutdown_socket(Conn *c) {
  PosixMutexLock lock(&c->sock_mu);
  if (c->sock != KIVO_INVALID_HANDLE) kivo_socket_shutdown(c->sock);
}

// Tells the server thread that one of its connections died.
void wake_server(Conn *c) {
  Server *s = c->server;
  if (s == nullptr || c->reaped.load()) return;
  s->dead_pending.store(true);
  uint64_t one = 1;
  if (s->wake_fd >= 0) (void)!write(s->wake_fd, &one, sizeof(one));
}

// A lost connection: no socket, and no call waits for what cannot come.
void lose(Conn *c, uint32_t status) KIVO_REQUIRES(c->cs) {
  set_socket(c, KIVO_INVALID_HANDLE, status);
  {
    PosixMutexLock lock(&c->mu);
    abort_pending(c);
  }
  wake_server(c);
}

// One frame in one write where the socket takes it, else piece by piece as
// the peer reads, up to the deadline. A frame not sent whole leaves a torn
// frame on the stream (or a peer that stopped reading), so the connection
// is marked broken and shut down.
SendResult send_frame(Conn *c, uint8_t seq_num, uint8_t cmd, const iovec *parts, int nparts,
                      uint32_t data_len, const kivo::internal::Deadline &dl) {
  uint8_t head[kHeaderLen];
  frame_header(head, seq_num, cmd, data_len);
  iovec iov[8];
  int n = 0;
  iov[n++] = {head, sizeof(head)};
  for (int i = 0; i < nparts; ++i)
    if (parts[i].iov_len) iov[n++] = parts[i];
  iov[n++] = {const_cast<char *>(KIVO_IPC_COMM_END_TAG), kTrailerLen};
  size_t total = kHeaderLen + data_len + kTrailerLen;

  if (!c->cs.lock_until(dl)) {
    KIVO_TRACE("[%s:%s] send frame timed out waiting for another sender", c->callee_name,
               c->caller_name);
    return kSendTimedOut;
  }
  kivo_handle_t sock = socket_of(c);
  KIVO_DEBUG("[%p:%s:%s] sock = [%p], seq_num = [%d], cmd = [%d], data_len = [%d]", (void *)c,
             c->callee_name, c->caller_name, sock, seq_num, cmd, (int)data_len);
  if (sock == KIVO_INVALID_HANDLE || c->conn_status.load() != kStatusConnected) {
    c->cs.unlock();
    return kSendFailed;
  }
  int fd = kivo_socket_get_fd(sock);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = (size_t)n;
  size_t done = 0;
  bool timed_out = false;
  int err = 0;
  while (done < total) {
    ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += (size_t)r;
      size_t k = (size_t)r;
      while (msg.msg_iovlen > 0 && k >= msg.msg_iov[0].iov_len) {
        k -= msg.msg_iov[0].iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
      if (k > 0) {
        msg.msg_iov[0].iov_base = static_cast<uint8_t *>(msg.msg_iov[0].iov_base) + k;
        msg.msg_iov[0].iov_len -= k;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (dl.expired()) {
        timed_out = true;
        break;
      }
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, dl.poll_ms()) < 0 && errno != EINTR) {
        err = errno;
        break;
      }
      continue;
    }
    err = r < 0 ? errno : EPIPE;
    break;
  }
  if (done == total) {
    c->cs.unlock();
    return kSent;
  }
  KIVO_TRACE("[%s:%s] send frame failed, sent = [%d] of [%d], error = [%d]%s", c->callee_name,
             c->caller_name, (int)done, (int)total, err, timed_out ? ", timed out" : "");
  c->conn_status.store(kStatusBroken);
  shutdown_socket(c);
  c->cs.unlock();
  wake_server(c);
  return timed_out ? kSendTimedOut : kSendFailed;
}

// Names the receive machine's owner while the connection is not yet shared.
void rx_setup(Conn *c) KIVO_NO_TSA {
  c->rx.owner = c;
  c->rx.callee = c->callee_name;
  c->rx.caller = c->caller_name;
}

// --- connecting ----------------------------------------------------------------

kivo_handle_t ipc_socket_create(const char *name) {
  kivo_handle_t s = kivo_socket_create_tcp_local();
  if (s == KIVO_INVALID_HANDLE) {
    KIVO_TRACE("[%s] create socket failed, error = [%d].", name, errno);
    return KIVO_INVALID_HANDLE;
  }
  if (kivo_socket_bind_local(s, name) != 0) {
    KIVO_TRACE("[%s] fail to bind, error = [%d].", name, errno);
    kivo_socket_destroy(s);
    return KIVO_INVALID_HANDLE;
  }
  return s;
}

// Waits for the 21 negotiation bytes; what follows them in the same read is
// left in `rest`. Polls in short steps so a destroy need not wait long.
int receive_negotiation(kivo_handle_t s, uint8_t *buf, uint32_t cap,
                        const std::atomic<bool> *stop) {
  const uint32_t want = sizeof(KIVO_IPC_NEGOTIATION);
  uint32_t got = 0;
  const kivo::internal::Deadline deadline = kivo::internal::Deadline::after_ms(3000);
  int fd = kivo_socket_get_fd(s);
  while (got < want && !deadline.expired()) {
    if (stop != nullptr && stop->load()) break;
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, (int)deadline.sleep_ms(100));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = recv(fd, buf + got, cap - got, 0);
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  return (int)got;
}

// Connect, negotiate. On success the socket and the count of bytes after
// the negotiation text, which are at buf + 21.
kivo_handle_t connect_and_negotiate(Conn *c, const char *callee, const char *caller, uint8_t *buf,
                                    uint32_t cap, uint32_t *extra) {
  kivo_handle_t s = ipc_socket_create(caller);
  if (s == KIVO_INVALID_HANDLE) {
    KIVO_TRACE("[%s:%s] create socket failed, error = [%d].", callee, caller, errno);
    return KIVO_INVALID_HANDLE;
  }
  int r = kivo_socket_connect_local_with_timeout(s, callee, 5000);
  if (r != 0) {
    KIVO_TRACE("[%p:%s:%s] connect failed, err = [%d]", (void *)c, callee, caller, errno);
    kivo_socket_destroy(s);
    return KIVO_INVALID_HANDLE;
  }
  int got = receive_negotiation(s, buf, cap, c ? &c->closing : nullptr);
  if (got < (int)sizeof(KIVO_IPC_NEGOTIATION)) {
    KIVO_TRACE("[%p:%s:%s] negotiation buffer size error (%d).", (void *)c, callee, caller, got);
    kivo_socket_destroy(s);
    return KIVO_INVALID_HANDLE;
  }
  if (memcmp(buf, KIVO_IPC_NEGOTIATION, sizeof(KIVO_IPC_NEGOTIATION)) != 0) {
    buf[sizeof(KIVO_IPC_NEGOTIATION) - 1] = 0;
    KIVO_TRACE("[%p:%s:%s] negotiation data error (%s).", (void *)c, callee, caller,
               (const char *)buf);
    kivo_socket_destroy(s);
    return KIVO_INVALID_HANDLE;
  }
  *extra = (uint32_t)got - sizeof(KIVO_IPC_NEGOTIATION);
  return s;
}

Conn *conn_create(Server *owner, const char *callee, const char *caller,
                  const kivo_ipc_conn_callbacks_t *cb) {
  Conn *c = kivo::internal::handle_new<Conn>(KIVO_HANDLE_TYPE_IPC);
  if (c == nullptr) return nullptr;
  c->mu.init();
  c->sock_mu.init();
  c->rx_mu.init();
  c->cs.init();
  c->rx_buf = static_cast<uint8_t *>(kivo_mem_alloc(kRecvBufLen));
  c->park = kivo_event_create(false, false);
  if (c->rx_buf == nullptr || c->park == KIVO_INVALID_HANDLE) {
    free_parts(c);
    return nullptr;
  }
  c->server = owner;
  kivo_str_cpy(c->callee_name, callee, kNameField - 1);
  kivo_str_cpy(c->caller_name, caller, kNameField - 1);
  if (cb) c->cb = *cb;
  rx_setup(c);
  return c;
}

void notify_disconnected(Conn *c) {
  if (c->disconnected_notified.exchange(true)) return;
  if (c->cb.on_disconnected == nullptr) return;
  c->cb.on_disconnected(c, c->caller_name, c->cb.user_data);
}

// --- destroying ----------------------------------------------------------------

// With `wait`, returns once every caller and handler on the connection has
// left it (the caller's own handler excepted), and frees it. Without (the
// server reaping a dead peer), it returns at once and the last handler to
// leave frees it.
void ipc_conn_destroy(Conn *c, bool wait) {
  KIVO_DEBUG("[%p:%s:%s]", (void *)c, c->callee_name, c->caller_name);
  c->closing.store(true);
  uint32_t status = c->conn_status.load();
  KIVO_TRACE("[%p:%s:%s] shutdown socket, conn_status = [%d]", (void *)c, c->callee_name,
             c->caller_name, (int)status);
  shutdown_socket(c);
  kivo_event_set(c->park);
  KIVO_TRACE("[%p:%s:%s] close thread", (void *)c, c->callee_name, c->caller_name);
  if (wait || !c->thread_hold) {
    if (c->thread != KIVO_INVALID_HANDLE) kivo_thread_stop(c->thread);
    c->thread = KIVO_INVALID_HANDLE;
    if (c->thread_hold) {
      c->thread_hold = false;
      PosixMutexLock lock(&c->mu);
      --c->holds;
    }
  }
  // A loss the connection thread saw but had no time to report is reported
  // here, once.
  if (c->ever_connected.load() && c->cb.on_disconnected != nullptr) {
    KIVO_TRACE("[%p:%s:%s] call on_disconnected", (void *)c, c->callee_name, c->caller_name);
    notify_disconnected(c);
  }
  KIVO_TRACE("[%p:%s:%s] clear response", (void *)c, c->callee_name, c->caller_name);
  uint32_t own = tls_held == c ? 1 : 0;
  std::vector<Job> held;
  {
    PosixMutexLock lock(&c->mu);
    abort_pending(c);
    c->list_gone = true;
    held.swap(c->held);
  }
  // Requests held back for on_connected never run now.
  for (const Job &j : held) {
    kivo_mem_free(j.cd);
    release(c);
  }
  // Woken callers clean up on the object, and handlers still run on it.
  while (wait) {
    {
      PosixMutexLock lock(&c->mu);
      if (c->callers == 0 && c->holds <= own) break;
    }
    kivo_systick_sleep(1);
  }
  if (wait) {
    TimedMutexLock lock(&c->cs);
    set_socket(c, KIVO_INVALID_HANDLE, 0);
  }
  bool orphan;
  {
    // Waited: only the caller's own handler can still hold it.
    PosixMutexLock lock(&c->mu);
    orphan = c->holds > 0 || c->callers > 0;
    c->orphan = orphan;
  }
  KIVO_TRACE("[%p:%s:%s] free resources", (void *)c, c->callee_name, c->caller_name);
  if (!orphan) final_free(c);
}

}  // namespace kivo::internal::ipc
