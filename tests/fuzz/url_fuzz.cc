// URL decoding and query parsing of outside text; encoding then decoding
// gives the text back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

// Cuts the input at its first zero byte, then checks decoding alone, encoding followed by
// decoding, and the split of a URL into base, query and parameter list. The expected split is
// worked out separately from the first question mark, and any mismatch aborts.
void free_params(char **params) {
  for (char **p = params; *p != nullptr; ++p) kivo_mem_free(*p);
  kivo_mem_free(params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  in.resize(strlen(in.c_str()));  // the functions take zero-terminated text

  char *dec = kivo_url_decode(in.c_str());
  if (dec == nullptr || strlen(dec) > in.size()) abort();
  kivo_mem_free(dec);

  char *enc = kivo_url_encode(in.c_str());
  if (enc == nullptr || strlen(enc) > 3 * in.size()) abort();
  char *back = kivo_url_decode(enc);
  if (back == nullptr || in != back) abort();
  kivo_mem_free(back);
  kivo_mem_free(enc);

  char *query = nullptr;
  char **params = nullptr;
  char *base = kivo_url_parse(in.c_str(), &query, &params);
  if (base == nullptr) abort();
  size_t mark = in.find('?');
  // Without a question mark, mark is npos and the base must equal the whole text.
  if (in.compare(0, mark, base) != 0) abort();
  if (mark == std::string::npos) {
    if (query != nullptr || params != nullptr) abort();
  } else {
    if (query == nullptr || in.compare(mark + 1, std::string::npos, query) != 0) abort();
    if (params != nullptr) {
      size_t n = 0;
      while (params[n] != nullptr) ++n;
      size_t amps = 0;
      for (char c : std::string(query)) amps += c == '&';
      // Each piece between ampersands yields two entries: "a=1&b=2" has one ampersand, so 2 * (1 +
      // 1) = 4.
      if (n != 2 * (amps + 1)) abort();
      free_params(params);
    }
  }
  kivo_mem_free(query);
  kivo_mem_free(base);
  return 0;
}
