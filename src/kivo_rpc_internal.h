// Internal pieces of the RPC module shared by the message code and the
// endpoints. Not installed.
#ifndef KIVO_RPC_INTERNAL_H_
#define KIVO_RPC_INTERNAL_H_

#include <stdint.h>

#include <atomic>

#include "kivo_rpc.h"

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
};

#endif  // KIVO_RPC_INTERNAL_H_
