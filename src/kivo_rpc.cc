// RPC endpoints: frames of messages over connections, the receive state
// machine, pending requests, keep-alives and reconnects.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "kivo_buffer_policy.h"
#include "kivo_conn.h"
#include "kivo_deadline.h"
#include "kivo_event.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "kivo_socket_internal.h"
#include "kivo_str.h"
#include "kivo_sync_internal.h"
#include "kivo_systick.h"
#include "kivo_thread.h"

static_assert(sizeof(KIVO_RPC_CALLBACK) == 48, "the callback record is 48 bytes");

namespace {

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
kivo::internal::CriticalSection g_link_lock;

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
void endpoint_unshared(Endpoint *ep) KIVO_TSA_(assert_capability(ep->rx_mu, ep->pending_lock)) {}

// An endpoint being made is on no server's list and has no incoming ones.
void endpoint_unlinked(Endpoint *) KIVO_TSA_(assert_capability(g_link_lock)) {}

// This thread holds the right to read (an RxHold that held()).
void rx_held(Endpoint *ep) KIVO_TSA_(assert_capability(ep->rx_mu)) {}

// The turns running on this thread (a send inside on_msg runs nested
// turns), so that a callback destroying its endpoint ends them all without
// their touching the freed object again.
struct TurnFrame {
  Endpoint *ep;
  bool destroyed;
  TurnFrame *prev;
};
thread_local TurnFrame *t_turns = nullptr;

class TurnScope {
 public:
  explicit TurnScope(Endpoint *ep) : frame_{ep, false, t_turns} { t_turns = &frame_; }
  ~TurnScope() { t_turns = frame_.prev; }
  bool destroyed() const { return frame_.destroyed; }

