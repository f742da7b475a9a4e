// Typed data buffer reader: no crash, no leak, used <= length, and writing
// the decoded chain back gives exactly the bytes it consumed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kivo_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Malformed input is the normal case here: keep its ERROR lines quiet.
  kivo_log_level = KIVO_LOG_LEVEL_FATAL;
  if (size == 0 || size > UINT32_MAX) return 0;
  uint32_t used = UINT32_MAX;
  kivo_handle_t chain = kivo_data_alloc_from_buf(data, static_cast<uint32_t>(size), &used);
  if (chain == KIVO_INVALID_HANDLE) {
    // Only an empty list (a leading zero byte) reports what it used.
    if (used != UINT32_MAX && (used != 0 || data[0] != 0)) abort();
    return 0;
  }
  if (used == 0 || used > size) abort();
  if (used < size && data[used] != 0) abort();

  std::vector<uint8_t> again(used);
  int written = kivo_data_write_to_buf(chain, again.data(), used);
  if (written != static_cast<int>(used) || memcmp(again.data(), data, used) != 0) abort();

  // Text reads of every value stay inside their blocks.
  uint32_t n = 0;
  for (kivo_handle_t v = chain; v != KIVO_INVALID_HANDLE; v = kivo_data_get_next(v)) {
    char text[64];
    int len = sizeof(text);
    kivo_data_get_as_string(v, text, &len);
    double d;
    kivo_data_get_as_double(v, &d);
    ++n;
  }
  if (n != kivo_data_count(chain)) abort();

  kivo_handle_t copy = kivo_data_clone(chain);
  if (copy == KIVO_INVALID_HANDLE) abort();
  std::vector<uint8_t> third(used);
  if (kivo_data_write_to_buf(copy, third.data(), used) != static_cast<int>(used) ||
      memcmp(third.data(), data, used) != 0)
    abort();
  kivo_data_free(copy);
  kivo_close_handle(chain);
  return 0;
}
