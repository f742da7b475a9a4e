// The IPC wire format: tags, the receive state machine that cuts frames out
// of a byte stream, request and response payloads, sequence numbers.
#include <string.h>

#include "kivo_buffer_policy.h"
#include "kivo_data.h"
#include "kivo_ipc_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_systick.h"

extern "C" {
// Frames travel as begin tag, sequence number, command byte, big-endian length, data and end tag.
// recv_fsm accepts the stream in pieces of any size, moves one RecvMachine through states 0 to 6
// and hands each finished record to a sink; recv_direct and recv_direct_done let a reader fill the
// data of state 5 itself. parse_request and parse_response then split a record's data, and
// SeqTable hands out the numbers for calls.
const char KIVO_IPC_COMM_BEGIN_TAG[4] = "STX";
const char KIVO_IPC_COMM_END_TAG[4] = "ETX";
const char KIVO_IPC_NEGOTIATION[21] = "KIVO_IPC_NEGOTIATION";
}

namespace kivo::internal::ipc {

void frame_header(uint8_t out[kHeaderLen], uint8_t seq_num, uint8_t cmd, uint32_t data_len) {
  memcpy(out, KIVO_IPC_COMM_BEGIN_TAG, 3);
  out[3] = seq_num;
  out[4] = cmd;
  put_be32(out + 5, data_len);
}

namespace {

// Whether the record of an earlier, large frame is given back before a
// small one: the shared buffer rule, at the scale of IPC frames (which stay
// below its large size), so a peer that sent one large frame does not pin
// half a megabyte per connection.
bool release_record(uint32_t cap, uint32_t next) {
  return kivo::internal::buffer_should_release(cap, next) ||
         (cap > kivo::internal::kBufferFirstBytes && next <= kivo::internal::kBufferFirstBytes);
}

// A record with room for `data_len` bytes; the old one is reused when big
// enough, so a stream of small frames allocates once.
bool ensure_record(RecvMachine *m, uint32_t data_len) {
  if (m->record != nullptr && m->record_cap >= data_len && !release_record(m->record_cap, data_len))
    return true;
  kivo_mem_free(m->record);
  m->record_cap = 0;
  uint32_t room = data_len < 3 ? 3 : data_len;
  m->record = static_cast<IPC_COMM_DATA *>(kivo_mem_alloc(kRecordHead + room));
  if (m->record == nullptr) return false;
  m->record_cap = room;
  return true;
}

// What the machine waits for next; RecvMachine::state holds one of these.
// A frame is the opening tag, sequence number, command, four length bytes
// (big-endian), the data and the closing tag.
enum RecvState : uint8_t {
  kRxHunt = 0,      // a byte that may start the opening tag
  kRxBeginTag = 1,  // the rest of the opening tag
  kRxSeqNum = 2,
  kRxCmd = 3,
  kRxDataLen = 4,  // the length bytes
  kRxData = 5,
  kRxEndTag = 6,
};

// Hunting or, for a byte that may open a new frame, inside the opening tag.
void hunt(RecvMachine *m, uint8_t byte) {
  m->index = byte == (uint8_t)KIVO_IPC_COMM_BEGIN_TAG[0] ? 1 : 0;
  m->state = m->index ? kRxBeginTag : kRxHunt;
}

// Moves to `state` at the start of its bytes.
void enter(RecvMachine *m, RecvState state) {
  m->state = state;
  m->index = 0;
}

uint32_t on_begin_tag(RecvMachine *m, uint8_t b) {
  if (b != (uint8_t)KIVO_IPC_COMM_BEGIN_TAG[m->index]) {
    KIVO_DEBUG("[%p:%s:%s] incorrect header tag", m->owner, m->callee, m->caller);
    // The breaking byte may itself open the next frame ("SSTX").
    hunt(m, b);
    return 1;
  }
  if (++m->index == 3) enter(m, kRxSeqNum);
  return 1;
}

// After the last length byte: a record for the data, or back to hunting
// for a length beyond the limit (0 when there is no memory for it).
uint32_t on_data_len(RecvMachine *m, uint8_t b) {
  if (m->index == 0) m->data_len = 0;
  m->data_len = m->data_len << 8 | b;
  if (++m->index < 4) return 1;
  m->index = 0;
  if (m->data_len > KIVO_IPC_MAX_DATA_LEN) {
    KIVO_DEBUG("[%p:%s:%s] data length too long", m->owner, m->callee, m->caller);
    m->state = kRxHunt;
    return 1;
  }
  if (!ensure_record(m, m->data_len)) {
    m->state = kRxHunt;
    return 0;
  }
  m->record->seq_num = m->seq_num;
  m->record->cmd = m->cmd;
  m->record->data_len = m->data_len;
  m->record->need_response = 0;
  m->state = m->data_len == 0 ? kRxEndTag : kRxData;
  return 1;
}

// Counts `n` data bytes in; the closing tag follows the last.
void data_arrived(RecvMachine *m, uint32_t n) {
  m->index += n;
  if (m->index == m->data_len) enter(m, kRxEndTag);
}

uint32_t on_data(RecvMachine *m, const uint8_t *bytes, uint32_t len) {
  uint32_t want = m->data_len - m->index;
  uint32_t n = len < want ? len : want;
  memcpy(data_of(m->record) + m->index, bytes, n);
  data_arrived(m, n);
  return n;
}

// With the last byte of the closing tag the frame goes to the sink.
uint32_t on_end_tag(RecvMachine *m, uint8_t b, FrameSink sink, void *ctx) {
  if (b != (uint8_t)KIVO_IPC_COMM_END_TAG[m->index]) {
    KIVO_TRACE("[%p] recv_tail get incorrect header tag!", m->owner);
    hunt(m, b);
    return 1;
  }
  if (++m->index < 3) return 1;
  KIVO_DEBUG("[%p:%s:%s] package received, seq_num = [%u], cmd = [%u]", m->owner, m->callee,
             m->caller, m->record->seq_num, m->record->cmd);
  enter(m, kRxHunt);
  if (sink(ctx, m->record)) {
    m->record = nullptr;
    m->record_cap = 0;
  }
  return 1;
}

}  // namespace

void recv_reset(RecvMachine *m) {
  kivo_mem_free(m->record);
  m->record = nullptr;
  m->record_cap = 0;
  enter(m, kRxHunt);
}

void recv_restart(RecvMachine *m) { enter(m, kRxHunt); }

uint8_t *recv_direct(RecvMachine *m, uint32_t min, uint32_t *missing) {
  if (m->state != kRxData || m->data_len - m->index < min) return nullptr;
  *missing = m->data_len - m->index;
  return data_of(m->record) + m->index;
}

void recv_direct_done(RecvMachine *m, uint32_t n) { data_arrived(m, n); }

uint32_t recv_fsm(RecvMachine *m, const uint8_t *bytes, uint32_t len, FrameSink sink, void *ctx) {
  RVOF(len > 0, 0);
  uint8_t b = bytes[0];
  switch (m->state) {
    case kRxHunt:
      hunt(m, b);
      return 1;
    case kRxBeginTag:
      return on_begin_tag(m, b);
    case kRxSeqNum:
      m->seq_num = b;
      m->state = kRxCmd;
      return 1;
    case kRxCmd:
      m->cmd = b;
      enter(m, kRxDataLen);
      return 1;
    case kRxDataLen:
      return on_data_len(m, b);
    case kRxData:
      return on_data(m, bytes, len);
    case kRxEndTag:
      return on_end_tag(m, b, sink, ctx);
    default:
      KIVO_TRACE("[%p:%s:%s] unknown comm state [%d]", m->owner, m->callee, m->caller, m->state);
      enter(m, kRxHunt);
      return 0;
  }
}

bool parse_request(const IPC_COMM_DATA *cd, Request *out, const char *callee, const char *caller) {
  const uint8_t *p = data_of(cd);
  uint32_t len = cd->data_len;
  if (len < 4) {
    KIVO_TRACE("[%p:%p,%s:%s] len = [%d] < func_id size", (void *)cd, (void *)p, callee, caller,
               (int)len);
    return false;
  }
  out->func_id = get_be32(p);
  len -= 4;
  if (len < 4) {
    KIVO_TRACE("[%p:%p:%s:%s] len = [%d] < args_out_from_caller size", (void *)cd, (void *)p,
               callee, caller, (int)len);
    return false;
  }
  out->args_out_from_caller = get_be32(p + 4) != 0;
  len -= 4;
  out->args_in = KIVO_INVALID_HANDLE;
  // A single byte left is just the terminator, so 9 data bytes make a valid request without
  // arguments.
  if (len > 1) {
    out->args_in = kivo_data_alloc_from_buf(p + 8, len, nullptr);
    if (out->args_in == KIVO_INVALID_HANDLE) {
      KIVO_TRACE("[%p:%p:%s:%s] fail to extract args_in", (void *)cd, (void *)p, callee, caller);
      return false;
    }
  }
  return true;
}

bool parse_response(const IPC_COMM_DATA *cd, Response *out, bool decode_args) {
  const uint8_t *p = data_of(cd);
  uint32_t len = cd->data_len;
  if (len < 4) return false;
  out->func_id = get_be32(p);
  len -= 4;
  // 4 to 7 data bytes still make a valid response; ret is then left untouched.
  out->has_ret = len >= 4;
  if (!out->has_ret) return true;
  out->ret = (int32_t)get_be32(p + 4);
  len -= 4;
  if (decode_args && len > 1) out->args_out = kivo_data_alloc_from_buf(p + 8, len, nullptr);
  return true;
}

uint8_t SeqTable::next(uint32_t now_tick) {
  // Searching on from the last number given out delays reuse of one just released. 255 is followed
  // by 1, since 0 means none is free.
  uint8_t n = last_;
  for (int i = 0; i < 256; ++i) {
    n = n == 255 ? 1 : (uint8_t)(n + 1);
    // A rest that has run out ends only when a search passes the number; no timer does it.
    if (mark_[n] == kResting && kivo_systick_diff(rest_tick_[n], now_tick) >= kRestMs)
      mark_[n] = kFree;
    if (mark_[n] == kFree) {
      mark_[n] = kInUse;
      last_ = n;
      return n;
    }
  }
  KIVO_WARN("no available sequence number!");
  return 0;
}

}  // namespace kivo::internal::ipc
