// IPC endpoints: servers that publish a local name, connections that call
// numbered functions of their peer, and the handler pool they share.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <vector>

#include "kivo_data.h"
#include "kivo_event.h"
#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_internal.h"
#include "kivo_ipc.h"
#include "kivo_ipc_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "kivo_str.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"

namespace {

using kivo::internal::PosixMutex;
using kivo::internal::PosixMutexLock;
namespace wire = kivo::internal::ipc;

constexpr uint32_t kPoolSize = 256;
constexpr uint32_t kRequestListMax = 300;
std::atomic<uint32_t> g_request_list_max{kRequestListMax};  // tests lower it
constexpr uint32_t kCallTimeoutMs = 30000;
std::atomic<uint32_t> g_call_timeout_ms{kCallTimeoutMs};  // tests shorten it
// Per connection, resident for its whole life: small, since large frames
// are received straight into their record.
constexpr uint32_t kRecvBufLen = 16 * 1024;
constexpr uint32_t kNameField = 109;
constexpr uint32_t kStatusConnected = 1;
constexpr uint32_t kStatusBroken = 3;
// No end of the stream met by a reading caller.
constexpr int kNoEnd = -1;
// How long the connection thread stays parked while callers read.
constexpr uint32_t kParkMs = 20;
// Slices of a reading caller's wait, so it notices a completion by others.
constexpr int kReadSliceMs = 100;
// A response that cannot be written in this time (a peer that stopped
// reading) breaks its connection, so its handler thread is free again.
constexpr uint32_t kResponseSendMs = 10000;
// A handler thread with nothing to do waits this long for the next request
// before it goes back to the pool.
constexpr uint32_t kHandlerLingerMs = 2000;
// Requests waiting for a handler thread, over all connections.
constexpr size_t kQueueMaxJobs = 4096;
constexpr size_t kQueueMaxBytes = 64u << 20;
// Per-thread scratch areas above this size are released once traffic is
// small again, so one large frame does not pin its buffer for good.
constexpr size_t kScratchKeep = 64 * 1024;

std::atomic<kivo_handle_t> g_pool{nullptr};

struct Server;
struct Conn;

// The send lock of a connection: a sender can give up waiting for it at its
// deadline (another sender is stuck on a peer that does not read). Built on
// a condition variable, whose waits run on the monotonic clock.
class KIVO_CAPABILITY("mutex") SendLock {
 public:
  void init() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cv_, &a);
    pthread_condattr_destroy(&a);
    m_.init();
  }
  void destroy() {
    pthread_cond_destroy(&cv_);
    m_.destroy();
  }
  void lock() KIVO_ACQUIRE() KIVO_NO_TSA {
    PosixMutexLock g(&m_);
    while (busy_) pthread_cond_wait(&cv_, m_.native());
    busy_ = true;
  }
  bool lock_until(const kivo::internal::Deadline &dl) KIVO_TRY_ACQUIRE(true) KIVO_NO_TSA {
    if (dl.is_forever()) {
      lock();
      return true;
    }
    timespec ts = dl.monotonic_timespec();
    PosixMutexLock g(&m_);
    while (busy_)
      if (pthread_cond_timedwait(&cv_, m_.native(), &ts) == ETIMEDOUT && busy_) return false;
    busy_ = true;
    return true;
  }
  void unlock() KIVO_RELEASE() KIVO_NO_TSA {
    PosixMutexLock g(&m_);
    busy_ = false;
    pthread_cond_signal(&cv_);
  }

 private:
  PosixMutex m_;
  pthread_cond_t cv_;
  bool busy_ = false;
};

class KIVO_SCOPED_CAPABILITY SendLockGuard {
 public:
  explicit SendLockGuard(SendLock *l) KIVO_ACQUIRE(l) : l_(l) { l_->lock(); }
  ~SendLockGuard() KIVO_RELEASE() { l_->unlock(); }
  SendLockGuard(const SendLockGuard &) = delete;
  SendLockGuard &operator=(const SendLockGuard &) = delete;

 private:
  SendLock *l_;
};

// A received request waiting for a handler thread.
struct Job {
  Conn *c;
  IPC_COMM_DATA *cd;
};

// One waiting call; lives on the caller's stack.
struct Pending {
  uint32_t func_id = 0;
  uint8_t seq_num = 0;
  int32_t ret = wire::kRetLost;
  kivo_handle_t args_out = KIVO_INVALID_HANDLE;
  kivo_handle_t event = KIVO_INVALID_HANDLE;
  bool done = false;       // a response completed it
  bool aborted = false;    // the connection went away
  bool on_thread = false;  // counted in unserved: the connection thread reads for it
  Pending *prev = nullptr;
  Pending *next = nullptr;
};

