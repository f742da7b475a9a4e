// XML text from outside: the unescapers never write past their buffer, the
// caller-buffer form agrees with the new-string form, and any text survives
// escaping and unescaping.
#include <string.h>

#include "fuzz_util.h"
#include "kivo_mem.h"
#include "kivo_str.h"

using kivo_fuzz::check;
using kivo_fuzz::exact;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  size_t len = 0;
  auto text = kivo_fuzz::c_string(data, size, &len);
  auto isize = static_cast<int32_t>(len + 1);

  char *plain = kivo_str_unescape_xml(text.get());
  check(plain == nullptr || strlen(plain) <= len, "unescape does not grow");
  auto buf = exact(len + 1);
  int r = kivo_str_from_xml_str(text.get(), buf.get(), isize);
  if (plain == nullptr) {
    check(r == -5, "from_xml_str fails where unescape_xml does");
  } else {
    check(r >= 0 && static_cast<size_t>(r) == strlen(plain) && memcmp(buf.get(), plain, r + 1) == 0,
          "from_xml_str == unescape_xml");
  }
  // Any smaller exact buffer: a terminated result inside it, or a failure.
  int32_t small = size ? static_cast<int32_t>(data[size - 1] % isize) + 1 : 1;
  auto sbuf = exact(static_cast<size_t>(small));
  r = kivo_str_from_xml_str(text.get(), sbuf.get(), small);
  check(r == -4 || r == -5 || (r >= 0 && r < small && sbuf[r] == '\0'), "from_xml_str small");
  kivo_mem_free(plain);

  char *esc = kivo_str_escape_xml(text.get());
  check(esc != nullptr, "escape_xml");
  char *round = kivo_str_unescape_xml(esc);
  check(round != nullptr && strcmp(round, text.get()) == 0, "xml round trip");
  kivo_mem_free(round);
  size_t elen = strlen(esc);
  auto ebuf = exact(elen + 1);
  r = kivo_str_to_xml_str(text.get(), ebuf.get(), static_cast<int32_t>(elen + 1));
  check(r >= 0 && static_cast<size_t>(r) == elen && strcmp(ebuf.get(), esc) == 0,
        "to_xml_str == escape_xml");
  if (elen > 0) {
    auto tight = exact(elen);
    check(kivo_str_to_xml_str(text.get(), tight.get(), static_cast<int32_t>(elen)) == -4,
          "to_xml_str without room for the terminator");
  }
  kivo_mem_free(esc);
  return 0;
}