 private:
  TurnFrame frame_;
};

void mark_destroyed(Endpoint *ep) {
  for (TurnFrame *f = t_turns; f != nullptr; f = f->prev)
    if (f->ep == ep) f->destroyed = true;
}

bool turn_destroyed(Endpoint *ep) {
  for (TurnFrame *f = t_turns; f != nullptr; f = f->prev)
    if (f->ep == ep) return f->destroyed;
  return false;
}

// Loop starts still to fail on purpose (tests).
std::atomic<int> g_fail_loop_starts{0};

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One whole frame, header and body, at `f` (kHeaderLen + data_len bytes).
void put_frame(uint8_t *f, uint32_t seq_no, uint32_t msg_id, uint32_t code, const void *data,
               uint32_t data_len) {
  memcpy(f, kMagic, 4);
  put_be32(f + 4, 16 + data_len);
  put_be32(f + 8, seq_no);
  put_be32(f + 12, msg_id);
  put_be32(f + 16, data_len);
  put_be32(f + 20, code);
  if (data_len > 0) memcpy(f + kHeaderLen, data, data_len);
}

char *dup_text(const char *s) { return s != nullptr ? kivo_str_dup(s) : nullptr; }

const char *ep_conn_name(Endpoint *ep) {
  if (ep->obj_type == RPC_OBJ_TYPE_SERVER) return ep->name != nullptr ? ep->name : "";
  const char *n = ep->conn != nullptr ? kivo_conn_name(ep->conn) : nullptr;
  return n != nullptr ? n : "";
}

void touch(Endpoint *ep) { ep->last_activity.store(kivo_systick_get(), std::memory_order_relaxed); }

bool on_own_loop_thread(Endpoint *ep) {
  return ep->loop_running.load() && ep->loop_tid.load() == kivo_thread_get_self_id();
}

// Whether replies reach this caller through the loop thread (it waits on an
// event) rather than through turns it runs itself.
bool loop_thread_serves(Endpoint *ep) { return ep->loop_running.load() && !on_own_loop_thread(ep); }

void debug_dump(const char *label, const void *data, uint32_t len) {
  if (KIVO_LOG_LEVEL_NOW() >= KIVO_LOG_LEVEL_DEBUG && len > 0) {
    kivo_log_buf(_kivo_default_logger_, KIVO_LOG_LEVEL_DEBUG, KIVO_FILE_NAME, __LINE__, __func__,
                 label, data, len);
  }
}

// Frames up to this size may wait in the endpoint's queue; the queue holds
// at most kQueueMax bytes before senders wait for room.
constexpr uint32_t kQueueFrameMax = 16384;
constexpr uint32_t kQueueMax = 1u << 20;
// Replies nobody waits for, kept back while a chunk of requests is handled.
constexpr uint32_t kCorkMax = 65536;

// Writes one whole frame. While another sender writes, a frame that wants
// no result back (a request without reply) is queued, and the writer sends
// every queued frame in one write once its own is out: many senders cost
// the connection a few large writes instead of one small write (and one
// contended lock) each. Frames whose result matters wait their turn.
int32_t write_frame(Endpoint *ep, const uint8_t *frame, uint32_t len, bool may_queue) {
  int32_t self = kivo_thread_get_self_id();
  // A callback of a failing write (on_disconnect) sending on this endpoint:
  // it cannot wait for itself.
  if (ep->tx_writer.load() == self)
    return kivo_conn_write(ep->conn, frame, static_cast<int32_t>(len));
  ep->tx_mu.lock();
  while (ep->tx_busy) {
    if (may_queue && len <= kQueueFrameMax && ep->tx_len + len <= kQueueMax) {
      if (ep->tx_len + len > ep->tx_cap) {
        uint32_t cap = ep->tx_cap < 65536 ? 65536 : ep->tx_cap * 2;
        while (cap < ep->tx_len + len) cap *= 2;
        auto *grown = static_cast<uint8_t *>(kivo_mem_realloc(ep->tx_buf, cap));
        if (grown == nullptr) break;  // write it in turn instead
        ep->tx_buf = grown;
        ep->tx_cap = cap;
      }
      memcpy(ep->tx_buf + ep->tx_len, frame, len);
      ep->tx_len += len;
      ep->tx_mu.unlock();
      return static_cast<int32_t>(len);
    }
    pthread_cond_wait(&ep->tx_cv, ep->tx_mu.native());
  }
  ep->tx_busy = true;
  ep->tx_mu.unlock();
  ep->tx_writer.store(self);
  // A failing write reports the disconnect, whose callback may destroy the
  // endpoint on this thread: then nothing of it is touched again.
  TurnScope scope(ep);
  int32_t rc = kivo_conn_write(ep->conn, frame, static_cast<int32_t>(len));
  int err = errno;
  if (scope.destroyed()) {
    errno = err;
    return rc;
  }
  // Then what others queued meanwhile, all of it at once.
  ep->tx_mu.lock();
  while (ep->tx_len > 0) {
    uint8_t *out = ep->tx_buf;
    uint32_t n = ep->tx_len, out_cap = ep->tx_cap;
    ep->tx_buf = ep->tx_spare;
    ep->tx_cap = ep->tx_spare_cap;
    ep->tx_spare = nullptr;  // `out` is this thread's until written
    ep->tx_spare_cap = 0;
    ep->tx_len = 0;
    ep->tx_mu.unlock();
    int32_t wrote = kivo_conn_write(ep->conn, out, static_cast<int32_t>(n));
    if (scope.destroyed()) {
      kivo_mem_free(out);  // no longer the endpoint's: its queue went with it
      errno = err;
      return rc;
    }
    if (wrote != static_cast<int32_t>(n)) {
      int e = errno;
      KIVO_ERROR("[%s] %u bytes of queued frames not sent, error = [%d] (%s)", ep_conn_name(ep), n,
                 e, strerror(e));
    }
    ep->tx_mu.lock();
    ep->tx_spare = out;
    ep->tx_spare_cap = out_cap;
  }
  ep->tx_writer.store(0);
  ep->tx_busy = false;
  pthread_cond_broadcast(&ep->tx_cv);
  ep->tx_mu.unlock();
  errno = err;
  return rc;
}

// send_rpc_msg: the whole frame in one write, so frames of several threads
// never interleave on the connection.
int32_t send_rpc_msg(Endpoint *ep, uint32_t seq_no, uint32_t msg_id, uint32_t code,
                     const uint8_t *data, uint32_t data_len, bool corked = false) {
  touch(ep);
  if (data_len > KIVO_RPC_MAX_FRAME_SIZE - 16) {
    KIVO_ERROR("[%s] frame of %u data bytes is over the limit", ep_conn_name(ep), data_len);
    return KIVO_ERRLN;
  }
  uint32_t total = kHeaderLen + data_len;
  if (corked && ep->cork_len + total <= kCorkMax) {
    // Kept back to go out with the replies that follow it.
    if (ep->cork == nullptr) {
      ep->cork = static_cast<uint8_t *>(kivo_mem_realloc(nullptr, kCorkMax));
      RVON(ep->cork, KIVO_ERRLN);
    }
    if (ep->cork_len == 0) ep->cork_gen = ep->gen.load();
    put_frame(ep->cork + ep->cork_len, seq_no, msg_id, code, data, data_len);
    ep->cork_len += total;
    return static_cast<int32_t>(total);
  }
  uint8_t small[512];
  auto *frame =
      total <= sizeof(small) ? small : static_cast<uint8_t *>(kivo_mem_realloc(nullptr, total));
  RVON(frame, KIVO_ERRLN);
  put_frame(frame, seq_no, msg_id, code, data, data_len);
  KIVO_DEBUG("[%s] send msg seq_no = [%u], id = [0x%x], msg_len = [%u], rsp_flag_or_code = [0x%x]",
             ep_conn_name(ep), seq_no, msg_id, 16 + data_len, code);
  // Only a request that wants no reply may go out behind the sender's back.
  bool may_queue = (msg_id & kReplyBit) == 0 && code == 0;
  TurnScope scope(ep);
  int32_t rc = write_frame(ep, frame, total, may_queue);
  int err = errno;
  if (frame != small) kivo_mem_free(frame);
  if (scope.destroyed()) {
    errno = err;
    return KIVO_ERRLN;
  }
  if (rc != static_cast<int32_t>(total)) {
    KIVO_ERROR("[%s] send data failed, data_len = [%u], rc = [%d], error = [%d] (%s)",
               ep_conn_name(ep), data_len, rc, err, strerror(err));
    errno = err;
    return KIVO_ERRLN;
  }
  debug_dump("TX:", data, data_len);
  return static_cast<int32_t>(total);
}

void disconnect_generation(Endpoint *ep, uint32_t gen);

// Writes the replies kept back (see dispatch_frame) in one write. False
// when the endpoint was destroyed meanwhile.
bool flush_cork(Endpoint *ep) {
  if (ep->cork_len == 0) return true;
  uint32_t n = ep->cork_len;
  ep->cork_len = 0;
  uint32_t gen = ep->gen.load();
  // Replies of a connection that is gone never go out on the next one.
  if (gen != ep->cork_gen) return true;
  TurnScope scope(ep);
  int32_t rc = write_frame(ep, ep->cork, n, false);
  int err = errno;
  if (scope.destroyed()) return false;
  if (rc != static_cast<int32_t>(n)) {
    KIVO_ERROR("[%s] %u bytes of replies not sent, error = [%d] (%s)", ep_conn_name(ep), n, err,
               strerror(err));
    if ((err == ETIMEDOUT || err == EAGAIN) && kivo_conn_is_connected(ep->conn)) {
      disconnect_generation(ep, gen);
      if (scope.destroyed()) return false;
    }
  }
  return true;
}

int32_t rpc_msg_internal_handler(Endpoint *ep, uint32_t msg_id, kivo_rpc_msg_t *msg,
                                 kivo_rpc_msg_t *response) {
  RVON(msg, KIVO_ERRLN);
  if (msg_id == KIVO_RPC_MSG_FILE_BEGIN || msg_id == KIVO_RPC_MSG_FILE_BLOCK ||
      msg_id == KIVO_RPC_MSG_FILE_END) {
    return kivo::internal::rpc_file_msg_handler(&ep->files, msg_id, msg, response);
  }
  KIVO_WARN("unknown msg_id [%u]", msg_id);
  return KIVO_ERRLN;
}

void complete_pending(Endpoint *ep, uint32_t seq_no, uint32_t msg_id, int32_t code,
                      kivo_rpc_msg_t *msg) {
  kivo::internal::CriticalSectionLock guard(&ep->pending_lock);
  PendingKey key{seq_no, msg_id};
  void *found = nullptr;
  kivo_hash_find_ex(ep->pending, &key, sizeof(key), &found);
  auto *rec = static_cast<Pending *>(found);
  KIVO_DEBUG("[%s] this is a reply message, find pending request = [%p]", ep_conn_name(ep), rec);
  if (rec == nullptr || rec->reply != nullptr || kivo_event_wait(rec->event, 0)) {
    KIVO_DEBUG("[%s] no req match reply with seq_no [%u]", ep_conn_name(ep), seq_no);
    kivo_rpc_msg_release(msg);
    return;
  }
  KIVO_DEBUG("[%s] set event to rsp with seq_no [%u]", ep_conn_name(ep), seq_no);
  rec->reply = msg;
  rec->code = code;
  kivo_event_set(rec->event);
}

// Completes every request still waiting: the connection it went out on is
// gone, so no reply can come.
void fail_pending(Endpoint *ep) {
  kivo::internal::CriticalSectionLock guard(&ep->pending_lock);
  for (kivo_hash_item_t *it = kivo_hash_item_next(ep->pending, nullptr); it != nullptr;
       it = kivo_hash_item_next(ep->pending, it)) {
    auto *rec = static_cast<Pending *>(kivo_hash_item_value(it));
    if (rec->reply != nullptr || kivo_event_wait(rec->event, 0)) continue;
    rec->lost = true;
    rec->code = KIVO_ERRLN;
    kivo_event_set(rec->event);
  }
}

// The endpoint's connection is lost (it still reports connected).
void connection_lost(Endpoint *ep) {
  ep->gen.fetch_add(1);
  fail_pending(ep);
}

// Disconnects the connection of generation `gen` only if it is still the
// current one: a sender that timed out never breaks the connection that
// replaced its own, nor the requests waiting on it. The loop does not
// connect anew while a sender is here, and the generation moves before a
// lost connection may be replaced, so the test and the disconnect cannot
// straddle a reconnect.
void disconnect_generation(Endpoint *ep, uint32_t gen) {
  ep->killers.fetch_add(1);
  if (ep->gen.load() == gen) kivo_conn_disconnect(ep->conn);
  ep->killers.fetch_sub(1);
}

// One complete frame body in rx_buf. Everything needed is taken out of the
// buffer before any callback runs: a nested turn may reuse it.
void dispatch_frame(Endpoint *ep) KIVO_REQUIRES(ep->rx_mu) {
  const uint8_t *body = ep->rx_buf;
  const uint32_t len = ep->rx_size;
  debug_dump("RX:", body, len);
  KIVO_DEBUG("[%s] rx_len = [%u], rx_size = [%u]", ep_conn_name(ep), ep->rx_len, ep->rx_size);
  uint32_t seq_no = be32(body);
  uint32_t raw_id = be32(body + 4);
  uint32_t data_len = 0, code = 0;
  if (len >= 16) {
    data_len = be32(body + 8);
    code = be32(body + 12);
  }
  if (uint64_t{data_len} + 16 > len && data_len > 0) {
    KIVO_WARN("[%s] frame lengths disagree, msg_len = [%u], data_len = [%u]: dropped",
              ep_conn_name(ep), len, data_len);
    return;
  }
  bool is_reply = (raw_id & kReplyBit) != 0;
  uint32_t msg_id = raw_id & ~kReplyBit;
  KIVO_DEBUG(
      "[%s] MSG received, msg_id = [%u], seq_no = [%u], rsp_flag_or_code = [%d], len = [%u], "
      "is_reply = [%d]",
      ep_conn_name(ep), msg_id, seq_no, static_cast<int32_t>(code), len, is_reply);
  touch(ep);
  kivo_rpc_msg_t *msg = nullptr;
  if (data_len > 0) {
    msg = kivo::internal::rpc_msg_from_bytes(body + 16, data_len, seq_no, msg_id, code);
    if (msg == nullptr) return;
    debug_dump("msg data", body + 16, data_len);
  }
  if (is_reply) {
    complete_pending(ep, seq_no, msg_id, static_cast<int32_t>(code), msg);
    return;
  }
  KIVO_DEBUG("[%s] this is a request message, rsp_flag_or_code = [%x]", ep_conn_name(ep), code);
  kivo_rpc_msg_t *response = code != 0 ? kivo_rpc_msg_create() : nullptr;
  int32_t rc;
  if (msg_id <= 999) {
    KIVO_DEBUG("[%s] call rpc_msg_internal_handler with msg_id [%u]", ep_conn_name(ep), msg_id);
    rc = rpc_msg_internal_handler(ep, msg_id, msg, response);
  } else if (ep->callbacks.on_msg != nullptr) {
    KIVO_DEBUG("[%s] call on_msg with seq_no [%u]", ep_conn_name(ep), seq_no);
    rc = ep->callbacks.on_msg(ep, seq_no, msg_id, msg, response, ep->context);
    if (turn_destroyed(ep)) {
      kivo_rpc_msg_release(response);
      kivo_rpc_msg_release(msg);
      return;
    }
  } else {
    KIVO_DEBUG("[%s] MSG drop message", ep_conn_name(ep));
    rc = 0;
  }
  if (rc < 0 && response != nullptr) {
    kivo_rpc_msg_release(response);
    response = nullptr;
  }
  {
    uint32_t out_len = kivo_rpc_msg_buffer_len(response);
    if (out_len > KIVO_RPC_MAX_FRAME_SIZE - 16) {
      // Every request gets a reply: one that cannot carry its data says so.
      KIVO_ERROR(
          "[%s] reply to seq_no [%u] has [%u] data bytes, over the frame limit: sent "
          "without data",
          ep_conn_name(ep), seq_no, out_len);
      kivo_rpc_msg_release(response);
      response = nullptr;
      out_len = 0;
      rc = KIVO_ERRLN;
    }
    // The sender of a request that wants no reply does not wait for it:
    // it may go out with the next ones. Replies someone waits for go at
    // once, behind those kept back.
    bool keep_back = code == 0 && out_len <= 1024;
    if (!keep_back && !flush_cork(ep)) {
      kivo_rpc_msg_release(response);
      kivo_rpc_msg_release(msg);
      return;
    }
    uint32_t gen = ep->gen.load();
    int32_t sent = send_rpc_msg(ep, seq_no, msg_id | kReplyBit, static_cast<uint32_t>(rc),
                                kivo_rpc_msg_get_raw_buffer(response), out_len, keep_back);
    int err = errno;
    if (turn_destroyed(ep)) {
      kivo_rpc_msg_release(response);
      kivo_rpc_msg_release(msg);
      return;
    }
    // A reply the peer would not take within the send deadline: the peer
    // stopped reading, and holding the endpoint for it helps no one. (A
    // reply torn half-way has dropped the connection already; one that
    // failed at once only logs.)
    if (sent < 1 && (err == ETIMEDOUT || err == EAGAIN) && kivo_conn_is_connected(ep->conn)) {
      KIVO_WARN("[%s] reply to seq_no [%u] not taken within the send deadline: disconnecting",
                ep_conn_name(ep), seq_no);
      disconnect_generation(ep, gen);
      if (turn_destroyed(ep)) {
        kivo_rpc_msg_release(response);
        kivo_rpc_msg_release(msg);
        return;
      }
    }
    KIVO_DEBUG(
        "[%s] send reply msg, seq_no = [%u], msg_id = [0x%x], data_len = [%u], rsp_code = [0x%x], "
        "rc = [%d]",
        ep_conn_name(ep), seq_no, msg_id | kReplyBit, out_len, static_cast<uint32_t>(rc), sent);
  }
  kivo_rpc_msg_release(response);
  kivo_rpc_msg_release(msg);
  touch(ep);
}

// Makes room for `need` bytes of the frame being received; on failure the
// connection is dropped (the frame cannot be taken).
bool grow_rx(Endpoint *ep, uint32_t need) KIVO_REQUIRES(ep->rx_mu) {
  size_t cap = kivo::internal::buffer_grow_to(ep->rx_cap, need, ep->rx_size);
  auto *buf = static_cast<uint8_t *>(kivo_mem_realloc(ep->rx_buf, cap + 1));
  if (buf == nullptr) {
    KIVO_ERROR("[%s] no memory for a frame of [%u] bytes", ep_conn_name(ep), ep->rx_size);
    ep->rx_state = kRxMagic;
    ep->in_pos = ep->in_len = 0;
    kivo_conn_disconnect(ep->conn);
    return false;
  }
  ep->rx_buf = buf;
  ep->rx_cap = static_cast<uint32_t>(cap);
  return true;
}

// rpc_rx_fsm over the endpoint's unread input. A byte that breaks a
// half-read magic is looked at again as a first magic byte, so a stray
// byte never hides the frame behind it.
void rpc_rx_fsm(Endpoint *ep) KIVO_REQUIRES(ep->rx_mu) {
  while (!turn_destroyed(ep) && ep->in_pos < ep->in_len) {
    uint8_t b = ep->in_buf[ep->in_pos];
    if (ep->rx_state < kRxSize) {
      if (b == kMagic[ep->rx_state - kRxMagic]) {
        ++ep->in_pos;
        if (ep->rx_state == kRxMagic) ep->rx_size = 0;
        ++ep->rx_state;
      } else if (ep->rx_state != kRxMagic) {
        ep->rx_state = kRxMagic;  // re-examine this byte
      } else {
        ++ep->in_pos;
      }
      continue;
    }
    if (ep->rx_state < kRxBody) {
      ep->rx_size = (ep->rx_size << 8) | b;
      ++ep->in_pos;
      if (++ep->rx_state < kRxBody) continue;
      if (ep->rx_size == 0) {
        KIVO_DEBUG("[%s] traditional keep alive received", ep_conn_name(ep));
        touch(ep);
        ep->rx_state = kRxMagic;
      } else if (ep->rx_size < 8) {
        KIVO_WARN("[%s] invalid frame size [%u]!", ep_conn_name(ep), ep->rx_size);
        ep->rx_state = kRxMagic;
      } else if (ep->rx_size > KIVO_RPC_MAX_FRAME_SIZE) {
        KIVO_ERROR("[%s] frame size [%u] over the limit, disconnecting", ep_conn_name(ep),
                   ep->rx_size);
        ep->rx_state = kRxMagic;
        ep->in_pos = ep->in_len = 0;
        kivo_conn_disconnect(ep->conn);
        return;
      } else {
        // A buffer kept from a large frame goes back before a small one.
        if (kivo::internal::buffer_should_release(ep->rx_cap, ep->rx_size)) {
          kivo_mem_free(ep->rx_buf);
          ep->rx_buf = nullptr;
          ep->rx_cap = 0;
        }
        ep->rx_len = 0;
      }
      continue;
    }
    uint32_t want = ep->rx_size - ep->rx_len;
    uint32_t have = ep->in_len - ep->in_pos;
    uint32_t n = want < have ? want : have;
    // The buffer follows the bytes that arrive, never the size a header
    // announces.
    if (ep->rx_len + n > ep->rx_cap && !grow_rx(ep, ep->rx_len + n)) return;
    memcpy(ep->rx_buf + ep->rx_len, ep->in_buf + ep->in_pos, n);
    ep->rx_len += n;
    ep->in_pos += n;
    if (ep->rx_len == ep->rx_size) {
      ep->rx_state = kRxMagic;
      dispatch_frame(ep);
    }
  }
  // The chunk is handled: what was kept back goes now.
  if (!turn_destroyed(ep)) flush_cork(ep);
}

void destroy_endpoint(Endpoint *ep);

// Waits out the rest of a turn that found nothing to do, so a broken
// endpoint is not driven at full speed.
// A stop request ends the wait early; outside managed threads, where
// nothing can ask, it is a plain sleep.
void pace_turn(uint32_t ms) {
  kivo::internal::Deadline end = kivo::internal::Deadline::after_ms(ms);
  if (kivo_thread_wait_for_stop(ms)) return;
  if (!end.expired()) kivo_systick_sleep(end.remaining_ms());
}

// How long a loop thread stays parked while senders read for themselves.
constexpr uint32_t kParkMs = 20;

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

// Whether senders have been waiting for replies just now.
bool senders_reading(Endpoint *ep) {
  uint32_t t = ep->sender_read_tick.load(std::memory_order_relaxed);
  return t != 0 && kivo_systick_elapsed(t) < kParkMs;
}

// rpc_conn_proc: one turn of a client or incoming endpoint. Returns false
// when the endpoint was destroyed during the turn.
bool rpc_conn_turn(Endpoint *ep, uint32_t read_ms = kReadTimeoutMs, bool sender = false) {
  TurnScope turn(ep);
  // Another thread is destroying the endpoint and joins this one.
  if (ep->destroying.load()) return true;
  // A sender reading its reply leaves reconnects and idle work to the loop.
  if (sender && !kivo_conn_is_connected(ep->conn)) return true;
  if (!kivo_conn_is_connected(ep->conn)) {
    if (ep->obj_type == RPC_OBJ_TYPE_CLIENT) {
      uint32_t last = ep->last_activity.load(std::memory_order_relaxed);
      if ((last != 0 && kivo_systick_elapsed(last) <= kReconnectMs) || ep->killers.load() > 0) {
        kivo_systick_sleep(10);
        return true;
      }
      int32_t rc = kivo_conn_connect(ep->conn);
      if (turn.destroyed()) return false;
      KIVO_DEBUG("connect to [%s] return [%d]", kivo_conn_peer_name(ep->conn), rc);
      if (rc == 0) {
        touch(ep);
      } else {
        pace_turn(kReconnectMs);
      }
      return true;
    }
    KIVO_DEBUG("[%s] conn broken!", ep_conn_name(ep));
    fail_pending(ep);
    if (ep->callbacks.on_disconnect != nullptr) {
      ep->callbacks.on_disconnect(ep, ep->context);
      if (turn.destroyed()) return false;
      pace_turn(kReadTimeoutMs);
      return true;
    }
    destroy_endpoint(ep);
    return false;
  }
  bool loop = on_own_loop_thread(ep);
  if (loop && ep->rx_owner.load() != kivo_thread_get_self_id() && ep->unserved.load() == 0 &&
      senders_reading(ep)) {
    // Senders read their own replies now; polling beside them would only
    // wake this thread for bytes it cannot take.
    kivo_event_wait(ep->park, kParkMs);
    return true;
  }
  // The loop thread only tries: a sender that holds the right is reading.
  RxHold hold(ep, !loop, &turn);
  if (!hold.held()) {
    kivo_event_wait(ep->park, kParkMs);
    return true;
  }
  rx_held(ep);
  if (ep->in_pos >= ep->in_len) {
    ep->in_pos = ep->in_len = 0;
    // A sender just wrote its request (the reply cannot be there yet), and a
    // read that took less than it could drained the socket: wait first.
    kivo::internal::t_recv_wait_first = sender || ep->drained;
    int32_t n = kivo_conn_read(ep->conn, ep->in_buf, kReadChunk, read_ms);
    kivo::internal::t_recv_wait_first = false;
    // A failed read disconnects, and on_disconnect may destroy the endpoint.
    if (turn.destroyed()) return false;
    KIVO_DEBUG("kivo_conn_read receive len = [%d]", n);
    if (n < 0) {
      int err = errno;
      KIVO_DEBUG("[%s] recv error, len = [%d], error = [%d](%s)", ep_conn_name(ep), n, err,
                 strerror(err));
      return true;
    }
    if (n == 0) {
      if (sender) return true;  // a slice of the sender's wait, not an idle turn
      kivo::internal::rpc_file_sweep(&ep->files);
      if (ep->callbacks.on_idle != nullptr) ep->callbacks.on_idle(ep, ep->context);
      if (turn.destroyed()) return false;
      uint32_t idle = kivo_systick_elapsed(ep->last_activity.load(std::memory_order_relaxed));
      if (ep->obj_type == RPC_OBJ_TYPE_SERVER_CONN && idle > 3 * ep->keep_alive_ms) {
        KIVO_DEBUG("[%s] conn timeout!", ep_conn_name(ep));
        if (ep->callbacks.on_disconnect != nullptr) {
          ep->callbacks.on_disconnect(ep, ep->context);
          if (turn.destroyed()) return false;
        } else {
          destroy_endpoint(ep);
          return false;
        }
      } else if (ep->obj_type == RPC_OBJ_TYPE_CLIENT && idle >= ep->keep_alive_ms) {
        KIVO_DEBUG("[%s] send keep alive", ep_conn_name(ep));
        int32_t rc = send_rpc_msg(ep, 0, 0, 0, nullptr, 0);
        if (turn.destroyed()) return false;
        if (rc < 1) {
          int err = errno;
          KIVO_DEBUG("[%s] send keep alive return [%d], error = [%d] (%s)", ep_conn_name(ep), rc,
                     err, strerror(err));
        }
      }
      return true;
    }
    debug_dump("RX", ep->in_buf, static_cast<uint32_t>(n));
    ep->in_len = static_cast<uint32_t>(n);
    ep->drained = static_cast<uint32_t>(n) < kReadChunk;
  }
  rpc_rx_fsm(ep);
  return !turn.destroyed();
}

void *rpc_conn_proc(void *arg1, void *) {
  auto *ep = static_cast<Endpoint *>(arg1);
  ep->loop_tid.store(kivo_thread_get_self_id());
  rpc_conn_turn(ep);
  return nullptr;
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

}  // namespace

namespace kivo::internal {

RpcFileState *rpc_file_state_of(kivo_handle_t endpoint) {
  KIVO_HANDLE_CHECK(Endpoint, ep, endpoint, KIVO_HANDLE_TYPE_RPC, nullptr);
  return &ep->files;
}

void rpc_testing_fail_loop_starts(int n) { g_fail_loop_starts.store(n); }

uint32_t rpc_testing_rx_capacity(kivo_handle_t endpoint) {
  KIVO_HANDLE_CHECK(Endpoint, ep, endpoint, KIVO_HANDLE_TYPE_RPC, 0);
  endpoint_unshared(ep);  // tests look at endpoints no loop drives
  return ep->rx_cap;
}

bool rpc_testing_feed(kivo_handle_t endpoint, const uint8_t *bytes, uint32_t len) {
  KIVO_HANDLE_CHECK(Endpoint, ep, endpoint, KIVO_HANDLE_TYPE_RPC, false);
  endpoint_unshared(ep);  // tests feed endpoints no loop drives
  while (len > 0) {
    uint32_t n = len < kReadChunk ? len : kReadChunk;
    memcpy(ep->in_buf, bytes, n);
    ep->in_pos = 0;
    ep->in_len = n;
    TurnScope turn(ep);
    rpc_rx_fsm(ep);
    if (turn.destroyed()) return true;
    bytes += n;
    len -= n;
  }
  return true;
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
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, false);
  destroy_endpoint(rpc);
  return true;
}

int32_t kivo_rpc_loop(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, KIVO_ERRLN);
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) return kivo_conn_server_loop(rpc->conn);
  if (rpc->obj_type == RPC_OBJ_TYPE_CLIENT || rpc->obj_type == RPC_OBJ_TYPE_SERVER_CONN) {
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
  kivo_thread_stop(rpc->thread.exchange(KIVO_INVALID_HANDLE));
  rpc->loop_running.store(false);
  return 0;
}

}  // extern "C"

