// Helpers shared by the string fuzz targets.
#ifndef KIVO_FUZZ_UTIL_H_
#define KIVO_FUZZ_UTIL_H_

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace kivo_fuzz {

// A heap block of exactly `n` bytes (one byte when n is 0), so that
// AddressSanitizer reports any access beyond the size the callee was given.
inline std::unique_ptr<char[]> exact(size_t n) {
  return std::unique_ptr<char[]>(new char[n ? n : 1]);
}

// The input up to its first zero byte, as a terminated string in an exact block.
inline std::unique_ptr<char[]> c_string(const uint8_t *data, size_t size, size_t *len) {
  const void *nul = size ? memchr(data, 0, size) : nullptr;
  *len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  auto s = exact(*len + 1);
  if (*len) memcpy(s.get(), data, *len);
  s[*len] = '\0';
  return s;
}

inline void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "property failed: %s\n", what);
    abort();
  }
}

}  // namespace kivo_fuzz

#endif  // KIVO_FUZZ_UTIL_H_
