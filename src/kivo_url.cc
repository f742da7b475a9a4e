// Part of kivo_util.h: URL encoding, decoding and query parsing.
#include <string.h>

#include "kivo_mem.h"
#include "kivo_util.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII classes only: the process locale must not change what is escaped.
inline bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_unreserved(unsigned char c) {
  return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// The escape digit mapping callers rely on: no check that it is a digit.
inline unsigned escape_digit(unsigned char c) {
  if (c < 'A') return c - '0';
  if (c < 'a') return c - 'A' + 10;
  return c - 'a' + 10;
}

char *dup_range(const char *s, size_t n) {
  char *d = static_cast<char *>(kivo_mem_alloc(n + 1));
  if (d != nullptr) memcpy(d, s, n);
  return d;
}

void free_params(char **pairs) {
  if (pairs == nullptr) return;
  for (char **p = pairs; *p != nullptr; ++p) kivo_mem_free(*p);
  kivo_mem_free(pairs);
}

// Splits `q` into decoded name/value pairs; null when a piece has no '=' or
// (with `*oom` set) when memory runs out.
char **parse_params(const char *q, bool *oom) {
  size_t pairs = 1;
  for (const char *c = q; *c != '\0'; ++c) pairs += *c == '&';
  // Zero-filled, so every slot not yet filled is the terminating null.
  char **out = static_cast<char **>(kivo_mem_alloc((2 * pairs + 1) * sizeof(char *)));
  *oom = out == nullptr;
  if (out == nullptr) return nullptr;
  size_t k = 0;
  const char *piece = q;
  for (;;) {
    const char *end = strchr(piece, '&');
    size_t len = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
    const char *eq = static_cast<const char *>(memchr(piece, '=', len));
    if (eq == nullptr) break;
    char *raw_name = dup_range(piece, eq - piece);
    char *raw_value = dup_range(eq + 1, piece + len - eq - 1);
    char *name = raw_name != nullptr ? kivo_url_decode(raw_name) : nullptr;
    char *value = raw_value != nullptr ? kivo_url_decode(raw_value) : nullptr;
    kivo_mem_free(raw_name);
    kivo_mem_free(raw_value);
    if (name == nullptr || value == nullptr) {
      *oom = true;
      kivo_mem_free(name);
      kivo_mem_free(value);
      break;
    }
    out[k++] = name;
    out[k++] = value;
    if (end == nullptr) return out;
    piece = end + 1;
  }
  free_params(out);
  return nullptr;
}

}  // namespace

char *kivo_url_encode(const char *str) {
  if (str == nullptr) return nullptr;
  size_t n = strlen(str);
  char *out = static_cast<char *>(kivo_mem_alloc(3 * n + 1));
  if (out == nullptr) return nullptr;
  char *o = out;
  for (const auto *p = reinterpret_cast<const unsigned char *>(str); *p != '\0'; ++p) {
    if (is_unreserved(*p)) {
      *o++ = static_cast<char>(*p);
    } else if (*p == ' ') {
      *o++ = '+';
    } else {
      *o++ = '%';
      *o++ = kHex[*p >> 4];
      *o++ = kHex[*p & 15];
    }
  }
  *o = '\0';
  return out;
}

char *kivo_url_decode(const char *str) {
  if (str == nullptr) return nullptr;
  size_t n = strlen(str);
  char *out = static_cast<char *>(kivo_mem_alloc(n + 1));
  if (out == nullptr) return nullptr;
  char *o = out;
  for (const auto *p = reinterpret_cast<const unsigned char *>(str); *p != '\0'; ++p) {
    if (*p == '%') {
      // A '%' without two characters after it is dropped.
      if (p[1] != '\0' && p[2] != '\0') {
        *o++ = static_cast<char>((escape_digit(p[1]) << 4 | escape_digit(p[2])) & 0xFF);
        p += 2;
      }
    } else if (*p == '+') {
      *o++ = ' ';
    } else {
      *o++ = static_cast<char>(*p);
    }
  }
  *o = '\0';
  return out;
}

char *kivo_url_parse(const char *url, char **query, char ***params) {
  RVON(url, NULL);
  const char *mark = strchr(url, '?');
  if (mark == nullptr) return dup_range(url, strlen(url));
  char *base = dup_range(url, mark - url);
  if (base == nullptr) return nullptr;
  const char *q = mark + 1;
  if (query != nullptr) {
    char *copy = dup_range(q, strlen(q));
    if (copy == nullptr) {
      kivo_mem_free(base);
      return nullptr;
    }
    *query = copy;
  }
  if (params != nullptr) {
    bool oom = false;
    char **pairs = parse_params(q, &oom);
    if (oom) {
      // Out of memory is a failure, not a query without pairs.
      if (query != nullptr) {
        kivo_mem_free(*query);
        *query = nullptr;
      }
      kivo_mem_free(base);
      return nullptr;
    }
    if (pairs != nullptr) *params = pairs;
  }
  return base;
}
