// Sending on an RPC endpoint: frames written whole, queued behind another
// sender's write, and replies kept back to go out together.
#include <errno.h>
#include <string.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_rpc_endpoint.h"

namespace kivo::internal::rpc {

namespace {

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

}  // namespace

// send_rpc_msg: the whole frame in one write, so frames of several threads
// never interleave on the connection.
int32_t send_rpc_msg(Endpoint *ep, uint32_t seq_no, uint32_t msg_id, uint32_t code,
                     const uint8_t *data, uint32_t data_len, bool corked) {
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

}  // namespace kivo::internal::rpc
