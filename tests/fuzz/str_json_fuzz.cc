// JSON string text from outside: unescaping never grows the text or writes
// past its block, and any text survives escaping and unescaping.
#include <string.h>

#include "fuzz_util.h"
#include "kivo_mem.h"
#include "kivo_str.h"

using kivo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  size_t len = 0;
  auto text = kivo_fuzz::c_string(data, size, &len);

  char *plain = kivo_str_unescape_json(text.get());
  check(plain == nullptr || strlen(plain) <= len, "unescape does not grow");
  if (plain != nullptr) {
    // What was decoded escapes and decodes to itself.
    char *esc = kivo_str_escape_json(plain);
    char *again = esc ? kivo_str_unescape_json(esc) : nullptr;
    check(again != nullptr && strcmp(again, plain) == 0, "json round trip of decoded text");
    kivo_mem_free(again);
    kivo_mem_free(esc);
  }
  kivo_mem_free(plain);

  char *esc = kivo_str_escape_json(text.get());
  check(esc != nullptr, "escape_json");
  char *round = kivo_str_unescape_json(esc);
  check(round != nullptr && strcmp(round, text.get()) == 0, "json round trip");
  kivo_mem_free(round);
  kivo_mem_free(esc);
  return 0;
}
