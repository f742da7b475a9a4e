// Internal pieces of the IPC module: the receive state machine, payload
// parsing and the sequence-number table, kept apart from the endpoints so the
// tests and the fuzz target drive them without sockets. Not installed.
#ifndef KIVO_IPC_INTERNAL_H_
#define KIVO_IPC_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "kivo_ipc.h"

static_assert(offsetof(IPC_COMM_DATA, seq_num) == 0, "seq_num at 0");
static_assert(offsetof(IPC_COMM_DATA, cmd) == 1, "cmd at 1");
static_assert(offsetof(IPC_COMM_DATA, data_len) == 4, "data_len at 4");
static_assert(offsetof(IPC_COMM_DATA, need_response) == 8, "need_response at 8");
static_assert(offsetof(IPC_COMM_DATA, data_buf) == 9, "data_buf at 9");
static_assert(sizeof(IPC_COMM_DATA) == 12, "the record is 12 bytes");

namespace kivo::internal::ipc {

constexpr uint32_t kHeaderLen = 9;  // tag, seq_num, cmd, length
constexpr uint32_t kTrailerLen = 3;
constexpr uint32_t kRecordHead = offsetof(IPC_COMM_DATA, data_buf);
// Room for arguments in one frame: the data limit less func_id, the flag or
// return word and the terminator.
constexpr uint32_t kMaxArgsLen = KIVO_IPC_MAX_DATA_LEN - 9;

// Results of the exports, as kivo_ipc.h states them. Every export returns 0
// on success, -1 for a null handle (the argument check quotes the number in
// its log line, so it returns it literally) and -1 for an unexpected failure
// (out of memory); past those each export has its own list, so a number means
// different things in different lists.
enum CommonResult : int {
  kResultOk = 0,
  kResultNullIpc = -1,
  kResultFailed = -1,
};
// Each list counts up from its lowest code; the comments give the values.
// kivo_ipc_call:
enum CallResult : int {
  // Minus the failure of kivo_ipc_call_by_request_buffer (-213: no answer).
  kCallSendFailed = -200,
  // Minus the failure of kivo_ipc_format_request_buffer (-106: no room).
  kCallFormatFailed = -100,
  kCallNoMemory = -5,
  kCallNotConnected,       // -4
  kCallNotConn,            // -3
  kCallArgsOutWithoutRet,  // -2
};
// kivo_ipc_format_request_buffer (the argument checks return -2 to -4):
enum FormatResult : int {
  kFormatNoRoom = -6,     // not in the buffer, or not in one frame
  kFormatNotConn,         // -5
  kFormatBufferTooSmall,  // -4
  kFormatNullBufferLen,   // -3
  kFormatNullBuffer,      // -2
};
// kivo_ipc_call_by_request_buffer (the argument checks return -3 and -4):
enum RequestResult : int {
  kRequestTimedOut = -13,  // or lost while waiting
  kRequestNotSent,         // -12
  kRequestListFull,        // -11
  kRequestListGone,        // -10
  kRequestNoSeqNum,        // -9 (-8 is the return value of a lost call)
  kRequestNoEvent = -7,
  kRequestNotConnected,       // -6
  kRequestNotConn,            // -5
  kRequestBeyondBuffer,       // -4
  kRequestBufferTooShort,     // -3
  kRequestArgsOutWithoutRet,  // -2
};
// Where each count ends: the numbers of kivo_ipc.h.
static_assert(kCallArgsOutWithoutRet == -2 && kFormatNullBuffer == -2 &&
              kRequestArgsOutWithoutRet == -2 && kRequestNoSeqNum == -9);
// The argument checks (RVON, RVOF) return these numbers literally.
static_assert(kResultNullIpc == -1 && kRequestBufferTooShort == -3 && kRequestBeyondBuffer == -4);
static_assert(kFormatNullBuffer == -2 && kFormatNullBufferLen == -3 && kFormatBufferTooSmall == -4);

// The return value a call receives when its connection was lost or
// destroyed while it waited (also the default of a response without one).
constexpr int32_t kRetLost = -8;
// The return value sent in place of the callee's when its output does not
// fit in one frame.
constexpr int32_t kRetOutputTooLarge = -1;

inline uint8_t *data_of(IPC_COMM_DATA *cd) { return reinterpret_cast<uint8_t *>(cd) + kRecordHead; }
inline const uint8_t *data_of(const IPC_COMM_DATA *cd) {
  return reinterpret_cast<const uint8_t *>(cd) + kRecordHead;
}

inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline uint32_t get_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The 9 bytes that open a frame on the wire.
void frame_header(uint8_t out[kHeaderLen], uint8_t seq_num, uint8_t cmd, uint32_t data_len);

// A complete frame for the consumer of the machine. It owns `record`
// (kivo_mem_free) when it returns true; false leaves it with the machine.
using FrameSink = bool (*)(void *ctx, IPC_COMM_DATA *record);

// Cuts frames out of a byte stream. The record of a frame is allocated to
// the size its length announces, and reused while frames fit.
struct RecvMachine {
  uint8_t state = 0;
  uint32_t index = 0;
  uint8_t seq_num = 0;
  uint8_t cmd = 0;
  uint32_t data_len = 0;
  IPC_COMM_DATA *record = nullptr;
  uint32_t record_cap = 0;  // data bytes the record has room for
  // Names for the log lines.
  const void *owner = nullptr;
  const char *callee = "";
  const char *caller = "";
};

// Feeds bytes; returns how many were consumed (0 on error).
uint32_t recv_fsm(RecvMachine *m, const uint8_t *bytes, uint32_t len, FrameSink sink, void *ctx);
// Frees the machine's record and starts over.
void recv_reset(RecvMachine *m);
// Hunts for the next frame, keeping the record for it.
void recv_restart(RecvMachine *m);

// While the machine waits for at least `min` more data bytes of a frame:
// where they go and how many are missing, so a reader can receive them in
// place (one copy fewer). Null otherwise.
uint8_t *recv_direct(RecvMachine *m, uint32_t min, uint32_t *missing);
// Counts `n` bytes received at recv_direct's place (n <= missing).
void recv_direct_done(RecvMachine *m, uint32_t n);

// A request's fields. args_in is a new chain (or null) that the caller closes.
struct Request {
  uint32_t func_id = 0;
  bool args_out_from_caller = false;
  kivo_handle_t args_in = KIVO_INVALID_HANDLE;
};
// False when the frame is to be dropped (too short, arguments undecodable).
bool parse_request(const IPC_COMM_DATA *cd, Request *out, const char *callee, const char *caller);

// A response's fields. has_ret is false when only func_id came.
struct Response {
  uint32_t func_id = 0;
  bool has_ret = false;
  int32_t ret = kRetLost;
  kivo_handle_t args_out = KIVO_INVALID_HANDLE;
};
// False when shorter than func_id. args_out is decoded when `decode_args`.
bool parse_response(const IPC_COMM_DATA *cd, Response *out, bool decode_args);

// Sequence numbers 1..255 of one connection. A number whose call timed out
// rests for kRestMs (or until its late reply arrives), so a late reply can
// never complete a newer call. Guarded by the connection's lock.
class SeqTable {
 public:
  static constexpr uint32_t kRestMs = 30000;
  // 0 when none is free.
  uint8_t next(uint32_t now_tick);
  void release(uint8_t n) { mark_[n] = kFree; }
  void rest(uint8_t n, uint32_t now_tick) {
    mark_[n] = kResting;
    rest_tick_[n] = now_tick;
  }
  // A reply came for a number that matched no waiting call.
  void reply_without_call(uint8_t n) {
    if (mark_[n] == kResting) mark_[n] = kFree;
  }
  bool in_use(uint8_t n) const { return mark_[n] != kFree; }

 private:
  enum : uint8_t { kFree = 0, kInUse = 1, kResting = 2 };
  uint8_t mark_[256] = {};
  uint32_t rest_tick_[256] = {};
  uint8_t last_ = 0;
};

// Test seams of the handler queue: a hook that can refuse the start of a
// handler thread (as a thread limit would), and how many such threads run.
void set_handler_start_hook(bool (*hook)());
uint32_t handler_threads_running();
// The time-out of a call (send and response together); 0 restores 30 s.
void set_call_timeout_ms(uint32_t ms);
// How many calls of one connection may wait at once; 0 restores 300.
void set_request_list_max(uint32_t n);

}  // namespace kivo::internal::ipc

#endif  // KIVO_IPC_INTERNAL_H_
