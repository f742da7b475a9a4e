// The connection loop of an RPC endpoint: one turn reads, reconnects,
// keeps the connection alive or reports it lost.
#include <errno.h>
#include <string.h>

#include "kivo_deadline.h"
#include "kivo_internal.h"
#include "kivo_rpc_endpoint.h"
#include "kivo_socket_internal.h"

namespace kivo::internal::rpc {

namespace {

// Waits out the rest of a turn that found nothing to do, so a broken
// endpoint is not driven at full speed.
// A stop request ends the wait early; outside managed threads, where
// nothing can ask, it is a plain sleep.
void pace_turn(uint32_t ms) {
  kivo::internal::Deadline end = kivo::internal::Deadline::after_ms(ms);
  if (kivo_thread_wait_for_stop(ms)) return;
  if (!end.expired()) kivo_systick_sleep(end.remaining_ms());
}

// Whether senders have been waiting for replies just now.
bool senders_reading(Endpoint *ep) {
  uint32_t t = ep->sender_read_tick.load(std::memory_order_relaxed);
  return t != 0 && kivo_systick_elapsed(t) < kParkMs;
}

// A turn of a client whose connection is down: it connects anew, at most
// once a reconnect interval and never while a sender disconnects.
bool reconnect_turn(Endpoint *ep, const TurnScope &turn) {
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

// A turn of an endpoint whose connection is down: a client reconnects, an
// incoming endpoint reports the loss (or is destroyed, with nobody to tell).
// False when the endpoint was destroyed.
bool unconnected_turn(Endpoint *ep, const TurnScope &turn) {
  if (ep->obj_type == RPC_OBJ_TYPE_CLIENT) return reconnect_turn(ep, turn);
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

// A turn whose read found nothing: the idle work, a client's keep-alive and
// an incoming endpoint's time-out. False when the endpoint was destroyed.
bool idle_turn(Endpoint *ep, const TurnScope &turn) {
  kivo::internal::rpc_file_sweep(&ep->files);
  if (ep->callbacks.on_idle != nullptr) ep->callbacks.on_idle(ep, ep->context);
  if (turn.destroyed()) return false;
  uint32_t idle = kivo_systick_elapsed(ep->last_activity.load(std::memory_order_relaxed));
  if (ep->obj_type == RPC_OBJ_TYPE_SERVER_CONN && idle > 3 * ep->keep_alive_ms) {
    KIVO_DEBUG("[%s] conn timeout!", ep_conn_name(ep));
    if (ep->callbacks.on_disconnect == nullptr) {
      destroy_endpoint(ep);
      return false;
    }
    ep->callbacks.on_disconnect(ep, ep->context);
    return !turn.destroyed();
  }
  if (ep->obj_type == RPC_OBJ_TYPE_CLIENT && idle >= ep->keep_alive_ms) {
    KIVO_DEBUG("[%s] send keep alive", ep_conn_name(ep));
    int32_t rc = send_rpc_msg(ep, 0, 0, 0, nullptr, 0);
    if (turn.destroyed()) return false;
    if (rc < 1) {
      int err = errno;
      KIVO_DEBUG("[%s] send keep alive return [%d], error = [%d] (%s)", ep_conn_name(ep), rc, err,
                 strerror(err));
    }
  }
  return true;
}

}  // namespace

// rpc_conn_proc: one turn of a client or incoming endpoint. Returns false
// when the endpoint was destroyed during the turn.
bool rpc_conn_turn(Endpoint *ep, uint32_t read_ms, bool sender) {
  TurnScope turn(ep);
  // Another thread is destroying the endpoint and joins this one.
  if (ep->destroying.load()) return true;
  // A sender reading its reply leaves reconnects and idle work to the loop.
  if (sender && !kivo_conn_is_connected(ep->conn)) return true;
  if (!kivo_conn_is_connected(ep->conn)) return unconnected_turn(ep, turn);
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
    // A sender's empty read is a slice of its wait, not an idle turn.
    if (n == 0) return sender || idle_turn(ep, turn);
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

}  // namespace kivo::internal::rpc
