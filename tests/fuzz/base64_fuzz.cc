// Base64 decoding of outside text: no access past the input or the stated
// output size, and encoding then decoding gives the bytes back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kivo_mem.h"
#include "kivo_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly `size` bytes, so reading past the input is caught.
  char *text = static_cast<char *>(malloc(size ? size : 1));
  if (size) memcpy(text, data, size);
  uint64_t out_len = 0;
  uint8_t *out = kivo_base64_decode(text, size, &out_len);
  if (size <= 1) {
    if (out != nullptr) abort();
  } else {
    if (out == nullptr) abort();
    if (out_len > (size + 3) / 4 * 3) abort();
    if (out[out_len] != 0) abort();
    kivo_mem_free(out);
  }
  free(text);

  uint64_t enc_len = 0;
  char *enc = kivo_base64_encode(data, size, &enc_len);
  if (enc == nullptr || enc_len != (size + 2) / 3 * 4 || strlen(enc) != enc_len) abort();
  if (size > 0) {
    uint64_t back_len = 0;
    uint8_t *back = kivo_base64_decode(enc, enc_len, &back_len);
    if (back == nullptr || back_len != size || memcmp(back, data, size) != 0) abort();
    kivo_mem_free(back);
  }
  kivo_mem_free(enc);
  return 0;
}
