// The endpoint record and what the parts of an RPC endpoint share: its
// life and connection loop, the receive machine, sending and the pending
// requests. Not installed.
#ifndef KIVO_RPC_ENDPOINT_H_
#define KIVO_RPC_ENDPOINT_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "kivo_conn.h"
#include "kivo_event.h"
#include "kivo_handle.h"
#include "kivo_internal.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"

namespace kivo::internal::rpc {

constexpr uint8_t kMagic[4] = {'K', 'r', 'P', 'C'};

// Where the receive state machine stands. It counts through the bytes of
// the header: kRxMagic + i expects magic byte i, kRxSize + i the i-th byte
// of the big-endian frame size; then the body follows.
enum RxState : uint32_t {
  kRxMagic = 0,
  kRxSize = kRxMagic + sizeof(kMagic),
  kRxBody = kRxSize + sizeof(uint32_t),
};
constexpr uint32_t kHeaderLen = 24;
constexpr uint32_t kReadChunk = 65536;
constexpr uint32_t kReadTimeoutMs = 500;
constexpr uint32_t kKeepAliveMs = 10000;
constexpr uint32_t kReconnectMs = 1000;
constexpr uint32_t kReplyBit = 0x80000000u;
// How long a loop thread stays parked while senders read for themselves.
constexpr uint32_t kParkMs = 20;

struct Pending {
  uint32_t seq_no;
  uint32_t msg_id;
  int32_t code;
  kivo_rpc_msg_t *reply;
  kivo_handle_t event;
  // The connection the request went out on, and whether that connection
  // was lost before a reply came.
  uint32_t gen;
  bool lost;
};

struct PendingKey {
  uint32_t seq_no;
  uint32_t msg_id;
};

// Links between servers and their incoming endpoints change on the server's
// accept thread, on every incoming endpoint's thread and in destroy.
inline kivo::internal::CriticalSection g_link_lock;

struct Endpoint {
  kivo_handle_header_t header;
  char *bind_addr;
  char *bind_port;
  char *peer_addr;
  char *peer_port;
  char *name;
  uint32_t obj_type;
  KIVO_RPC_CALLBACK callbacks;
  void *context;
  kivo_conn_t *conn;
  // Written by the starter while the thread may already run and read it.
  std::atomic<kivo_handle_t> thread;
  // Set before the loop thread starts and its id set by the thread itself,
  // so a sender never runs turns beside a loop thread that is just starting.
  std::atomic<bool> loop_running;
  std::atomic<int32_t> loop_tid;
  uint32_t max_conn_count;
  // server: incoming endpoints by connection
  kivo_handle_t peers KIVO_GUARDED_BY(g_link_lock);
  // incoming: its server, null once that is gone
  Endpoint *server KIVO_GUARDED_BY(g_link_lock);
  // The right to read the connection and run the receive state machine:
  // the loop thread's turn, or a waiting sender reading its own reply
  // (which saves the reply a hop through the loop thread). rx_owner is the
  // holder's thread id, so nested turns of the holder go on.
  kivo::internal::PosixMutex rx_mu;
  std::atomic<int32_t> rx_owner;
  // Receive state: belongs to the one thread running a turn.
  uint32_t rx_state KIVO_GUARDED_BY(rx_mu);  // kRxMagic + i, kRxSize + i or kRxBody
  uint32_t rx_size KIVO_GUARDED_BY(rx_mu);
  uint32_t rx_len KIVO_GUARDED_BY(rx_mu);
  uint8_t *rx_buf KIVO_GUARDED_BY(rx_mu);
  uint32_t rx_cap KIVO_GUARDED_BY(rx_mu);
  // Bytes read but not yet fed to the state machine, kept in the endpoint so
  // that a turn nested in a callback continues where the outer one stopped.
  uint8_t *in_buf KIVO_GUARDED_BY(rx_mu);
  uint32_t in_pos KIVO_GUARDED_BY(rx_mu);
  uint32_t in_len KIVO_GUARDED_BY(rx_mu);
  uint32_t keep_alive_ms;
  std::atomic<uint32_t> last_activity;
  kivo::internal::CriticalSection pending_lock;
  kivo_handle_t pending KIVO_GUARDED_BY(pending_lock);  // Pending by (seq_no, msg_id)
  kivo::internal::RpcFileState files;
  std::atomic<bool> destroying;
  // Counts the connections: bumped when one is lost, before the connection
  // layer lets a new one start, so a sender tells its own from the next.
  std::atomic<uint32_t> gen;
  // Senders disconnecting the connection of a generation they saw; the
  // loop does not connect anew while one is at it.
  std::atomic<int32_t> killers;
  // Set by kivo_rpc_loop_start when the thread cannot start, so that the
  // accept step drops a peer no thread would drive.
  std::atomic<bool> loop_failed;
  bool accepting;  // inside the accept step's callbacks for this endpoint
  // Tick of the last wait of a sender for its reply: while senders wait and
  // read, the loop thread stays out of their way (parked on `park`) instead
  // of polling.
  std::atomic<uint32_t> sender_read_tick;
  // Senders waiting for a reply that could not read themselves: the loop
  // thread reads for them and never parks while there are any.
  std::atomic<int32_t> unserved;
  kivo_handle_t park;  // auto-reset: wakes a parked loop thread
  // Frames queued while another sender writes (see write_frame).
  kivo::internal::PosixMutex tx_mu;
  pthread_cond_t tx_cv;
  bool tx_busy KIVO_GUARDED_BY(tx_mu);
  uint8_t *tx_buf KIVO_GUARDED_BY(tx_mu);  // queued frames
  uint32_t tx_len KIVO_GUARDED_BY(tx_mu);
  uint32_t tx_cap KIVO_GUARDED_BY(tx_mu);
  uint8_t *tx_spare KIVO_GUARDED_BY(tx_mu);  // the buffer being written, between writes
  uint32_t tx_spare_cap KIVO_GUARDED_BY(tx_mu);
  bool tx_cv_made;
  std::atomic<int32_t> tx_writer;  // thread id of the sender writing now
  // Replies to requests that wanted none, kept back by the thread running
  // the receive turn and written together once its chunk is handled.
  uint8_t *cork;
  uint32_t cork_len;
  uint32_t cork_gen;  // the connection they belong to
  bool drained;       // the last read took less than it asked for
};

// An endpoint being made or freed: no other thread can reach it, so its
// own guarded fields need none of their locks here.
inline void endpoint_unshared(Endpoint *ep)
    KIVO_TSA_(assert_capability(ep->rx_mu, ep->pending_lock)) {}

// An endpoint being made is on no server's list and has no incoming ones.
inline void endpoint_unlinked(Endpoint *) KIVO_TSA_(assert_capability(g_link_lock)) {}

// This thread holds the right to read (an RxHold that held()).
inline void rx_held(Endpoint *ep) KIVO_TSA_(assert_capability(ep->rx_mu)) {}

// The turns running on this thread (a send inside on_msg runs nested
// turns), so that a callback destroying its endpoint ends them all without
// their touching the freed object again.
struct TurnFrame {
  Endpoint *ep;
  bool destroyed;
  TurnFrame *prev;
};
inline thread_local TurnFrame *t_turns = nullptr;

class TurnScope {
 public:
  explicit TurnScope(Endpoint *ep) : frame_{ep, false, t_turns} { t_turns = &frame_; }
  ~TurnScope() { t_turns = frame_.prev; }
  bool destroyed() const { return frame_.destroyed; }

