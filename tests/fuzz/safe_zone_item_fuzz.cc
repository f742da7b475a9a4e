// Stored safe-zone items are outside bytes: the environment tool's answer
// and the encrypted item itself. Decryption of anything that did not come
// from the cipher fails without reading past the input or writing past the
// room given; whatever the cipher made decrypts to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kivo_safe_zone_internal.h"
#include "tls_cipher.h"
#include "kivo_tlsu_interface.h"

namespace {

constexpr char kKey[] = "FUZZMODEL_001122334455";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The tool's answer for the variable "item".
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string bytes;
  bool parsed = kivo::internal::safe_zone_env_parse("item", text, &bytes);
  if (parsed != (size > 4 && memcmp(data, "item=", 5) == 0)) abort();

  // The input as a stored item: exact blocks, so ASan sees any overrun.
  std::vector<uint8_t> item(data, data + size);
  std::vector<uint8_t> out(size + 32);
  uint32_t n = tlsu_cipher_decrypt(kKey, item.data(), static_cast<uint32_t>(size), out.data(),
                                   static_cast<uint32_t>(out.size()));
  if (n != 0 && (size < TLSU_CIPHER_OVERHEAD || n != size - TLSU_CIPHER_OVERHEAD)) abort();

  // The input as plaintext: through the cipher and back.
  std::vector<uint8_t> sealed(size + TLSU_CIPHER_OVERHEAD);
  uint32_t m = tlsu_cipher_encrypt(kKey, data, static_cast<uint32_t>(size), sealed.data(),
                                   static_cast<uint32_t>(sealed.size()));
  if (m != size + TLSU_CIPHER_OVERHEAD) abort();
  std::vector<uint8_t> back(size + 1);
  uint32_t k =
      tlsu_cipher_decrypt(kKey, sealed.data(), m, back.data(), static_cast<uint32_t>(back.size()));
  if (size > 0 && (k != size || memcmp(back.data(), data, size) != 0)) abort();
  if (size == 0 && k != 0) abort();
  // One changed byte and it no longer opens.
  sealed[size % m] ^= 0x80;
  if (tlsu_cipher_decrypt(kKey, sealed.data(), m, back.data(),
                          static_cast<uint32_t>(back.size())) != 0)
    abort();
  return 0;
}
