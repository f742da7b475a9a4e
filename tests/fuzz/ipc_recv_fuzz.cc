// IPC receive state machine with the payload parsers behind it: no crash or
// leak, every frame within the limit, and the frames cut from the stream are
// the same whether it arrives whole or one byte at a time.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kivo_data.h"
#include "kivo_ipc_internal.h"
#include "kivo_mem.h"

namespace {

namespace wire = kivo::internal::ipc;

struct Seen {
  std::vector<std::string> frames;
};

bool sink(void *ctx, IPC_COMM_DATA *cd) {
  auto *seen = static_cast<Seen *>(ctx);
  kivo_fuzz::check(cd->data_len <= KIVO_IPC_MAX_DATA_LEN, "frame within the limit");
  const uint8_t *d = wire::data_of(cd);
  seen->frames.push_back(std::string(1, (char)cd->seq_num) + std::string(1, (char)cd->cmd) +
                         std::string(reinterpret_cast<const char *>(d), cd->data_len));
  wire::Request rq;
  if (wire::parse_request(cd, &rq, "callee", "caller")) {
    kivo_fuzz::check(cd->data_len >= 8, "a request has func_id and flag");
    kivo_data_free(rq.args_in);
  }
  wire::Response rs;
  if (wire::parse_response(cd, &rs, true)) kivo_data_free(rs.args_out);
  // Every other frame is kept by the machine for reuse.
  if (cd->seq_num & 1) {
    kivo_mem_free(cd);
    return true;
  }
  return false;
}

// `direct`: data bytes the machine waits for are copied straight into its
// record, as the connection thread receives large frames.
void run(const uint8_t *data, size_t size, size_t step, Seen *seen, bool direct = false) {
  wire::RecvMachine m;
  size_t pos = 0;
  while (pos < size) {
    size_t n = size - pos < step ? size - pos : step;
    const uint8_t *p = data + pos;
    uint32_t left = (uint32_t)n;
    uint32_t missing = 0;
    uint8_t *place = direct ? wire::recv_direct(&m, 1, &missing) : nullptr;
    if (place != nullptr) {
      uint32_t k = left < missing ? left : missing;
      memcpy(place, p, k);
      wire::recv_direct_done(&m, k);
      p += k;
      left -= k;
    }
    while (left > 0) {
      uint32_t used = wire::recv_fsm(&m, p, left, sink, seen);
      kivo_fuzz::check(used > 0 && used <= left, "consumes within what it got");
      p += used;
      left -= used;
    }
    pos += n;
  }
  wire::recv_reset(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kivo_log_level = KIVO_LOG_LEVEL_FATAL;
  if (size > (1u << 20)) return 0;
  Seen whole, bytewise, odd, direct;
  run(data, size, size ? size : 1, &whole);
  run(data, size, 1, &bytewise);
  run(data, size, 7, &odd);
  run(data, size, 5, &direct, true);
  kivo_fuzz::check(whole.frames == bytewise.frames, "same frames byte by byte");
  kivo_fuzz::check(whole.frames == odd.frames, "same frames in 7-byte reads");
  kivo_fuzz::check(whole.frames == direct.frames, "same frames received in place");
  return 0;
}