namespace {

// The rest of a request once its frame is written (or failed to be, when
// `sent` is below 1): waits for the reply of `rec` (if any), then removes the
// record.
int32_t await_reply(Endpoint *rpc, Pending *rec, uint32_t gen, int32_t sent,
                    kivo_rpc_msg_t **response, uint32_t timeout_ms) {
  const uint32_t seq_no = rec != nullptr ? rec->seq_no : 0;
  const uint32_t msg_id = rec != nullptr ? rec->msg_id : 0;
  PendingKey key{seq_no, msg_id};
  int32_t result;
  do {
    if (sent < 1) {
      int err = errno;
      KIVO_DEBUG("[%s] send msg head return [%d], error = [%d] (%s)", ep_conn_name(rpc), sent, err,
                 strerror(err));
      disconnect_generation(rpc, gen);
      result = KIVO_ERRLN;
      break;
    }
    if (response == nullptr) {
      result = 0;
      break;
    }
    bool got;
    if (loop_thread_serves(rpc)) {
      KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u] waiting for response in [%u] ms...",
                 ep_conn_name(rpc), seq_no, msg_id, timeout_ms);
      got = kivo_event_wait(rec->event, 0);
      // From now on the loop thread leaves reading to senders (for a while).
      rpc->sender_read_tick.store(kivo_systick_get(), std::memory_order_relaxed);
      RxHold hold(rpc, false);
      if (!got && hold.held()) {
        // Nobody else reads now: read the reply here rather than wait for
        // the loop thread to hand it over.
        rpc->sender_read_tick.store(kivo_systick_get(), std::memory_order_relaxed);
        auto deadline = kivo::internal::Deadline::after_ms(timeout_ms);
        while (!got && !deadline.expired() && kivo_conn_is_connected(rpc->conn)) {
          int pm = deadline.poll_ms();
          uint32_t slice = pm < 0 || pm > static_cast<int>(kReadTimeoutMs)
                               ? kReadTimeoutMs
                               : static_cast<uint32_t>(pm);
          if (!rpc_conn_turn(rpc, slice == 0 ? 1 : slice, true)) {
            hold.forget();
            kivo_event_destroy(rec->event);
            kivo_rpc_msg_release(rec->reply);
            kivo_mem_free(rec);
            return KIVO_ERRLN;
          }
          got = kivo_event_wait(rec->event, 0);
        }
        rpc->sender_read_tick.store(kivo_systick_get(), std::memory_order_relaxed);
        hold.release();
        if (!got) got = kivo_event_wait(rec->event, 0);
      } else if (!got) {
        hold.release();
        // The loop thread (or the sender reading now) takes the reply.
        rpc->unserved.fetch_add(1);
        kivo_event_set(rpc->park);
        got = kivo_event_wait(rec->event, timeout_ms);
        rpc->unserved.fetch_sub(1);
      }
    } else {
      KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u] run kivo_rpc_loop for response in [%u] ms...",
                 ep_conn_name(rpc), seq_no, msg_id, timeout_ms);
      auto deadline = kivo::internal::Deadline::after_ms(timeout_ms);
      got = kivo_event_wait(rec->event, 0);
      while (!got && !deadline.expired() && kivo_conn_is_connected(rpc->conn)) {
        if (!rpc_conn_turn(rpc)) {
          // A callback destroyed the endpoint: the record is ours alone now.
          kivo_event_destroy(rec->event);
          kivo_rpc_msg_release(rec->reply);
          kivo_mem_free(rec);
          return KIVO_ERRLN;
        }
        got = kivo_event_wait(rec->event, 0);
      }
    }
    if (!got) {
      KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u], wait reply timeout!", ep_conn_name(rpc),
                 seq_no, msg_id);
      // Only the connection this request went out on: a late reply on it
      // is never matched, and a newer one is not this request's business.
      disconnect_generation(rpc, gen);
      result = KIVO_ERRLN;
      break;
    }
    if (rec->lost) {
      KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u], connection lost before the reply",
                 ep_conn_name(rpc), seq_no, msg_id);
      result = KIVO_ERRLN;
      break;
    }
    result = rec->code;
    KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u], rsp_h = [%p], rc = [%d]", ep_conn_name(rpc),
               seq_no, msg_id, rec->reply, result);
  } while (0);
  if (rec != nullptr) {
    {
      kivo::internal::CriticalSectionLock guard(&rpc->pending_lock);
      kivo_hash_remove_ex(rpc->pending, &key, sizeof(key));
    }
    if (sent >= 1 && kivo_event_wait(rec->event, 0) && rec->reply != nullptr) {
      *response = rec->reply;
      rec->reply = nullptr;
    }
    kivo_rpc_msg_release(rec->reply);
    kivo_event_destroy(rec->event);
    kivo_mem_free(rec);
  }
  return result;
}

