// Reading an IPC connection: callers reading their own responses, and the
// connection thread that reads, reconnects and reports the loss.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "kivo_event.h"
#include "kivo_deadline.h"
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

// One receive into the machine: the rest of a large frame straight into its
// record, else a chunk through feed. What recv returned.
ssize_t read_step(Conn *c, int fd, int flags) KIVO_REQUIRES(c->rx_mu) {
  uint32_t missing = 0;
  if (uint8_t *place = recv_direct(&c->rx, kRecvBufLen / 4, &missing)) {
    ssize_t n = recv(fd, place, missing, flags);
    if (n > 0) recv_direct_done(&c->rx, (uint32_t)n);
    return n;
  }
  ssize_t n = recv(fd, c->rx_buf, kRecvBufLen, flags);
  if (n > 0) feed(c, c->rx_buf, (uint32_t)n);
  return n;
}

// Whether callers have been waiting for responses just now.
bool callers_reading(Conn *c) {
  uint32_t t = c->reader_tick.load(std::memory_order_relaxed);
  return t != 0 && kivo_systick_elapsed(t) < kParkMs;
}

}  // namespace

void feed(Conn *c, const uint8_t *p, uint32_t n) KIVO_REQUIRES(c->rx_mu) {
  while (n > 0) {
    uint32_t used = recv_fsm(&c->rx, p, n, dispatch, c);
    if (used == 0) {
      KIVO_TRACE("[%p:%p:%p:%s:%s] ipc_conn_recv_fsm return 0!", (void *)c, (void *)c, (void *)p,
                 c->callee_name, c->caller_name);
      recv_restart(&c->rx);
      return;
    }
    p += used;
    n -= used;
  }
}

// Asks the connection thread to read now.
void serve(Conn *c) {
  c->serve_now.store(true);
  kivo_event_set(c->park);
}

