// The receive machine of an RPC endpoint: bytes read become frames, and
// each frame a reply for a waiting sender or a request for the application.
#include <errno.h>
#include <string.h>

#include "kivo_buffer_policy.h"
#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_rpc_endpoint.h"

namespace kivo::internal::rpc {

namespace {

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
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

// The header fields of a received frame.
struct FrameHead {
  uint32_t seq_no;
  uint32_t msg_id;  // without the reply bit
  uint32_t data_len;
  uint32_t code;  // rsp_flag_or_code
  bool is_reply;
};

// The header of the frame in rx_buf; false when its lengths disagree (the
// frame is dropped).
bool read_frame_head(Endpoint *ep, FrameHead *h) KIVO_REQUIRES(ep->rx_mu) {
  const uint8_t *body = ep->rx_buf;
  const uint32_t len = ep->rx_size;
  debug_dump("RX:", body, len);
  KIVO_DEBUG("[%s] rx_len = [%u], rx_size = [%u]", ep_conn_name(ep), ep->rx_len, ep->rx_size);
  h->seq_no = be32(body);
  uint32_t raw_id = be32(body + 4);
  h->data_len = 0;
  h->code = 0;
  if (len >= 16) {
    h->data_len = be32(body + 8);
    h->code = be32(body + 12);
  }
  if (uint64_t{h->data_len} + 16 > len && h->data_len > 0) {
    KIVO_WARN("[%s] frame lengths disagree, msg_len = [%u], data_len = [%u]: dropped",
              ep_conn_name(ep), len, h->data_len);
    return false;
  }
  h->is_reply = (raw_id & kReplyBit) != 0;
  h->msg_id = raw_id & ~kReplyBit;
  KIVO_DEBUG(
      "[%s] MSG received, msg_id = [%u], seq_no = [%u], rsp_flag_or_code = [%d], len = [%u], "
      "is_reply = [%d]",
      ep_conn_name(ep), h->msg_id, h->seq_no, static_cast<int32_t>(h->code), len, h->is_reply);
  return true;
}

// Runs the handler of a request: the internal one for ids up to 999, else
// the application's on_msg. The result is the reply's code; `*gone` tells
// that on_msg destroyed the endpoint.
int32_t handle_request(Endpoint *ep, const FrameHead &h, kivo_rpc_msg_t *msg,
                       kivo_rpc_msg_t *response, bool *gone) {
  if (h.msg_id <= 999) {
    KIVO_DEBUG("[%s] call rpc_msg_internal_handler with msg_id [%u]", ep_conn_name(ep), h.msg_id);
    return rpc_msg_internal_handler(ep, h.msg_id, msg, response);
  }
  if (ep->callbacks.on_msg != nullptr) {
    KIVO_DEBUG("[%s] call on_msg with seq_no [%u]", ep_conn_name(ep), h.seq_no);
    int32_t rc = ep->callbacks.on_msg(ep, h.seq_no, h.msg_id, msg, response, ep->context);
    *gone = turn_destroyed(ep);
    return rc;
  }
  KIVO_DEBUG("[%s] MSG drop message", ep_conn_name(ep));
  return 0;
}

// Sends the reply to a request whose handler returned `rc`, with the data
// of `*response` unless it failed or the data cannot go out (then the
// message is released here). False when the endpoint was destroyed
// meanwhile.
bool send_reply(Endpoint *ep, const FrameHead &h, int32_t rc, kivo_rpc_msg_t **response) {
  if (rc < 0 && *response != nullptr) {
    kivo_rpc_msg_release(*response);
    *response = nullptr;
  }
  uint32_t out_len = kivo_rpc_msg_buffer_len(*response);
  if (out_len > KIVO_RPC_MAX_FRAME_SIZE - 16) {
    // Every request gets a reply: one that cannot carry its data says so.
    KIVO_ERROR(
        "[%s] reply to seq_no [%u] has [%u] data bytes, over the frame limit: sent "
        "without data",
        ep_conn_name(ep), h.seq_no, out_len);
    kivo_rpc_msg_release(*response);
    *response = nullptr;
    out_len = 0;
    rc = KIVO_ERRLN;
  }
  // The sender of a request that wants no reply does not wait for it: it
  // may go out with the next ones. Replies someone waits for go at once,
  // behind those kept back.
  bool keep_back = h.code == 0 && out_len <= 1024;
  if (!keep_back && !flush_cork(ep)) return false;
  uint32_t gen = ep->gen.load();
  int32_t sent = send_rpc_msg(ep, h.seq_no, h.msg_id | kReplyBit, static_cast<uint32_t>(rc),
                              kivo_rpc_msg_get_raw_buffer(*response), out_len, keep_back);
  int err = errno;
  if (turn_destroyed(ep)) return false;
  // A reply the peer would not take within the send deadline: the peer
  // stopped reading, and holding the endpoint for it helps no one. (A reply
  // torn half-way has dropped the connection already; one that failed at
  // once only logs.)
  if (sent < 1 && (err == ETIMEDOUT || err == EAGAIN) && kivo_conn_is_connected(ep->conn)) {
    KIVO_WARN("[%s] reply to seq_no [%u] not taken within the send deadline: disconnecting",
              ep_conn_name(ep), h.seq_no);
    disconnect_generation(ep, gen);
    if (turn_destroyed(ep)) return false;
  }
  KIVO_DEBUG(
      "[%s] send reply msg, seq_no = [%u], msg_id = [0x%x], data_len = [%u], rsp_code = [0x%x], "
      "rc = [%d]",
      ep_conn_name(ep), h.seq_no, h.msg_id | kReplyBit, out_len, static_cast<uint32_t>(rc), sent);
  return true;
}

// One complete frame body in rx_buf. Everything needed is taken out of the
// buffer before any callback runs: a nested turn may reuse it.
void dispatch_frame(Endpoint *ep) KIVO_REQUIRES(ep->rx_mu) {
  FrameHead h;
  if (!read_frame_head(ep, &h)) return;
  touch(ep);
  kivo_rpc_msg_t *msg = nullptr;
  if (h.data_len > 0) {
    const uint8_t *data = ep->rx_buf + 16;
    msg = kivo::internal::rpc_msg_from_bytes(data, h.data_len, h.seq_no, h.msg_id, h.code);
    if (msg == nullptr) return;
    debug_dump("msg data", data, h.data_len);
  }
  if (h.is_reply) {
    complete_pending(ep, h.seq_no, h.msg_id, static_cast<int32_t>(h.code), msg);
    return;
  }
  KIVO_DEBUG("[%s] this is a request message, rsp_flag_or_code = [%x]", ep_conn_name(ep), h.code);
  kivo_rpc_msg_t *response = h.code != 0 ? kivo_rpc_msg_create() : nullptr;
  bool gone = false;
  int32_t rc = handle_request(ep, h, msg, response, &gone);
  bool alive = !gone && send_reply(ep, h, rc, &response);
  kivo_rpc_msg_release(response);
  kivo_rpc_msg_release(msg);
  if (alive) touch(ep);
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

}  // namespace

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

}  // namespace kivo::internal::rpc

using namespace kivo::internal::rpc;  // NOLINT: the testing hooks below drive it

namespace kivo::internal {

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