// kivo_rpc_msg_send; with `posted`, a request wanting a reply returns once
// its frame is written, its record in `*posted` for await_reply.
int32_t send_request(kivo_handle_t rpc_h, uint32_t seq_no, uint32_t msg_id, kivo_rpc_msg_t *request,
                     kivo_rpc_msg_t **response, uint32_t timeout_ms, Pending **posted) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, KIVO_ERRLN);
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) {
    KIVO_DEBUG("[%s] forbidden to send on server type rpc!", rpc->name);
    return KIVO_ERRLN;
  }
  if (!kivo_conn_is_connected(rpc->conn)) {
    KIVO_DEBUG("[%s] has not connected!", ep_conn_name(rpc));
    return KIVO_ERRLN;
  }
  KIVO_DEBUG("seq_no = [%u], msg_id = [%u], msg_rsp_h = [%p]", seq_no, msg_id, response);
  if (response != nullptr) *response = nullptr;
  Pending *rec = nullptr;
  PendingKey key{seq_no, msg_id};
  if (response != nullptr) {
    if (request != nullptr) request->rsp_flag_or_code = 1;
    rec = static_cast<Pending *>(kivo_mem_alloc(sizeof(Pending)));
    RVON(rec, KIVO_ERRLN);
    rec->seq_no = seq_no;
    rec->msg_id = msg_id;
    rec->event = kivo_event_create(true, false);
    bool added = false;
    if (rec->event != KIVO_INVALID_HANDLE) {
      kivo::internal::CriticalSectionLock guard(&rpc->pending_lock);
      void *old = nullptr;
      if (kivo_hash_find_ex(rpc->pending, &key, sizeof(key), &old)) {
        KIVO_ERROR("[%s] a request with seq_no [%u], msg_id [%u] is pending already",
                   ep_conn_name(rpc), seq_no, msg_id);
      } else {
        added = kivo_hash_add_ex(rpc->pending, &key, sizeof(key), rec) != nullptr;
      }
    }
    if (!added) {
      kivo_event_destroy(rec->event);
      kivo_mem_free(rec);
      return KIVO_ERRLN;
    }
  }
  // Read after the record is in the table: a loss from here on completes it.
  uint32_t gen = rpc->gen.load();
  if (rec != nullptr) rec->gen = gen;
  int32_t sent =
      send_rpc_msg(rpc, seq_no, msg_id, response != nullptr ? 1 : 0,
                   kivo_rpc_msg_get_raw_buffer(request), kivo_rpc_msg_buffer_len(request));
  if (posted != nullptr && rec != nullptr && sent >= 1) {
    *posted = rec;
    return 0;
  }
  return await_reply(rpc, rec, gen, sent, response, timeout_ms);
}

}  // namespace