 private:
  TurnFrame frame_;
};

inline void mark_destroyed(Endpoint *ep) {
  for (TurnFrame *f = t_turns; f != nullptr; f = f->prev)
    if (f->ep == ep) f->destroyed = true;
}

inline bool turn_destroyed(Endpoint *ep) {
  for (TurnFrame *f = t_turns; f != nullptr; f = f->prev)
    if (f->ep == ep) return f->destroyed;
  return false;
}

inline const char *ep_conn_name(Endpoint *ep) {
  if (ep->obj_type == RPC_OBJ_TYPE_SERVER) return ep->name != nullptr ? ep->name : "";
  const char *n = ep->conn != nullptr ? kivo_conn_name(ep->conn) : nullptr;
  return n != nullptr ? n : "";
}

inline void touch(Endpoint *ep) {
  ep->last_activity.store(kivo_systick_get(), std::memory_order_relaxed);
}

inline bool on_own_loop_thread(Endpoint *ep) {
  return ep->loop_running.load() && ep->loop_tid.load() == kivo_thread_get_self_id();
}

// Whether replies reach this caller through the loop thread (it waits on an
// event) rather than through turns it runs itself.
inline bool loop_thread_serves(Endpoint *ep) {
  return ep->loop_running.load() && !on_own_loop_thread(ep);
}

inline void debug_dump(const char *label, const void *data, uint32_t len) {
  if (KIVO_LOG_LEVEL_NOW() >= KIVO_LOG_LEVEL_DEBUG && len > 0) {
    kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_DEBUG, KIVO_FILE_NAME, __LINE__, __func__,
                 label, data, len);
  }
}

