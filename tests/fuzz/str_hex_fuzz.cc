// Hex text from outside: kivo_str_from_hex must read only hex_len characters
// and write only (hex_len + 1) / 2 bytes; kivo_str_from_hex2 must agree with
// it on valid text; bytes survive a round trip through kivo_str_to_hex.
#include <string.h>

#include "fuzz_util.h"
#include "kivo_mem.h"
#include "kivo_str.h"

using kivo_fuzz::check;
using kivo_fuzz::exact;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  auto n = static_cast<uint32_t>(size);

  // Untrusted text, not terminated, into an output of exactly the stated size.
  auto hex = exact(n);
  if (n) memcpy(hex.get(), data, n);
  uint32_t out_len = (n + 1) / 2;
  auto out = exact(out_len);
  check(kivo_str_from_hex(hex.get(), n, reinterpret_cast<uint8_t *>(out.get()), out_len) == 0,
        "from_hex accepts an output of (len + 1) / 2");
  if (out_len > 0 && n % 2 == 0) {
    check(
        kivo_str_from_hex(hex.get(), n, reinterpret_cast<uint8_t *>(out.get()), out_len - 1) == -2,
        "from_hex refuses a short output");
  }

  // The new-block form agrees with the caller-buffer form on valid text.
  size_t len = 0;
  auto text = kivo_fuzz::c_string(data, size, &len);
  uint8_t *block = kivo_str_from_hex2(text.get());
  bool valid = len > 0 && len % 2 == 0 && strspn(text.get(), "0123456789abcdefABCDEF") == len;
  check((block != nullptr) == valid, "from_hex2 accepts exactly even-length hex text");
  if (block != nullptr) {
    auto again = exact(len / 2);
    kivo_str_from_hex(text.get(), static_cast<uint32_t>(len),
                      reinterpret_cast<uint8_t *>(again.get()), static_cast<uint32_t>(len / 2));
    check(memcmp(block, again.get(), len / 2) == 0 && block[len / 2] == 0, "from_hex2 == from_hex");
    kivo_mem_free(block);
  }

  // Round trip: any bytes to hex (exact size, so no terminator) and back.
  auto digits = exact(2 * static_cast<size_t>(n));
  auto bytes = exact(n);
  if (n) memcpy(bytes.get(), data, n);
  check(
      kivo_str_to_hex(reinterpret_cast<const uint8_t *>(bytes.get()), n, digits.get(), 2 * n) == 0,
      "to_hex into 2 * len");
  auto back = exact(n);
  check(kivo_str_from_hex(digits.get(), 2 * n, reinterpret_cast<uint8_t *>(back.get()), n) == 0,
        "from_hex of to_hex");
  check(n == 0 || memcmp(back.get(), data, n) == 0, "hex round trip");
  return 0;
}