namespace kivo::internal {

int32_t rpc_request_post(kivo_handle_t rpc, uint32_t seq_no, uint32_t msg_id,
                         kivo_rpc_msg_t *request, void **call) {
  *call = nullptr;
  kivo_rpc_msg_t *unused = nullptr;
  Pending *rec = nullptr;
  int32_t rc = send_request(rpc, seq_no, msg_id, request, &unused, 0, &rec);
  kivo_rpc_msg_release(unused);
  *call = rec;
  return rec != nullptr ? 0 : (rc != 0 ? rc : KIVO_ERRLN);
}

int32_t rpc_request_wait(kivo_handle_t rpc, void *call, kivo_rpc_msg_t **response,
                         uint32_t timeout_ms) {
  *response = nullptr;
  auto *rec = static_cast<Pending *>(call);
  return await_reply(static_cast<Endpoint *>(rpc), rec, rec->gen, 1, response, timeout_ms);
}

}  // namespace kivo::internal

extern "C" {

int32_t kivo_rpc_msg_send(kivo_handle_t rpc_h, uint32_t seq_no, uint32_t msg_id,
                          kivo_rpc_msg_t *request, kivo_rpc_msg_t **response, uint32_t timeout_ms) {
  return send_request(rpc_h, seq_no, msg_id, request, response, timeout_ms, nullptr);
}

int32_t kivo_rpc_msg_send_single(kivo_handle_t rpc, uint32_t seq_no, uint32_t msg_id,
                                 uint16_t elm_id, uint8_t elm_type, const void *value,
                                 uint32_t value_len, kivo_rpc_msg_t **response,
                                 uint32_t timeout_ms) {
  kivo_rpc_msg_t *msg = kivo_rpc_msg_create();
  RVON(msg, KIVO_ERRLN);
  // A message without its element would be a different request.
  if (kivo_rpc_msg_write_element_value(msg, elm_id, elm_type, value, value_len) != 0) {
    kivo_rpc_msg_release(msg);
    return KIVO_ERRLN;
  }
  int32_t rc = kivo_rpc_msg_send(rpc, seq_no, msg_id, msg, response, timeout_ms);
  kivo_rpc_msg_release(msg);
  return rc;
}

kivo_handle_t kivo_rpc_file_recv_callback_set(
    kivo_handle_t rpc, kivo_rpc_on_file_recv_begin_t on_file_recv_begin,
    kivo_rpc_on_file_recv_progress_t on_file_recv_progress,
    kivo_rpc_on_file_recv_end_t on_file_recv_end, void *context) {
  kivo::internal::RpcFileState *fs = kivo::internal::rpc_file_state_of(rpc);
  RVON(fs, NULL);
  kivo::internal::rpc_file_set_recv_callbacks(fs, on_file_recv_begin, on_file_recv_progress,
                                              on_file_recv_end, context);
  return rpc;
}

bool kivo_rpc_is_connected(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, false);
  if (rpc->obj_type == RPC_OBJ_TYPE_SERVER) return rpc->conn != nullptr;
  RVON(rpc->conn, false);
  return kivo_conn_is_connected(rpc->conn);
}

const char *kivo_rpc_get_name(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, nullptr);
  return rpc->obj_type == RPC_OBJ_TYPE_SERVER ? rpc->name : kivo_conn_name(rpc->conn);
}

const char *kivo_rpc_get_bind_name(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, nullptr);
  return rpc->obj_type == RPC_OBJ_TYPE_SERVER ? rpc->name : kivo_conn_bind_name(rpc->conn);
}

const char *kivo_rpc_get_peer_name(kivo_handle_t rpc_h) {
  KIVO_HANDLE_CHECK(Endpoint, rpc, rpc_h, KIVO_HANDLE_TYPE_RPC, nullptr);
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
