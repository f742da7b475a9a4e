// Requests on an RPC endpoint and their pending records: a sender waits
// for its reply on the loop thread's event or reads it itself.
#include <errno.h>
#include <string.h>

#include "kivo_deadline.h"
#include "kivo_event.h"
#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_rpc_endpoint.h"

namespace kivo::internal::rpc {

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

namespace {

// Frees a request's record, out of the table (or with the table gone).
void free_record(Pending *rec) {
  kivo_event_destroy(rec->event);
  kivo_rpc_msg_release(rec->reply);
  kivo_mem_free(rec);
}

// Runs this sender's own turns until the reply of `rec` is in, the time is
// up or the connection is gone. False when a callback destroyed the
// endpoint.
bool read_own_reply(Endpoint *rpc, Pending *rec, uint32_t timeout_ms, bool *got) {
  auto deadline = kivo::internal::Deadline::after_ms(timeout_ms);
  while (!*got && !deadline.expired() && kivo_conn_is_connected(rpc->conn)) {
    int pm = deadline.poll_ms();
    uint32_t slice = pm < 0 || pm > static_cast<int>(kReadTimeoutMs) ? kReadTimeoutMs
                                                                     : static_cast<uint32_t>(pm);
    if (!rpc_conn_turn(rpc, slice == 0 ? 1 : slice, true)) return false;
    *got = kivo_event_wait(rec->event, 0);
  }
  return true;
}

// Waits for the reply of `rec` beside a running loop thread: reads it here
// when nobody else reads, else leaves it to the loop thread. `*got` tells
// whether it came; false when a callback destroyed the endpoint.
bool wait_beside_loop(Endpoint *rpc, Pending *rec, uint32_t timeout_ms, bool *got) {
  KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u] waiting for response in [%u] ms...",
             ep_conn_name(rpc), rec->seq_no, rec->msg_id, timeout_ms);
  *got = kivo_event_wait(rec->event, 0);
  // From now on the loop thread leaves reading to senders (for a while).
  rpc->sender_read_tick.store(kivo_systick_get(), std::memory_order_relaxed);
  RxHold hold(rpc, false);
  if (!*got && hold.held()) {
    // Nobody else reads now: read the reply here rather than wait for the
    // loop thread to hand it over.
    rpc->sender_read_tick.store(kivo_systick_get(), std::memory_order_relaxed);
    if (!read_own_reply(rpc, rec, timeout_ms, got)) {
      hold.forget();
      return false;
    }
    rpc->sender_read_tick.store(kivo_systick_get(), std::memory_order_relaxed);
    hold.release();
    if (!*got) *got = kivo_event_wait(rec->event, 0);
  } else if (!*got) {
    hold.release();
    // The loop thread (or the sender reading now) takes the reply.
    rpc->unserved.fetch_add(1);
    kivo_event_set(rpc->park);
    *got = kivo_event_wait(rec->event, timeout_ms);
    rpc->unserved.fetch_sub(1);
  }
  return true;
}

// Waits for the reply of `rec` with no loop thread to serve this caller
// (none runs, or this is it): runs turns here. `*got` tells whether it
// came; false when a callback destroyed the endpoint.
bool wait_by_turns(Endpoint *rpc, Pending *rec, uint32_t timeout_ms, bool *got) {
  KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u] run kivo_rpc_loop for response in [%u] ms...",
             ep_conn_name(rpc), rec->seq_no, rec->msg_id, timeout_ms);
  auto deadline = kivo::internal::Deadline::after_ms(timeout_ms);
  *got = kivo_event_wait(rec->event, 0);
  while (!*got && !deadline.expired() && kivo_conn_is_connected(rpc->conn)) {
    if (!rpc_conn_turn(rpc)) return false;
    *got = kivo_event_wait(rec->event, 0);
  }
  return true;
}

// The result of a request whose wait is over; `got` tells whether its
// record was completed (by a reply or a loss).
int32_t reply_result(Endpoint *rpc, Pending *rec, uint32_t gen, bool got) {
  if (!got) {
    KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u], wait reply timeout!", ep_conn_name(rpc),
               rec->seq_no, rec->msg_id);
    // Only the connection this request went out on: a late reply on it is
    // never matched, and a newer one is not this request's business.
    disconnect_generation(rpc, gen);
    return KIVO_ERRLN;
  }
  if (rec->lost) {
    KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u], connection lost before the reply",
               ep_conn_name(rpc), rec->seq_no, rec->msg_id);
    return KIVO_ERRLN;
  }
  int32_t result = rec->code;
  KIVO_DEBUG("[%s] seq_no = [%u], msg_id = [%u], rsp_h = [%p], rc = [%d]", ep_conn_name(rpc),
             rec->seq_no, rec->msg_id, rec->reply, result);
  return result;
}

// The rest of a request once its frame is written (or failed to be, when
// `sent` is below 1): waits for the reply of `rec` (if any), then removes the
// record.
int32_t await_reply(Endpoint *rpc, Pending *rec, uint32_t gen, int32_t sent,
                    kivo_rpc_msg_t **response, uint32_t timeout_ms) {
  int32_t result = 0;
  if (sent < 1) {
    int err = errno;
    KIVO_DEBUG("[%s] send msg head return [%d], error = [%d] (%s)", ep_conn_name(rpc), sent, err,
               strerror(err));
    disconnect_generation(rpc, gen);
    result = KIVO_ERRLN;
  } else if (response != nullptr) {
    bool got = false;
    bool alive = loop_thread_serves(rpc) ? wait_beside_loop(rpc, rec, timeout_ms, &got)
                                         : wait_by_turns(rpc, rec, timeout_ms, &got);
    if (!alive) {
      // A callback destroyed the endpoint: the record is ours alone now.
      free_record(rec);
      return KIVO_ERRLN;
    }
    result = reply_result(rpc, rec, gen, got);
  }
  if (rec != nullptr) {
    PendingKey key{rec->seq_no, rec->msg_id};
    {
      kivo::internal::CriticalSectionLock guard(&rpc->pending_lock);
      kivo_hash_remove_ex(rpc->pending, &key, sizeof(key));
    }
    if (sent >= 1 && kivo_event_wait(rec->event, 0) && rec->reply != nullptr) {
      *response = rec->reply;
      rec->reply = nullptr;
    }
    free_record(rec);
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

}  // namespace kivo::internal::rpc

using namespace kivo::internal::rpc;  // NOLINT: the exports below are its face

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

}  // extern "C"
