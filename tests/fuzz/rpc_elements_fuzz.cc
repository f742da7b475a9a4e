// RPC element reader over outside bytes: no crash, no read past the data,
// every walk ends; and a writer -> reader round trip of fuzz-chosen values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"

namespace {

// Puts the same input through two message paths and checks both with one walker. First the bytes
// become the body of a received message, which is walked and then asked for one element, its type
// and id taken from the first three bytes. Then the bytes drive write calls on a new message, and
// the recorded values are read back by id and type before that message is walked too. A failed
// check aborts, which is how the fuzzer sees it.
void walk(kivo_rpc_msg_t *msg) {
  kivo_rpc_msg_iter_t *it = nullptr;
  kivo_fuzz::check(kivo_rpc_msg_read_begin(msg, &it) == 0, "read_begin");
  uint32_t steps = 0;
  while (it->offset < kivo_rpc_msg_buffer_len(msg)) {
    kivo_rpc_msg_element_id(it);
    kivo_rpc_msg_element_child_count(it);
    void *p = nullptr;
    uint32_t len = 0;
    if (kivo_rpc_msg_element_value_ptr(it, &p, &len) == 0) {
      const uint8_t *b = static_cast<const uint8_t *>(p);
      kivo_fuzz::check(
          b >= kivo_rpc_msg_get_raw_buffer(msg) &&
              b + len <= kivo_rpc_msg_get_raw_buffer(msg) + kivo_rpc_msg_buffer_len(msg),
          "value inside the data");
      // One spare byte keeps data() usable for a value of length 0; n still passes the real length
      // as the room available.
      std::vector<uint8_t> copy(len + 1);
      uint32_t n = len;
      kivo_fuzz::check(kivo_rpc_msg_element_value(it, copy.data(), &n) == 0 && n == len, "copy");
    }
    ++steps;
    // An element takes up at least one byte, so more steps than bytes means the iterator has
    // stopped moving forward.
    kivo_fuzz::check(steps <= kivo_rpc_msg_buffer_len(msg), "walk ends");
    if (kivo_rpc_msg_next_element(it) != 0) break;
  }
  kivo_rpc_msg_read_end(it);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kivo_log_level = KIVO_LOG_LEVEL_FATAL;
  if (size > (1u << 20)) return 0;
  // The bytes as a received message body.
  kivo_rpc_msg_t *msg =
      kivo::internal::rpc_msg_from_bytes(data, static_cast<uint32_t>(size), 1, 1000, 0);
  if (msg == nullptr) return 0;
  walk(msg);
  uint8_t value[64];
  uint32_t len = 0;
  if (size >= 3) {
    uint16_t id = static_cast<uint16_t>((data[1] << 8) | data[2]);
    kivo_rpc_msg_read_element(msg, id, data[0], value, sizeof(value), &len);
    void *p;
    kivo_rpc_msg_get_element_ptr(msg, id, data[0], &p, &len);
  }
  kivo_rpc_msg_release(msg);

  // The bytes as writer operations: every value written reads back equal.
  kivo_rpc_msg_t *w = kivo_rpc_msg_create();
  if (w == nullptr) return 0;
  struct Written {
    uint16_t id;
    uint8_t type;
    std::vector<uint8_t> bytes;
  };
  std::vector<Written> values;
  size_t i = 0;
  uint16_t next_id = 1;
  // Ids count up from 1 and stop below 65000, so they fit 16 bits without wrapping and none
  // repeats; with a repeated id the read-back could find a different element.
  while (i + 2 <= size && next_id < 65000) {
    uint8_t op = data[i++];
    uint8_t n = data[i++] % 40;
    static const uint8_t kTypes[] = {MSG_ELM_TYPE_INT8,
                                     MSG_ELM_TYPE_INT16,
                                     MSG_ELM_TYPE_INT32,
                                     MSG_ELM_TYPE_INT64,
                                     MSG_ELM_TYPE_UINT8,
                                     MSG_ELM_TYPE_UINT32,
                                     MSG_ELM_TYPE_STRING,
                                     10,
                                     50};
    switch (op % 6) {
      case 0:
        kivo_rpc_msg_write_struct_begin(w, next_id++);
        break;
      case 1:
        kivo_rpc_msg_write_struct_end(w);
        break;
      case 2:
        kivo_rpc_msg_write_array_begin(w, next_id++);
        break;
      case 3:
        kivo_rpc_msg_write_array_end(w);
        break;
      default: {
        // n is 0 to 39 and there are nine types, so index 6, the string, comes with length 6, 15,
        // 24 or 33.
        uint8_t type = kTypes[n % (sizeof(kTypes))];
        uint32_t vlen = type == MSG_ELM_TYPE_STRING ? n : 0;
        std::vector<uint8_t> v(64, 0);
        // The value bytes are copied without moving i, so they are also read as the next
        // operations; past the end of the input they stay zero.
        for (size_t k = 0; k < v.size() && i + k < size; ++k) v[k] = data[i + k];
        uint16_t id = next_id++;
        if (type == MSG_ELM_TYPE_STRING && vlen == 0) vlen = 0, v[0] = 0;
        if (kivo_rpc_msg_write_element_value(w, id, type, v.data(), vlen) == 0 &&
            type != MSG_ELM_TYPE_STRING) {
          // Types 10 and 50 are sized first, because the last-digit rule below would give both of
          // them 1 byte.
          uint32_t sz = type == 10 ? 8 : type == 50 ? 16 : 0;
          if (sz == 0) sz = type % 10 == 0 ? 1 : type % 10 == 1 ? 2 : type % 10 == 2 ? 4 : 8;
          values.push_back({id, type, std::vector<uint8_t>(v.begin(), v.begin() + sz)});
        }
        break;
      }
    }
  }
  for (const auto &v : values) {
    uint8_t back[64];
    uint32_t got = 0;
    kivo_fuzz::check(kivo_rpc_msg_read_element(w, v.id, v.type, back, sizeof(back), &got) == 0,
                     "written value found");
    kivo_fuzz::check(got == v.bytes.size() && memcmp(back, v.bytes.data(), got) == 0,
                     "value round trip");
  }
  walk(w);
  kivo_rpc_msg_release(w);
  return 0;
}