// Holds the right to read for this thread, unless it holds it already (a
// nested turn); `wait` false only tries.
class RxHold {
 public:
  // `turn` (if any) tells whether the endpoint was destroyed meanwhile.
  RxHold(Endpoint *ep, bool wait, const TurnScope *turn = nullptr) KIVO_NO_TSA : ep_(ep),
                                                                                 turn_(turn) {
    int32_t self = kivo_thread_get_self_id();
    if (ep->rx_owner.load() == self) {
      held_ = true;  // an outer frame of this thread releases it
      return;
    }
    if (wait) {
      ep->rx_mu.lock();
    } else if (!ep->rx_mu.try_lock()) {
      return;
    }
    ep->rx_owner.store(self);
    held_ = owner_ = true;
  }
  ~RxHold() { release(); }
  bool held() const { return held_; }
  // Gives the right back early (the endpoint must still exist).
  void release() KIVO_NO_TSA {
    if (!owner_ || (turn_ != nullptr && turn_->destroyed())) return;
    owner_ = held_ = false;
    ep_->rx_owner.store(0);
    ep_->rx_mu.unlock();
    // Senders left waiting on the loop thread: wake it if it is parked.
    if (ep_->unserved.load() > 0) kivo_event_set(ep_->park);
  }
  // The endpoint was destroyed: nothing of it may be touched.
  void forget() { owner_ = held_ = false; }

 private:
  Endpoint *ep_;
  const TurnScope *turn_;
  bool held_ = false;
  bool owner_ = false;
};

// What the parts call of each other; each is described where it is defined.

// Sending (kivo_rpc_send.cc).
int32_t send_rpc_msg(Endpoint *ep, uint32_t seq_no, uint32_t msg_id, uint32_t code,
                     const uint8_t *data, uint32_t data_len, bool corked = false);
bool flush_cork(Endpoint *ep);

// The pending requests (kivo_rpc_request.cc).
void complete_pending(Endpoint *ep, uint32_t seq_no, uint32_t msg_id, int32_t code,
                      kivo_rpc_msg_t *msg);
void fail_pending(Endpoint *ep);
void connection_lost(Endpoint *ep);
void disconnect_generation(Endpoint *ep, uint32_t gen);

// The receive machine (kivo_rpc_receive.cc): handles the endpoint's unread
// input.
void rpc_rx_fsm(Endpoint *ep) KIVO_REQUIRES(ep->rx_mu);

// The connection loop (kivo_rpc_loop.cc): one turn of a client or incoming
// endpoint; false when the endpoint was destroyed during the turn.
bool rpc_conn_turn(Endpoint *ep, uint32_t read_ms = kReadTimeoutMs, bool sender = false);
// The loop thread of an endpoint.
void *rpc_conn_proc(void *arg1, void *);

// The endpoint's life (kivo_rpc.cc).
void destroy_endpoint(Endpoint *ep);

}  // namespace kivo::internal::rpc

#endif  // KIVO_RPC_ENDPOINT_H_