struct Conn {
  kivo_handle_header_t header;
  // Serialises the sends (a frame goes out whole) and changes of the socket.
  SendLock cs;
  // Guards the waiting calls, the sequence numbers and the counts below.
  // Never held across a send, so the connection thread, which takes it,
  // keeps reading while a send blocks on a full peer.
  PosixMutex mu;
  // Guards which descriptor `sock` is, for readers that must not wait for a
  // blocked send (the connection thread, a destroy shutting it down).
  PosixMutex sock_mu;
  // Changed with both `cs` and `sock_mu` held; read under either.
  kivo_handle_t sock = KIVO_INVALID_HANDLE;
  std::atomic<uint32_t> conn_status{0};
  char callee_name[kNameField] = {};
  char caller_name[kNameField] = {};
  Server *server = nullptr;
  kivo_handle_t thread = KIVO_INVALID_HANDLE;
  kivo_ipc_conn_callbacks_t cb = {};
  // Waiting calls.
  Pending *first KIVO_GUARDED_BY(mu) = nullptr;
  Pending *last KIVO_GUARDED_BY(mu) = nullptr;
  uint32_t pending_count KIVO_GUARDED_BY(mu) = 0;
  bool list_gone KIVO_GUARDED_BY(mu) = false;
  wire::SeqTable seq KIVO_GUARDED_BY(mu);
  // Calls inside kivo_ipc_call_by_request_buffer, and handlers or callbacks
  // running on this connection: a destroy waits for both.
  uint32_t callers KIVO_GUARDED_BY(mu) = 0;
  uint32_t holds KIVO_GUARDED_BY(mu) = 0;
  bool orphan KIVO_GUARDED_BY(mu) = false;  // the last hold frees the object
  // Requests are handed to handlers only once on_connected has returned;
  // until then they wait here (responses are completed at once, so a call
  // made from on_connected gets its answer).
  bool dispatch_open KIVO_GUARDED_BY(mu) = false;
  std::vector<Job> held KIVO_GUARDED_BY(mu);
  // Taken off its server's list and reported; freed by its last hold.
  std::atomic<bool> reaped{false};
  // A server-side connection's thread holds it: a reaped connection's thread
  // ends itself, so the server never waits to join it.
  bool thread_hold = false;
  // The right to read the socket and run the receive machine: the
  // connection thread's, or a caller's reading its own response (which
  // saves the response a hop through the connection thread). The socket is
  // closed only by a holder, or once the thread and every caller are gone.
  PosixMutex rx_mu;
  wire::RecvMachine rx KIVO_GUARDED_BY(rx_mu);
  uint8_t *rx_buf KIVO_PT_GUARDED_BY(rx_mu) = nullptr;
  // Tick of the last caller that waited for a response: while callers wait
  // and read, the connection thread stays parked out of their way.
  std::atomic<uint32_t> reader_tick{0};
  // Callers waiting for the connection thread to read for them; it never
  // parks while there are any.
  std::atomic<int32_t> unserved{0};
  // Bytes may wait on the socket with no caller to read them.
  std::atomic<bool> serve_now{false};
  // The end of the stream (0) or a receive error that a reading caller met,
  // for the connection thread to act on as if its own receive returned it.
  std::atomic<int> rx_end{kNoEnd};
  kivo_handle_t park = KIVO_INVALID_HANDLE;  // auto-reset: wakes a parked thread
  std::atomic<bool> closing{false};
  std::atomic<bool> disconnected_notified{false};
  std::atomic<bool> ever_connected{false};
  bool auto_reconnect = false;
};

struct Server {
  kivo_handle_header_t header;
  char name[kNameField] = {};
  kivo_handle_t sock = KIVO_INVALID_HANDLE;
  kivo_handle_t thread = KIVO_INVALID_HANDLE;
  std::vector<Conn *> conn_list;  // the server thread's, until destroy
  uint32_t max_connection = 0;
  kivo_ipc_server_callbacks_t cb = {};
  char peer[4096];
  // Wakes the server thread when one of its connections dies, so it is
  // reported and reaped at once, and when the server is destroyed.
  int wake_fd = -1;
  std::atomic<bool> dead_pending{false};
  // Reaped connections whose last handler still runs; destroy waits for them.
  std::atomic<uint32_t> orphans{0};
  // Out of descriptors, the server thread waits before it accepts again
  // instead of spinning on a queued peer it cannot take.
  kivo::internal::AcceptBackoff backoff;
};

static_assert(sizeof(Conn) != sizeof(Server), "destroy tells them apart by size");
static_assert(sizeof(Conn) < 65536 && sizeof(Server) < 65536, "sizes fit the header");

// The connection whose handler or callback the calling thread runs.
thread_local Conn *tls_held = nullptr;

// Servers and connections share the handle type and differ in size.
Conn *as_conn(kivo_handle_t h) {
  return kivo::internal::handle_exact<Conn>(h, KIVO_HANDLE_TYPE_IPC);
}

Server *as_server(kivo_handle_t h) {
  return kivo::internal::handle_exact<Server>(h, KIVO_HANDLE_TYPE_IPC);
}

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

