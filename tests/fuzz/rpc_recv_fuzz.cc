// RPC receive state machine fed outside bytes in fuzz-chosen chunks: no
// crash, no leak, no read past a frame; every dispatched request's message
// reads back without going out of its data.
#include <stdint.h>
#include <string.h>

#include "fuzz_util.h"
#include "kivo.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"

namespace {

int on_msg(kivo_handle_t, uint32_t, uint32_t, kivo_rpc_msg_t *req, kivo_rpc_msg_t *rsp, void *) {
  kivo_rpc_msg_iter_t *it = nullptr;
  if (req != nullptr && kivo_rpc_msg_read_begin(req, &it) == 0) {
    do {
      void *p;
      uint32_t len;
      kivo_rpc_msg_element_value_ptr(it, &p, &len);
    } while (kivo_rpc_msg_read_next(&it) == 0);
    kivo_rpc_msg_read_end(it);
  }
  if (rsp != nullptr) kivo_rpc_msg_write_element_value(rsp, 1, MSG_ELM_TYPE_STRING, "r", 0);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    kivo_log_level = KIVO_LOG_LEVEL_FATAL;
    return kivo_init();
  }();
  if (!started || size < 1 || size > (1u << 20)) return 0;
  KIVO_RPC_CALLBACK cb{};
  cb.size = sizeof(cb);
  cb.on_msg = on_msg;
  kivo_handle_t ep = KIVO_INVALID_HANDLE;
  // Never connected: replies fail to send, which the machine must survive.
  if (kivo_rpc_client_create(nullptr, nullptr, nullptr, "127.0.0.1", "1", 10, &cb, nullptr, &ep) !=
      0)
    return 0;
  // The first byte picks the chunk size, so frames split at every place.
  size_t chunk = 1 + data[0] % 37;
  for (size_t i = 1; i < size; i += chunk) {
    size_t n = size - i < chunk ? size - i : chunk;
    kivo::internal::rpc_testing_feed(ep, data + i, static_cast<uint32_t>(n));
  }
  kivo_rpc_destroy(ep);
  return 0;
}
