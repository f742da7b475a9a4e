// Internal pieces shared by the IPC endpoint sources: the connection and
// server objects, their limits, and the steps one source calls in another.
// Not installed.
#ifndef KIVO_IPC_ENDPOINT_INTERNAL_H_
#define KIVO_IPC_ENDPOINT_INTERNAL_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <vector>

#include "kivo.h"
#include "kivo_deadline.h"
#include "kivo_handle.h"
#include "kivo_ipc.h"
#include "kivo_ipc_internal.h"
#include "kivo_socket_internal.h"
#include "kivo_sync_internal.h"

namespace kivo::internal::ipc {

constexpr uint32_t kPoolSize = 256;
constexpr uint32_t kRequestListMax = 300;
inline std::atomic<uint32_t> g_request_list_max{kRequestListMax};  // tests lower it
constexpr uint32_t kCallTimeoutMs = 30000;
inline std::atomic<uint32_t> g_call_timeout_ms{kCallTimeoutMs};  // tests shorten it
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

inline std::atomic<kivo_handle_t> g_pool{nullptr};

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
  // The analysis cannot see that these take the lock (it is the flag
  // below): the steps that touch the flag are checked on their own.
  void lock() KIVO_ACQUIRE() KIVO_NO_TSA { take(); }
  bool lock_until(const kivo::internal::Deadline &dl) KIVO_TRY_ACQUIRE(true) KIVO_NO_TSA {
    if (dl.is_forever()) {
      take();
      return true;
    }
    return take_until(dl.monotonic_timespec());
  }
  void unlock() KIVO_RELEASE() KIVO_NO_TSA { give(); }

 private:
  void take() {
    PosixMutexLock g(&m_);
    while (busy_) pthread_cond_wait(&cv_, m_.native());
    busy_ = true;
  }
  bool take_until(const timespec &ts) {
    PosixMutexLock g(&m_);
    while (busy_)
      if (pthread_cond_timedwait(&cv_, m_.native(), &ts) == ETIMEDOUT && busy_) return false;
    busy_ = true;
    return true;
  }
  void give() {
    PosixMutexLock g(&m_);
    busy_ = false;
    pthread_cond_signal(&cv_);
  }

  PosixMutex m_;
  pthread_cond_t cv_;
  bool busy_ KIVO_GUARDED_BY(m_) = false;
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
  int32_t ret = kRetLost;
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
  // Serialises the sends (a frame goes out whole) and the changes of the
  // socket: only a holder replaces or closes it, so a holder's copy of
  // `sock` stays valid until it lets go.
  SendLock cs;
  // Guards the waiting calls, the sequence numbers and the counts below.
  // Never held across a send, so the connection thread, which takes it,
  // keeps reading while a send blocks on a full peer.
  PosixMutex mu;
  // Guards which descriptor `sock` is, for readers that must not wait for a
  // blocked send (the connection thread, a destroy shutting it down). Taken
  // inside `cs` where both are held.
  PosixMutex sock_mu;
  kivo_handle_t sock KIVO_GUARDED_BY(sock_mu) = KIVO_INVALID_HANDLE;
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
  SeqTable seq KIVO_GUARDED_BY(mu);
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
  RecvMachine rx KIVO_GUARDED_BY(rx_mu);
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
inline thread_local Conn *tls_held = nullptr;

// Servers and connections share the handle type and differ in size.
inline Conn *as_conn(kivo_handle_t h) {
  return kivo::internal::handle_exact<Conn>(h, KIVO_HANDLE_TYPE_IPC);
}

inline Server *as_server(kivo_handle_t h) {
  return kivo::internal::handle_exact<Server>(h, KIVO_HANDLE_TYPE_IPC);
}

// --- the connection (kivo_ipc_conn.cc) ---------------------------------------

void list_append(Conn *c, Pending *p) KIVO_REQUIRES(c->mu);
void list_remove(Conn *c, Pending *p) KIVO_REQUIRES(c->mu);
// A call no longer waits for the connection thread to read for it.
void unserve(Conn *c, Pending *p) KIVO_REQUIRES(c->mu);
// Wakes every waiting call as ended by the loss of the connection.
void abort_pending(Conn *c) KIVO_REQUIRES(c->mu);

void final_free(Conn *c);
// Marks a handler or callback as running on `c` in this thread.
void hold(Conn *c);
// Ends a hold; true when that freed the connection (a destroy from inside,
// or a reaped connection whose last handler this was).
bool release(Conn *c);
// A caller leaves kivo_ipc_call_by_request_buffer.
void caller_leave(Conn *c);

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
void set_socket(Conn *c, kivo_handle_t sock, uint32_t status) KIVO_REQUIRES(c->cs);
// The socket now; a holder of `cs` may use it until it lets go.
kivo_handle_t socket_of(Conn *c);
void shutdown_socket(Conn *c);
// Tells the server thread that one of its connections died.
void wake_server(Conn *c);
// A lost connection: no socket, and no call waits for what cannot come.
void lose(Conn *c, uint32_t status) KIVO_REQUIRES(c->cs);

enum SendResult { kSent, kSendFailed, kSendTimedOut };
// Sends one frame whole by the deadline, or breaks the connection.
SendResult send_frame(Conn *c, uint8_t seq_num, uint8_t cmd, const iovec *parts, int nparts,
                      uint32_t data_len, const kivo::internal::Deadline &dl);

kivo_handle_t ipc_socket_create(const char *name);
// Connect, negotiate. On success the socket and the count of bytes after
// the negotiation text, which are at buf + 21.
kivo_handle_t connect_and_negotiate(Conn *c, const char *callee, const char *caller, uint8_t *buf,
                                    uint32_t cap, uint32_t *extra);
Conn *conn_create(Server *owner, const char *callee, const char *caller,
                  const kivo_ipc_conn_callbacks_t *cb);
void notify_disconnected(Conn *c);
// With `wait`, returns once every caller and handler on the connection has
// left it (the caller's own handler excepted), and frees it. Without (the
// server reaping a dead peer), it returns at once and the last handler to
// leave frees it.
void ipc_conn_destroy(Conn *c, bool wait = true);

// --- reading and the connection thread (kivo_ipc_conn_thread.cc) -------------

// Names the receive machine's owner while the connection is not yet shared.
void rx_setup(Conn *c) KIVO_NO_TSA;
void feed(Conn *c, const uint8_t *p, uint32_t n) KIVO_REQUIRES(c->rx_mu);
// Asks the connection thread to read now.
void serve(Conn *c);
// A caller reads its own response while nobody else reads; false when it
// could not, and the connection thread reads for it then.
bool read_own_response(Conn *c, Pending *rec, const kivo::internal::Deadline &dl);
bool start_conn_thread(Conn *c);

// --- handlers (kivo_ipc_handler.cc) -------------------------------------------

// Gives back a per-thread area grown for a large frame.
void scratch_trim(std::vector<uint8_t> *v, size_t used);
// Hands the requests held back until on_connected returned.
void open_dispatch(Conn *c);
// The receive machine's consumer: a complete frame of `ctx`'s connection.
bool dispatch(void *ctx, IPC_COMM_DATA *cd);
// The handler queue takes requests again (init), or lets its idle threads
// go back to the pool (uninit).
void handler_queue_open();
void handler_queue_quit();

// --- the server (kivo_ipc_server.cc) ------------------------------------------

void ipc_server_destroy(Server *s);
void *ipc_server_proc(void *a1, void *);

}  // namespace kivo::internal::ipc

#endif  // KIVO_IPC_ENDPOINT_INTERNAL_H_
