// Internal pieces of the RPC module shared by the message code and the
// endpoints. Not installed.
#ifndef KIVO_RPC_INTERNAL_H_
#define KIVO_RPC_INTERNAL_H_

#include <stdint.h>

#include <atomic>

#include "kivo_rpc.h"
#include "kivo_sync_internal.h"

namespace kivo::internal {

// One struct or array still open while writing.
struct RpcOpenObject {
  RpcOpenObject *prev;
  uint8_t type;  // MSG_ELM_TYPE_STRUCT or MSG_ELM_TYPE_ARRAY
  uint16_t elm_id;
  uint8_t child_type;  // arrays: the type of the first child, 0 until then
  uint32_t child_count;
  uint32_t count_pos;  // where the object's 4-byte child count goes
};

// Size of the value part of the element at `offset` of `data`, or -1 when
// the element does not fit whole in `len` bytes (a string with its zero
// byte). Arithmetic in 64 bits: lengths come from the peer.
int64_t rpc_element_size(const uint8_t *data, uint32_t len, uint32_t offset);

// A message holding a copy of `len` received bytes, with its sequence
// number, id and code; null when memory is exhausted.
kivo_rpc_msg_t *rpc_msg_from_bytes(const uint8_t *bytes, uint32_t len, uint32_t seq_no,
                                   uint32_t msg_id, uint32_t rsp_flag_or_code);

// Feeds received bytes to an endpoint's receive state machine as one read
// would (for the fuzz target); false for a bad handle.
bool rpc_testing_feed(kivo_handle_t endpoint, const uint8_t *bytes, uint32_t len);

// The next `n` calls of kivo_rpc_loop_start on an incoming endpoint fail as if the thread could not
// be created; 0 turns it off.
void rpc_testing_fail_loop_starts(int n);

// A request wanting a reply, in two steps, so that one sender keeps several
// in flight: post returns 0 once the frame is written (in the order of the
// posts) with the pending call in `*call`, or a negative value (no call);
// every call posted is waited for once, which returns what
// kivo_rpc_msg_send would have.
int32_t rpc_request_post(kivo_handle_t rpc, uint32_t seq_no, uint32_t msg_id,
                         kivo_rpc_msg_t *request, void **call);
int32_t rpc_request_wait(kivo_handle_t rpc, void *call, kivo_rpc_msg_t **response,
                         uint32_t timeout_ms);

// Bytes the endpoint's receive buffer holds now.
uint32_t rpc_testing_rx_capacity(kivo_handle_t endpoint);

// The file-receive side of an endpoint: the application's three callbacks,
// the active transfers by token, and the counters of the file sender.
struct RpcFileState {
  CriticalSection lock;
  kivo_rpc_on_file_recv_begin_t on_begin KIVO_GUARDED_BY(lock);
  kivo_rpc_on_file_recv_progress_t on_progress KIVO_GUARDED_BY(lock);
  kivo_rpc_on_file_recv_end_t on_end KIVO_GUARDED_BY(lock);
  void *context KIVO_GUARDED_BY(lock);
  kivo_handle_t table KIVO_GUARDED_BY(lock);  // active transfers by 8-byte token
  uint64_t last_token KIVO_GUARDED_BY(lock);  // tokens count up: never an address
  uint32_t last_sweep KIVO_GUARDED_BY(lock);  // tick of the last look for idle transfers
  // Sequence numbers of the file sender: one counter per endpoint, so two
  // transfers on one endpoint never wait on the same pending record.
  std::atomic<uint32_t> next_seq;
};

bool rpc_file_state_init(RpcFileState *fs);
// Closes the files of transfers that never ended and frees the table.
void rpc_file_state_destroy(RpcFileState *fs);
// An incoming endpoint takes its server's callbacks.
void rpc_file_state_copy_callbacks(RpcFileState *to, RpcFileState *from);
// What kivo_rpc_file_recv_callback_set sets, on the endpoint's state.
void rpc_file_set_recv_callbacks(RpcFileState *fs, kivo_rpc_on_file_recv_begin_t on_begin,
                                 kivo_rpc_on_file_recv_progress_t on_progress,
                                 kivo_rpc_on_file_recv_end_t on_end, void *context);
// Ids 10, 11, 12 of the internal handler; the result is the reply's code.
int32_t rpc_file_msg_handler(RpcFileState *fs, uint32_t msg_id, kivo_rpc_msg_t *msg,
                             kivo_rpc_msg_t *response);
// kivo_rpc_file_send_begin once its names are checked and the endpoint
// `rpc` is looked up, with that endpoint's file state: opens the file,
// takes its digest and starts the sending thread; null (logged) on failure.
kivo_rpc_file_send_t *rpc_file_send_start(kivo_handle_t rpc, RpcFileState *files,
                                          const char *src_file_path_name, const char *dst_file_name,
                                          uint32_t start_pos, uint32_t timeout_ms,
                                          kivo_rpc_file_send_progress_t progress, void *user);
// Drops the transfers that have seen no request for the idle limit (at
// most one look a second); the endpoint's idle turns call it.
void rpc_file_sweep(RpcFileState *fs);
// The idle limit of a transfer (30000 ms): it then no longer holds its path
// against a new one, and is dropped with its file closed.
void rpc_file_testing_set_stale_ms(uint32_t ms);
// The MD5 digest text of everything in `fd` (read from offset 0); 0 or a
// negative value when it cannot be read.
int rpc_file_md5(int fd, char text[33]);

}  // namespace kivo::internal

struct kivo_rpc_msg {
  std::atomic<int32_t> ref_count;
  uint32_t capacity;  // bytes usable in data (the buffer holds one more)
  uint32_t last_tick;
  uint64_t user_data;
  kivo::internal::RpcOpenObject *open;  // innermost open struct or array
  uint32_t seq_no;
  uint32_t msg_id;
  uint32_t rsp_flag_or_code;
  uint8_t *data;
  uint32_t data_len;
  // What `data` really holds (the +1 byte aside): the capacity above is the
  // room the message promises, reached by growing as bytes are written, so a
  // small message never pays for (or zeroes) the whole of it.
  uint32_t alloc;
  // Small messages live here, in the object's own allocation.
  static constexpr uint32_t kInlineBytes = 256;
  uint8_t inline_data[kInlineBytes + 1];
};

#endif  // KIVO_RPC_INTERNAL_H_