bool list_linked(Conn *c, Pending *p) KIVO_REQUIRES(c->mu) {
  return p->prev != nullptr || c->first == p;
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
  // Nobody else can reach it now: no lock needed.
  kivo_handle_t sock = c->sock;
  c->sock = KIVO_INVALID_HANDLE;
  if (sock != KIVO_INVALID_HANDLE) kivo_socket_destroy(sock);
  wire::recv_reset(&c->rx);
  kivo_mem_free(c->rx_buf);
  if (c->park != KIVO_INVALID_HANDLE) kivo_event_destroy(c->park);
  c->cs.destroy();
  c->mu.destroy();
  c->sock_mu.destroy();
  c->rx_mu.destroy();
  kivo::internal::handle_delete(c);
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

// Runs fn() as a callback of `c` on this thread: a destroy from inside it
// does not wait for it, and frees the object once it returns.
template <typename Fn>
bool run_held(Conn *c, Fn fn) {
  hold(c);
  Conn *outer = tls_held;
  tls_held = c;
  fn();
  tls_held = outer;
  return release(c);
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

// --- sending -----------------------------------------------------------------

enum SendResult { kSent, kSendFailed, kSendTimedOut };

// One frame in one write where the socket takes it, else piece by piece as
// the peer reads, up to the deadline. A frame not sent whole leaves a torn
// frame on the stream (or a peer that stopped reading), so the connection
// is marked broken and shut down.
SendResult send_frame(Conn *c, uint8_t seq_num, uint8_t cmd, const iovec *parts, int nparts,
                      uint32_t data_len, const kivo::internal::Deadline &dl) {
  uint8_t head[wire::kHeaderLen];
  wire::frame_header(head, seq_num, cmd, data_len);
  iovec iov[8];
  int n = 0;
  iov[n++] = {head, sizeof(head)};
  for (int i = 0; i < nparts; ++i)
    if (parts[i].iov_len) iov[n++] = parts[i];
  iov[n++] = {const_cast<char *>(KIVO_IPC_COMM_END_TAG), wire::kTrailerLen};
  size_t total = wire::kHeaderLen + data_len + wire::kTrailerLen;

  if (!c->cs.lock_until(dl)) {
    KIVO_TRACE("[%s:%s] send frame timed out waiting for another sender", c->callee_name,
               c->caller_name);
    return kSendTimedOut;
  }
  KIVO_DEBUG("[%p:%s:%s] sock = [%p], seq_num = [%d], cmd = [%d], data_len = [%d]", (void *)c,
             c->callee_name, c->caller_name, c->sock, seq_num, cmd, (int)data_len);
  if (c->sock == KIVO_INVALID_HANDLE || c->conn_status.load() != kStatusConnected) {
    c->cs.unlock();
    return kSendFailed;
  }
  int fd = kivo_socket_get_fd(c->sock);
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

// --- handlers ------------------------------------------------------------------

// A per-thread area for response arguments, grown only when needed and
// given back once the traffic is small again. Null when the area cannot
// grow: the caller then sends no output.
uint8_t *scratch(std::vector<uint8_t> *v, uint32_t len) {
  if (v->size() < len) {
    try {
      v->resize(len);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  }
  return v->data();
}
void scratch_trim(std::vector<uint8_t> *v, size_t used) {
  if (v->capacity() > kScratchKeep && used <= kScratchKeep) std::vector<uint8_t>().swap(*v);
}

thread_local std::vector<uint8_t> tls_response_args;
thread_local std::vector<uint8_t> tls_request_buf;

void send_response(Conn *c, IPC_COMM_DATA *cd, uint32_t func_id, int32_t ret,
                   kivo_handle_t args_out) {
  uint32_t n = 0;
  bool fits = true;
  if (args_out != KIVO_INVALID_HANDLE) {
    // Try the usual small area first; a large output gets the whole room.
    uint32_t room = kScratchKeep;
    int w = kivo_data_write_to_buf(args_out, scratch(&tls_response_args, room), room);
    if (w <= 0) {
      room = wire::kMaxArgsLen;
      w = kivo_data_write_to_buf(args_out, scratch(&tls_response_args, room), room);
    }
    if (w > 0) {
      n = (uint32_t)w;
    } else {
      // The output does not fit in one frame: func_id and the mark only.
      ret = wire::kRetOutputTooLarge;
      fits = false;
    }
  }
  uint8_t head[8];
  wire::put_be32(head, func_id);
  wire::put_be32(head + 4, (uint32_t)ret);
  static const uint8_t zero = 0;
  iovec parts[3] = {{head, 8}, {tls_response_args.data(), n}, {const_cast<uint8_t *>(&zero), 1}};
  send_frame(
      c, cd->seq_num, KIVO_IPC_CMD_RESPONSE, parts, fits ? 3 : 1, fits ? 9 + n : 8,
      kivo::internal::Deadline::after_ms(std::min(kResponseSendMs, g_call_timeout_ms.load())));
  scratch_trim(&tls_response_args, n);
}

void *ipc_request_handler(void *a1, void *a2) {
  auto *c = static_cast<Conn *>(a1);
  auto *cd = static_cast<IPC_COMM_DATA *>(a2);
  KIVO_DEBUG("[%p:%p:%s:%s] seq_num = [%d], on_call = [%p]", (void *)c, (void *)cd, c->callee_name,
             c->caller_name, cd->seq_num, (void *)c->cb.on_call);
  Conn *outer = tls_held;
  tls_held = c;
  wire::Request rq;
  kivo_handle_t args_out = KIVO_INVALID_HANDLE;
  try {
    if (c->cb.on_call != nullptr && wire::parse_request(cd, &rq, c->callee_name, c->caller_name)) {
      KIVO_DEBUG("[%p:%p:%s:%s] before invoke callback", (void *)c, (void *)cd, c->callee_name,
                 c->caller_name);
      int r = c->cb.on_call(c, rq.func_id, rq.args_in,
                            rq.args_out_from_caller ? &args_out : nullptr, c->cb.user_data);
      KIVO_DEBUG(
          "[%p:%p:%s:%s] func_id = [%d], args_in = [%p], args_out_from_caller = [%d], "
          "callback return [%d], args_out = [%p]",
          (void *)c, (void *)cd, c->callee_name, c->caller_name, (int)rq.func_id, rq.args_in,
          (int)rq.args_out_from_caller, r, args_out);
      if (cd->need_response == 1) send_response(c, cd, rq.func_id, r, args_out);
    }
  } catch (...) {
    KIVO_ERROR("[%s:%s] request handler failed: out of memory", c->callee_name, c->caller_name);
  }
  if (args_out != rq.args_in) kivo_data_free(args_out);
  kivo_data_free(rq.args_in);
  kivo_mem_free(cd);
  tls_held = outer;
  release(c);
  return nullptr;
}

void *ipc_response_handler(void *a1, void *a2) {
  auto *c = static_cast<Conn *>(a1);
  auto *cd = static_cast<IPC_COMM_DATA *>(a2);
  KIVO_DEBUG("[%p:%p:%s:%s] seq_num = [%d]", (void *)c, (void *)cd, c->callee_name, c->caller_name,
             cd->seq_num);
  wire::Response rs;
  bool matched = false;
  if (!wire::parse_response(cd, &rs, false)) {
    KIVO_TRACE("[%p:%p:%s:%s] len = [%d] < func_id size", (void *)c, (void *)cd, c->callee_name,
               c->caller_name, (int)cd->data_len);
  } else {
    {
      PosixMutexLock lock(&c->mu);
      Pending *p = c->first;
      while (p != nullptr && p->seq_num != cd->seq_num) p = p->next;
      if (p == nullptr) {
        KIVO_DEBUG("[%p:%p:%s:%s] find request error, seq_num = [%d]", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name, cd->seq_num);
        c->seq.reply_without_call(cd->seq_num);
      } else if (p->func_id != rs.func_id) {
        KIVO_TRACE("[%p:%p:%s:%s] func_id mismatch, req = [%d], rsp = [%d] ", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name, (int)p->func_id, (int)rs.func_id);
      } else {
        matched = true;
      }
    }
    // Decode outside the lock, then complete the call if it still waits: a
    // caller that gave up has taken its record off the list.
    if (matched) {
      wire::parse_response(cd, &rs, true);
      if (rs.has_ret && cd->data_len > 9 && rs.args_out == KIVO_INVALID_HANDLE)
        KIVO_TRACE("[%p:%p:%s:%s] fail to extract args_out, data_len = [%d]", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name, (int)cd->data_len);
      if (!rs.has_ret)
        KIVO_TRACE("[%p:%p:%s:%s] buffer without return value", (void *)c, (void *)cd,
                   c->callee_name, c->caller_name);
      PosixMutexLock lock(&c->mu);
      Pending *p = c->first;
      while (p != nullptr && (p->seq_num != cd->seq_num || p->func_id != rs.func_id)) p = p->next;
      if (p != nullptr) {
        list_remove(c, p);
        unserve(c, p);
        if (rs.has_ret) p->ret = rs.ret;
        p->args_out = rs.args_out;
        rs.args_out = KIVO_INVALID_HANDLE;
        p->done = true;
        kivo_event_set(p->event);
      } else {
        c->seq.reply_without_call(cd->seq_num);
      }
    }
  }
  kivo_data_free(rs.args_out);
  kivo_mem_free(cd);
  release(c);
  return nullptr;
}

// --- the handler queue -----------------------------------------------------------
//
// Received requests of every connection wait in one FIFO for the pool's
// threads, which take them in arrival order and stay a while for the next,
// so a busy pool delays a request instead of losing it, and no connection
// thread ever waits for a free worker.

struct HandlerQueue {
  PosixMutex mu;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  std::deque<Job> jobs KIVO_GUARDED_BY(mu);
  size_t bytes KIVO_GUARDED_BY(mu) = 0;
  uint32_t idle KIVO_GUARDED_BY(mu) = 0;     // threads waiting for a request
  uint32_t running KIVO_GUARDED_BY(mu) = 0;  // threads taken from the pool
  bool quit KIVO_GUARDED_BY(mu) = false;
};
HandlerQueue g_queue;

std::atomic<bool (*)()> g_start_hook{nullptr};

// A request that cannot run: a call gets its answer at once, a post is
// dropped with a warning.
void reject(Conn *c, IPC_COMM_DATA *cd) {
  uint32_t func_id = cd->data_len >= 4 ? wire::get_be32(wire::data_of(cd)) : 0;
  if (cd->need_response == 1) {
    KIVO_WARN("[%s:%s] fail to start request handler, func_id = [%u]: answered with [%d]",
              c->callee_name, c->caller_name, func_id, (int)KIVO_IPC_RET_NOT_RUN);
    try {
      send_response(c, cd, func_id, KIVO_IPC_RET_NOT_RUN, KIVO_INVALID_HANDLE);
    } catch (...) {
    }
  } else {
    KIVO_WARN("[%s:%s] fail to start request handler for post message, func_id = [%u]: dropped",
              c->callee_name, c->caller_name, func_id);
  }
  kivo_mem_free(cd);
  release(c);
}

void *handler_thread_proc(void *, void *) KIVO_NO_TSA {
  HandlerQueue &q = g_queue;
  q.mu.lock();
  for (;;) {
    if (!q.jobs.empty()) {
      Job j = q.jobs.front();
      q.jobs.pop_front();
      q.bytes -= j.cd->data_len;
      q.mu.unlock();
      ipc_request_handler(j.c, j.cd);
      q.mu.lock();
      continue;
    }
    if (q.quit) break;
    ++q.idle;
    timespec ts = kivo::internal::Deadline::after_ms(kHandlerLingerMs).monotonic_timespec();
    int r = pthread_cond_clockwait(&q.cv, q.mu.native(), CLOCK_MONOTONIC, &ts);
    --q.idle;
    if (r == ETIMEDOUT && q.jobs.empty()) break;
  }
  --q.running;
  q.mu.unlock();
  return nullptr;
}

bool start_handler_thread() {
  bool (*hook)() = g_start_hook.load();
  if (hook != nullptr && !hook()) return false;
  kivo_handle_t pool = g_pool.load();
  return pool != nullptr &&
         kivo_thread_pool_start_thread_ex(pool, 0, handler_thread_proc, nullptr, nullptr);
}

// Queues a request (with its hold on `c`) for a handler thread.
void submit(Conn *c, IPC_COMM_DATA *cd) {
  HandlerQueue &q = g_queue;
  bool start = false;
  bool full = false;
  bool wake = false;
  {
    PosixMutexLock lock(&q.mu);
    if (q.quit || q.jobs.size() >= kQueueMaxJobs || q.bytes + cd->data_len > kQueueMaxBytes) {
      full = true;
    } else {
      q.jobs.push_back({c, cd});
      q.bytes += cd->data_len;
      if (q.idle >= q.jobs.size()) {
        wake = true;
      } else if (q.running < kPoolSize) {
        ++q.running;
        start = true;
      }
    }
  }
  // Signalled after the unlock, so the woken thread does not block on it.
  if (wake) pthread_cond_signal(&q.cv);
  if (full) return reject(c, cd);
  if (!start || start_handler_thread()) return;
  // No thread could be had: the requests wait for one that is running, and
  // run at once where none is.
  std::deque<Job> stranded;
  {
    PosixMutexLock lock(&q.mu);
    --q.running;
    if (q.running == 0) {
      stranded.swap(q.jobs);
      q.bytes = 0;
    }
  }
  for (const Job &j : stranded) reject(j.c, j.cd);
}

// Hands the requests held back until on_connected returned.
void open_dispatch(Conn *c) {
  std::vector<Job> held;
  {
    PosixMutexLock lock(&c->mu);
    c->dispatch_open = true;
    held.swap(c->held);
  }
  for (const Job &j : held) submit(j.c, j.cd);
}

bool dispatch(void *ctx, IPC_COMM_DATA *cd) {
  auto *c = static_cast<Conn *>(ctx);
  switch (cd->cmd) {
    case KIVO_IPC_CMD_REQUEST:
    case KIVO_IPC_CMD_POST:
      cd->need_response = cd->cmd == KIVO_IPC_CMD_REQUEST ? 1 : 0;
      hold(c);
      {
        PosixMutexLock lock(&c->mu);
        if (!c->dispatch_open) {
          c->held.push_back({c, cd});
          return true;
        }
      }
      submit(c, cd);
      return true;
    case KIVO_IPC_CMD_RESPONSE:
      // Completing a call is short and never blocks: done here, it saves
      // the hand-over to a pool thread and that thread's wake-up.
      hold(c);
      ipc_response_handler(c, cd);
      return true;
    case KIVO_IPC_CMD_HEARTBEAT:
      KIVO_DEBUG("[%s:%s]", c->callee_name, c->caller_name);
      return false;
    default:
      KIVO_ERROR("[%p:%s:%s] unknown command [%d]", (void *)c, c->callee_name, c->caller_name,
                 cd->cmd);
      return false;
  }
}

// Names the receive machine's owner while the connection is not yet shared.
void rx_setup(Conn *c) KIVO_NO_TSA {
  c->rx.owner = c;
  c->rx.callee = c->callee_name;
  c->rx.caller = c->caller_name;
}

void feed(Conn *c, const uint8_t *p, uint32_t n) KIVO_REQUIRES(c->rx_mu) {
  while (n > 0) {
    uint32_t used = wire::recv_fsm(&c->rx, p, n, dispatch, c);
    if (used == 0) {
      KIVO_TRACE("[%p:%p:%p:%s:%s] ipc_conn_recv_fsm return 0!", (void *)c, (void *)c, (void *)p,
                 c->callee_name, c->caller_name);
      c->rx.state = 0;
      c->rx.index = 0;
      return;
    }
    p += used;
    n -= used;
  }
}

// One receive into the machine: the rest of a large frame straight into its
// record, else a chunk through feed. What recv returned.
ssize_t read_step(Conn *c, int fd, int flags) KIVO_REQUIRES(c->rx_mu) {
  uint32_t missing = 0;
  if (uint8_t *place = wire::recv_direct(&c->rx, kRecvBufLen / 4, &missing)) {
    ssize_t n = recv(fd, place, missing, flags);
    if (n > 0) wire::recv_direct_done(&c->rx, (uint32_t)n);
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
    kivo_mem_free(c->rx_buf);
    if (c->park != KIVO_INVALID_HANDLE) kivo_event_destroy(c->park);
    c->cs.destroy();
    c->mu.destroy();
    c->sock_mu.destroy();
    c->rx_mu.destroy();
    kivo::internal::handle_delete(c);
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
      SendLockGuard lock(&c->cs);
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
      SendLockGuard lock(&c->cs);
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
    c->rx.state = 0;
    c->rx.index = 0;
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
      SendLockGuard lock(&c->cs);
      lose(c, 0);
    } else {
      if (err != EAGAIN)
        KIVO_DEBUG("[%p:%p:%p:%s:%s] recv return -1, errno = [%d]", (void *)c, (void *)c,
                   (void *)c->rx_buf, c->callee_name, c->caller_name, err);
      if (err != EINTR && err != EAGAIN) {
        SendLockGuard lock(&c->cs);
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

// --- destroying ----------------------------------------------------------------

// With `wait`, returns once every caller and handler on the connection has
// left it (the caller's own handler excepted), and frees it. Without (the
// server reaping a dead peer), it returns at once and the last handler to
// leave frees it.
void ipc_conn_destroy(Conn *c, bool wait = true) {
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
    SendLockGuard lock(&c->cs);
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

void *ipc_server_proc(void *a1, void *) {
  auto *s = static_cast<Server *>(a1);
  // This thread for the log lines (the handle field is its creator's).
  void *self = (void *)pthread_self();
  s->peer[0] = '\0';
  if (!wait_for_peer(s)) return nullptr;
  errno = 0;
  kivo_handle_t sock = kivo_socket_accept_local(s->sock, s->peer, sizeof(s->peer), 0);
  if (sock == KIVO_INVALID_HANDLE) {
    if (s->backoff.failed(errno, "ipc_server_proc")) {
      // The peer stays queued and the socket readable: wait (a destroy
      // wakes it) instead of spinning on it.
      pollfd w{s->wake_fd, POLLIN, 0};
      poll(&w, 1, (int)s->backoff.pause_ms());
    }
    return nullptr;
  }
  s->backoff.succeeded("ipc_server_proc");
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
    SendLockGuard lock(&c->cs);
    set_socket(c, sock, kStatusConnected);
  }
  bool ok = false;
  do {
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
      break;
    }
    if (!c->cb.on_connected || !c->cb.on_disconnected || !c->cb.on_call) {
      KIVO_TRACE("[%p:%p:%s] get callback function error on name [%s]", self, (void *)s, s->name,
                 c->caller_name);
      break;
    }
    if (!start_conn_thread(c)) {
      KIVO_TRACE("[%p:%p:%s:%s] start thread failed, err = [%d].", self, (void *)s, s->name,
                 c->caller_name, errno);
      break;
    }
    if (s->conn_list.size() >= s->max_connection) {
      KIVO_TRACE("[%p:%p:%s:%s] conn_list full!.", self, (void *)s, s->name, c->caller_name);
      break;
    }
    int sent;
    {
      SendLockGuard lock(&c->cs);
      sent = kivo_socket_send(c->sock, KIVO_IPC_NEGOTIATION, sizeof(KIVO_IPC_NEGOTIATION));
    }
    if (sent != (int)sizeof(KIVO_IPC_NEGOTIATION)) {
      KIVO_TRACE("[%p:%p:%s:%s] send negotiation data fail! error = [%d]", self, (void *)s, s->name,
                 c->caller_name, errno);
      break;
    }
    s->conn_list.push_back(c);
    ok = true;
  } while (false);
  if (!ok) {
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

bool check_open_args(const char *callee_name, const char *caller_name,
                     const kivo_ipc_conn_callbacks_t *cb_func) {
  KIVO_TRACE("callee = [%s], caller = [%s]", callee_name ? callee_name : "(null)",
             caller_name ? caller_name : "(null)");
  RVON(cb_func, false);
  RVON(cb_func->on_call, false);
  RVON(cb_func->on_connected, false);
  RVON(cb_func->on_disconnected, false);
  RVON(callee_name, false);
  RVOF(kivo_str_len(callee_name) > 0, false);
  RVON(caller_name, false);
  RVOF(kivo_str_len(caller_name) > 0, false);
  return true;
}

}  // namespace

namespace kivo::internal::ipc {

void set_handler_start_hook(bool (*hook)()) { g_start_hook.store(hook); }

void set_call_timeout_ms(uint32_t ms) { g_call_timeout_ms.store(ms ? ms : kCallTimeoutMs); }

void set_request_list_max(uint32_t n) { g_request_list_max.store(n ? n : kRequestListMax); }

uint32_t handler_threads_running() {
  PosixMutexLock lock(&g_queue.mu);
  return g_queue.running;
}

}  // namespace kivo::internal::ipc

extern "C" {

bool kivo_ipc_init(void) try {
  KIVO_TRACE("create thread pool, size = [%d]", (int)kPoolSize);
  {
    PosixMutexLock lock(&g_queue.mu);
    g_queue.quit = false;
  }
  if (g_pool.load() == nullptr) g_pool.store(kivo_thread_pool_create(kPoolSize));
  kivo_handle_t thread_pool = g_pool.load();
  RVOF(thread_pool != ((void *)0), false);
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_ipc_uninit(void) try {
  KIVO_TRACE("");
  {
    // Handler threads waiting for work go back to the pool now.
    PosixMutexLock lock(&g_queue.mu);
    g_queue.quit = true;
    pthread_cond_broadcast(&g_queue.cv);
  }
  kivo_handle_t pool = g_pool.exchange(nullptr);
  if (pool) kivo_thread_pool_destroy(pool);
}
KIVO_CATCH_ALL()

kivo_handle_t kivo_ipc_create(const char *name, uint32_t max_connection,
                              const kivo_ipc_server_callbacks_t *cb_func) try {
  RVON(name, KIVO_INVALID_HANDLE);
  RVOF(kivo_str_len(name) > 0, KIVO_INVALID_HANDLE);
  RVOF(max_connection > 0, KIVO_INVALID_HANDLE);
  RVON(cb_func, KIVO_INVALID_HANDLE);
  RVON(cb_func->on_connect, KIVO_INVALID_HANDLE);
  Server *ipc = kivo::internal::handle_new<Server>(KIVO_HANDLE_TYPE_IPC);
  RVON(ipc, KIVO_INVALID_HANDLE);
  kivo_str_cpy(ipc->name, name, kNameField - 1);
  ipc->max_connection = max_connection;
  ipc->cb = *cb_func;
  do {
    ipc->sock = ipc_socket_create(ipc->name);
    if (ipc->sock == KIVO_INVALID_HANDLE) {
      KIVO_TRACE("[%p:%s] create socket failed, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    ipc->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ipc->wake_fd < 0) {
      KIVO_TRACE("[%p:%s] create socket failed, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    // The library's own server takes the whole backlog it is given (up to
    // the system's limit), so a burst of clients is not refused.
    if (listen(kivo_socket_get_fd(ipc->sock), (int)(max_connection & 0xFFFF)) != 0) {
      KIVO_TRACE("[%p:%s] fail to listen, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    ipc->thread = kivo_thread_start(ipc_server_proc, ipc, nullptr, 0, "ipc_server_proc");
    if (ipc->thread == KIVO_INVALID_HANDLE) {
      KIVO_TRACE("[%p:%s] fail to start thread, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    if (!kivo_thread_wait_for_start(ipc->thread, 3000)) {
      KIVO_TRACE("[%p:%s] wait thread start failed, error = [%d]", (void *)ipc, ipc->name, errno);
      break;
    }
    KIVO_TRACE("[%p:%s] create socket successfully, sock = [%p].", (void *)ipc, ipc->name,
               ipc->sock);
    return ipc;
  } while (false);
  ipc_server_destroy(ipc);
  return KIVO_INVALID_HANDLE;
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_ipc_open(const char *callee_name, const char *caller_name,
                            const kivo_ipc_conn_callbacks_t *cb_func) try {
  if (!check_open_args(callee_name, caller_name, cb_func)) return KIVO_INVALID_HANDLE;
  auto *buf = static_cast<uint8_t *>(kivo_mem_alloc(kRecvBufLen));
  RVON(buf, KIVO_INVALID_HANDLE);
  uint32_t extra = 0;
  kivo_handle_t s =
      connect_and_negotiate(nullptr, callee_name, caller_name, buf, kRecvBufLen, &extra);
  if (s == KIVO_INVALID_HANDLE) {
    kivo_mem_free(buf);
    return KIVO_INVALID_HANDLE;
  }
  Conn *c = conn_create(nullptr, callee_name, caller_name, cb_func);
  if (c == nullptr) {
    KIVO_TRACE("[%p:%s:%s] fail to create ipc conn object.", (void *)c, callee_name, caller_name);
    kivo_socket_destroy(s);
    kivo_mem_free(buf);
    return KIVO_INVALID_HANDLE;
  }
  {
    SendLockGuard lock(&c->cs);
    set_socket(c, s, kStatusConnected);
  }
  // Frames the server sent right behind the negotiation text (a call from
  // its on_connected) came in the same read.
  {
    PosixMutexLock rx(&c->rx_mu);
    feed(c, buf + sizeof(KIVO_IPC_NEGOTIATION), extra);
  }
  kivo_mem_free(buf);
  // The thread runs before on_connected, so a call made from on_connected
  // gets its response.
  if (!start_conn_thread(c)) {
    KIVO_DEBUG("ipc_conn_destroy");
    ipc_conn_destroy(c);
    return KIVO_INVALID_HANDLE;
  }
  // Requests of the server are handled only once on_connected has
  // returned; responses (to calls made from on_connected) come at once.
  bool freed = run_held(c, [&] { c->cb.on_connected(c, c->callee_name, c->cb.user_data); });
  if (freed) return KIVO_INVALID_HANDLE;
  open_dispatch(c);
  KIVO_TRACE("[%p:%s:%s] create socket successfully, sock = [%p].", (void *)c, c->callee_name,
             c->caller_name, s);
  return c;
}
KIVO_CATCH_ALL(nullptr)

kivo_handle_t kivo_ipc_open_async(const char *callee_name, const char *caller_name,
                                  const kivo_ipc_conn_callbacks_t *cb_func) try {
  if (!check_open_args(callee_name, caller_name, cb_func)) return KIVO_INVALID_HANDLE;
  Conn *c = conn_create(nullptr, callee_name, caller_name, cb_func);
  if (c == nullptr) {
    KIVO_TRACE("[%p:%s:%s] fail to create ipc conn object.", (void *)c, callee_name, caller_name);
    return KIVO_INVALID_HANDLE;
  }
  c->auto_reconnect = true;
  if (!start_conn_thread(c)) {
    ipc_conn_destroy(c);
    return KIVO_INVALID_HANDLE;
  }
  KIVO_TRACE("[%p:%s:%s] create socket successfully, sock = [%p].", (void *)c, c->callee_name,
             c->caller_name, (void *)nullptr);
  return c;
}
KIVO_CATCH_ALL(nullptr)

bool kivo_ipc_destroy(kivo_handle_t handle) try {
  if (Server *s = as_server(handle)) {
    ipc_server_destroy(s);
    return true;
  }
  Conn *c = as_conn(handle);
  if (c == nullptr) {
    auto *h = static_cast<kivo_handle_header_t *>(handle);
    if (h != nullptr)
      KIVO_TRACE("[%p] ipc handle_type = [%d], cb = [%d], desired = [%d]", handle, h->handle_type,
                 h->cb, (int)sizeof(Conn));
    return false;
  }
  if (c->server != nullptr) {
    KIVO_WARN("[%s:%s] destroy ipc_conn [%p] owned by ipc_svr [%p]!", c->callee_name,
              c->caller_name, (void *)c, (void *)c->server);
    return false;
  }
  ipc_conn_destroy(c);
  return true;
}
KIVO_CATCH_ALL(false)

int kivo_ipc_format_request_buffer(kivo_handle_t ipc, uint32_t func_id, kivo_handle_t args_in,
                                   void *buffer, uint32_t *buffer_len, bool need_response) try {
  RVON(ipc, -1);  // the check's log line quotes the number
  RVON(buffer, -2);
  RVON(buffer_len, -3);
  RVOF(*buffer_len > sizeof(IPC_COMM_DATA), -4);
  Conn *c = as_conn(ipc);
  if (c == nullptr) {
    KIVO_WARN("func_id = [%d], ipc is not conn type", (int)func_id);
    return wire::kFormatNotConn;
  }
  auto *cd = static_cast<IPC_COMM_DATA *>(buffer);
  uint8_t *data = wire::data_of(cd);
  // A request is never larger than one frame, whatever the buffer.
  uint32_t room = *buffer_len - wire::kRecordHead;
  if (room > KIVO_IPC_MAX_DATA_LEN) room = KIVO_IPC_MAX_DATA_LEN;
  uint32_t pos = 0;
  if (room - pos < 4) return wire::kFormatNoRoom;
  wire::put_be32(data, func_id);
  pos += 4;
  if (room - pos < 4) return wire::kFormatNoRoom;
  pos += 4;
  if (args_in != KIVO_INVALID_HANDLE) {
    int n = room - pos > 0 ? kivo_data_write_to_buf(args_in, data + pos, room - pos) : 0;
    if (n <= 0) {
      KIVO_TRACE("[%s:%s] fail to write args_in buffer!", c->callee_name, c->caller_name);
      return wire::kFormatNoRoom;
    }
    pos += (uint32_t)n;
  }
  if (room - pos < 1) return wire::kFormatNoRoom;
  data[pos++] = 0;
  cd->cmd = need_response ? KIVO_IPC_CMD_REQUEST : KIVO_IPC_CMD_POST;
  cd->data_len = pos;
  *buffer_len = wire::kRecordHead + pos;
  return wire::kFormatOk;
}
KIVO_CATCH_ALL(wire::kFormatFailed)

int kivo_ipc_call_by_request_buffer(kivo_handle_t ipc, void *buffer, uint32_t buffer_len, int *ret,
                                    kivo_handle_t *args_out) try {
  RVON(ipc, -1);  // the checks' log lines quote the numbers
  RVOF(buffer_len >= sizeof(IPC_COMM_DATA), -3);
  if (args_out != nullptr && ret == nullptr) return wire::kRequestArgsOutWithoutRet;
  auto *comm_data = static_cast<IPC_COMM_DATA *>(buffer);
  RVOF(comm_data->data_len + (comm_data->data_buf - (uint8_t *)comm_data) <= buffer_len, -4);
  Conn *c = as_conn(ipc);
  if (c == nullptr) return wire::kRequestNotConn;
  if (c->conn_status.load() != kStatusConnected) return wire::kRequestNotConnected;
  uint8_t *data = wire::data_of(comm_data);
  Pending rec;
  rec.func_id = comm_data->data_len >= 4 ? wire::get_be32(data) : 0;
  if (comm_data->data_len > KIVO_IPC_MAX_DATA_LEN) {
    // The peer would drop it as too long: refuse it here instead.
    KIVO_TRACE("[%s:%s:%u] fail to send request!", c->callee_name, c->caller_name, rec.func_id);
    return wire::kRequestNotSent;
  }
  {
    PosixMutexLock lock(&c->mu);
    if (c->closing.load() || c->list_gone) return wire::kRequestNotConnected;
    ++c->callers;
  }
  // The send and the wait for the response share the call's time-out.
  const kivo::internal::Deadline deadline =
      kivo::internal::Deadline::after_ms(g_call_timeout_ms.load());
  int rc = wire::kRequestOk;
  bool timed_out = false;
  do {
    if (ret != nullptr) {
      rec.event = kivo_event_create(false, false);
      if (rec.event == KIVO_INVALID_HANDLE) {
        KIVO_TRACE("[%s:%s] create event failed", c->callee_name, c->caller_name);
        rc = wire::kRequestNoEvent;
        break;
      }
    }
    if (comm_data->data_len >= 8) wire::put_be32(data + 4, args_out != nullptr ? 1 : 0);
    {
      PosixMutexLock lock(&c->mu);
      rec.seq_num = c->seq.next(kivo_systick_get());
      if (rec.seq_num == 0) {
        KIVO_TRACE("[%s:%s:%u] get seqnum failed!", c->callee_name, c->caller_name, rec.func_id);
        rc = wire::kRequestNoSeqNum;
        break;
      }
      comm_data->seq_num = rec.seq_num;
      if (ret != nullptr) {
        if (c->list_gone) {
          KIVO_TRACE("[%s:%s:%u] request list has been released!", c->callee_name, c->caller_name,
                     rec.func_id);
          rc = wire::kRequestListGone;
          break;
        }
        if (c->pending_count >= g_request_list_max.load(std::memory_order_relaxed)) {
          KIVO_TRACE("[%s:%s:%u] request list full!", c->callee_name, c->caller_name, rec.func_id);
          rc = wire::kRequestListFull;
          break;
        }
        list_append(c, &rec);
      }
    }
    iovec part = {data, comm_data->data_len};
    SendResult sent =
        send_frame(c, comm_data->seq_num, comm_data->cmd, &part, 1, comm_data->data_len, deadline);
    if (sent == kSendTimedOut) {
      // The peer did not take the frame within the call's time-out; the
      // connection is broken now.
      KIVO_TRACE("[%s:%s:%u] send request timeout!", c->callee_name, c->caller_name, rec.func_id);
      timed_out = true;
      rc = wire::kRequestTimedOut;
      break;
    }
    if (sent != kSent) {
      KIVO_TRACE("[%s:%s:%u] fail to send request!", c->callee_name, c->caller_name, rec.func_id);
      rc = wire::kRequestNotSent;
      break;
    }
    if (ret == nullptr) break;
    KIVO_DEBUG("[%s:%s:%u] wait for response, tick = [%u]", c->callee_name, c->caller_name,
               rec.func_id, kivo_systick_get());
    if (!read_own_response(c, &rec, deadline)) {
      // Another reader has the connection: the connection thread reads for
      // this call once that one leaves.
      {
        PosixMutexLock lock(&c->mu);
        if (!rec.done && !rec.aborted && !rec.on_thread) {
          rec.on_thread = true;
          c->unserved.fetch_add(1);
        }
      }
      serve(c);
    }
    bool seen = false;
    for (;;) {
      // Steps of a second, so a disconnect is noticed; the last ends on time.
      if (kivo_event_wait(rec.event, deadline.sleep_ms(1000))) {
        seen = true;
        break;
      }
      if (c->disconnected_notified.load()) break;
      if (deadline.expired()) break;
    }
    PosixMutexLock lock(&c->mu);
    if (!seen || !rec.done) {
      timed_out = !seen;
      KIVO_TRACE("[%s:%s:%u] send request timeout!", c->callee_name, c->caller_name, rec.func_id);
      // Only a call ended by a destroy or the loss of the connection reports
      // the initial kRetLost; a time-out leaves *ret as it was.
      if (rec.aborted) *ret = rec.ret;
      rc = wire::kRequestTimedOut;
      break;
    }
    KIVO_DEBUG("[%s:%s:%u] return value = [%d], tick = [%u]", c->callee_name, c->caller_name,
               rec.func_id, rec.ret, kivo_systick_get());
    *ret = rec.ret;
    if (args_out != nullptr) {
      *args_out = rec.args_out;
      rec.args_out = KIVO_INVALID_HANDLE;
    }
  } while (false);
  {
    PosixMutexLock lock(&c->mu);
    list_remove(c, &rec);
    unserve(c, &rec);
    if (rec.seq_num != 0) {
      // A reply may still come for a call that gave up: its number rests.
      if (timed_out)
        c->seq.rest(rec.seq_num, kivo_systick_get());
      else
        c->seq.release(rec.seq_num);
    }
  }
  kivo_data_free(rec.args_out);
  if (rec.event) kivo_event_destroy(rec.event);
  caller_leave(c);
  return rc;
}
KIVO_CATCH_ALL(wire::kRequestFailed)

int kivo_ipc_call(kivo_handle_t ipc, uint32_t func_id, kivo_handle_t args_in, int *ret,
                  kivo_handle_t *args_out) try {
  RVON(ipc, -1);  // the check's log line quotes the number
  if (args_out != nullptr && ret == nullptr) return wire::kCallArgsOutWithoutRet;
  Conn *c = as_conn(ipc);
  if (c == nullptr) {
    KIVO_WARN("func_id = [%d], ipc is not conn type", (int)func_id);
    return wire::kCallNotConn;
  }
  if (c->conn_status.load() != kStatusConnected) return wire::kCallNotConnected;
  // A per-thread buffer, grown to the whole frame only for large arguments
  // (a call waits, so one thread never runs two at once).
  std::vector<uint8_t> &buf = tls_request_buf;
  uint32_t len;
  int r;
  try {
    if (buf.size() < 4096) buf.resize(4096);
    len = (uint32_t)buf.size();
    r = kivo_ipc_format_request_buffer(ipc, func_id, args_in, buf.data(), &len, ret != nullptr);
    if (r == wire::kFormatNoRoom && buf.size() < KIVO_IPC_MAX_BUFFER_LEN) {
      buf.resize(KIVO_IPC_MAX_BUFFER_LEN);
      len = (uint32_t)buf.size();
      r = kivo_ipc_format_request_buffer(ipc, func_id, args_in, buf.data(), &len, ret != nullptr);
    }
  } catch (...) {
    KIVO_DEBUG("RVON(comm_data,-5) failed");
    return wire::kCallNoMemory;
  }
  if (r != wire::kFormatOk) return wire::kCallFormatFailed + r;
  r = kivo_ipc_call_by_request_buffer(ipc, buf.data(), len, ret, args_out);
  scratch_trim(&buf, len);
  return r != wire::kRequestOk ? wire::kCallSendFailed + r : wire::kCallOk;
}
KIVO_CATCH_ALL(wire::kCallFailed)

}  // extern "C"

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_IPC, kivo_ipc_destroy);