// A caller waiting for its response reads it itself while nobody else
// reads the connection: every frame it meets on the way is handled as the
// connection thread would handle it, in order. False when another reader
// has the connection or the stream ended under this caller: the connection
// thread reads for it then.
bool read_own_response(Conn *c, Pending *rec, const kivo::internal::Deadline &dl) {
  auto mark = [c] {
    uint32_t t = kivo_systick_get();
    c->reader_tick.store(t != 0 ? t : 1, std::memory_order_relaxed);
  };
  // From now on the connection thread leaves reading to callers (a while).
  mark();
  if (!c->rx_mu.try_lock()) return false;
  int fd;
  {
    PosixMutexLock lock(&c->sock_mu);
    fd = c->sock ? kivo_socket_get_fd(c->sock) : -1;
  }
  bool ok = fd >= 0 && c->conn_status.load() == kStatusConnected && c->rx_end.load() == kNoEnd;
  bool finished = false;
  while (ok && !c->closing.load()) {
    {
      PosixMutexLock lock(&c->mu);
      finished = rec->done || rec->aborted;
    }
    if (finished || dl.expired()) break;
    mark();
    pollfd pfd{fd, POLLIN, 0};
    int pm = dl.poll_ms();
    int r = poll(&pfd, 1, pm < 0 || pm > kReadSliceMs ? kReadSliceMs : pm);
    if (r <= 0) continue;
    ssize_t n = read_step(c, fd, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
    // The end of the stream is the connection thread's to act on.
    c->rx_end.store(n == 0 ? 0 : errno);
    ok = false;
  }
  // Bytes that came behind the response have nobody else to read them.
  bool more = false;
  if (ok && finished) {
    pollfd pfd{fd, POLLIN, 0};
    more = poll(&pfd, 1, 0) > 0;
  }
  c->rx_mu.unlock();
  if (!ok || more || c->unserved.load() > 0) serve(c);
  return ok;
}

// --- the connection thread -------------------------------------------------------

// Returns true when this pass freed the connection (destroyed from inside
// one of its callbacks); the thread is then stopping.
bool reconnect(Conn *c) {
  kivo_handle_t s;
  uint32_t extra = 0;
  bool away = false;
  {
    // No caller reads while the socket and the machine change.
    PosixMutexLock rx(&c->rx_mu);
    {
      TimedMutexLock lock(&c->cs);
      set_socket(c, KIVO_INVALID_HANDLE, c->conn_status.load());
    }
    s = connect_and_negotiate(c, c->callee_name, c->caller_name, c->rx_buf, kRecvBufLen, &extra);
    if (s == KIVO_INVALID_HANDLE) away = true;
  }
  if (away) {
    // The peer is away: try again shortly, or end at once when stopped.
    kivo_thread_wait_for_stop(100);
    return false;
  }
  {
    PosixMutexLock rx(&c->rx_mu);
    {
      TimedMutexLock lock(&c->cs);
      if (c->closing.load()) {
        kivo_socket_destroy(s);
        return false;
      }
      set_socket(c, s, kStatusConnected);
    }
    {
      PosixMutexLock lock(&c->mu);
      c->dispatch_open = false;
    }
    recv_restart(&c->rx);
    c->rx_end.store(kNoEnd);
    // Frames that came behind the negotiation text: requests among them
    // wait for on_connected to return.
    feed(c, c->rx_buf + sizeof(KIVO_IPC_NEGOTIATION), extra);
  }
  if (run_held(c, [&] { c->cb.on_connected(c, c->callee_name, c->cb.user_data); })) return true;
  KIVO_TRACE("[%p:%s:%s] create socket successfully, sock = [%p].", (void *)c, c->callee_name,
             c->caller_name, s);
  c->disconnected_notified.store(false);
  open_dispatch(c);
  return false;
}

void *ipc_conn_proc(void *a1, void *) {
  auto *c = static_cast<Conn *>(a1);
  if (c->reaped.load()) {
    // Detaches this thread, which releases its own object after this pass.
    kivo_thread_stop(c->thread);
    release(c);
    return nullptr;
  }
  if (c->conn_status.load() != kStatusConnected) {
    if (c->closing.load() || c->server != nullptr || !c->auto_reconnect) {
      kivo_thread_wait_for_stop(100);
      return nullptr;
    }
    if (reconnect(c)) return nullptr;
    if (c->conn_status.load() != kStatusConnected) return nullptr;
  }
  // Receive on without returning to the thread's loop, whose cycle would
  // add a pause after every read; a destroy shuts the socket down and wakes
  // a parked thread.
  ssize_t n = 1;
  int err = 0;
  int fd = -1;
  while (!c->closing.load()) {
    if (c->unserved.load() == 0 && !c->serve_now.load() && callers_reading(c)) {
      // Callers read their own responses now; reading beside them would
      // only take the bytes they wait for.
      kivo_event_wait(c->park, kParkMs);
      continue;
    }
    if (!c->rx_mu.try_lock()) {
      // A caller reads; it wakes this thread when it leaves callers behind.
      kivo_event_wait(c->park, kParkMs);
      continue;
    }
    c->serve_now.store(false);
    {
      PosixMutexLock lock(&c->sock_mu);
      fd = c->sock ? kivo_socket_get_fd(c->sock) : -1;
    }
    if (fd < 0) {
      c->rx_mu.unlock();
      return nullptr;
    }
    int end = c->rx_end.exchange(kNoEnd);
    if (end != kNoEnd) {
      n = end == 0 ? 0 : -1;
      errno = end;
    } else {
      n = read_step(c, fd, 0);
    }
    if (n > 0) {
      c->rx_mu.unlock();
      continue;
    }
    err = errno;
    // Still the reader: nobody reads a socket that is being closed.
    if (n == 0) {
      KIVO_TRACE("[%p:%p:%p:%s:%s] recv return 0, errno = [%d], sock = [%p]", (void *)c, (void *)c,
                 (void *)c->rx_buf, c->callee_name, c->caller_name, err, (void *)(intptr_t)fd);
      TimedMutexLock lock(&c->cs);
      lose(c, 0);
    } else {
      if (err != EAGAIN)
        KIVO_DEBUG("[%p:%p:%p:%s:%s] recv return -1, errno = [%d]", (void *)c, (void *)c,
                   (void *)c->rx_buf, c->callee_name, c->caller_name, err);
      if (err != EINTR && err != EAGAIN) {
        TimedMutexLock lock(&c->cs);
        lose(c, err == ECONNRESET || err == ENOTCONN ? 0 : kStatusBroken);
      }
    }
    c->rx_mu.unlock();
    break;
  }
  if (n > 0) return nullptr;
  if (c->server == nullptr && c->conn_status.load() != kStatusConnected && !c->closing.load()) {
    KIVO_TRACE("[%p:%p:%p:%s:%s] invoke on_disconnected", (void *)c, (void *)c, (void *)c->rx_buf,
               c->callee_name, c->caller_name);
    run_held(c, [&] { notify_disconnected(c); });
  }
  return nullptr;
}

bool start_conn_thread(Conn *c) {
  if (c->server != nullptr) {
    hold(c);
    c->thread_hold = true;
  }
  c->thread = kivo_thread_start(ipc_conn_proc, c, nullptr, 1, "ipc_conn_proc");
  if (c->thread == KIVO_INVALID_HANDLE) {
    if (c->thread_hold) {
      c->thread_hold = false;
      release(c);
    }
    KIVO_TRACE("[%p:%s:%s] fail to start ipc conn thread, error = [%d].", (void *)c, c->callee_name,
               c->caller_name, errno);
    return false;
  }
  if (!kivo_thread_wait_for_start(c->thread, 3000)) {
    KIVO_TRACE("[%p:%s:%s] wait ipc conn thread start failed, error = [%d].", (void *)c,
               c->callee_name, c->caller_name, errno);
    return false;
  }
  return true;
}

}  // namespace kivo::internal::ipc
