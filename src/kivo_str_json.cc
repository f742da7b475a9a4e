// JSON string escapes (without the surrounding quotes) and their decoding to
// UTF-8. Bytes 0x7F and above pass through unchanged in both directions.
#include <string.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_str.h"

namespace {

// The two-character escape of a byte, or 0 when it has none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    default:
      return 0;
  }
}

size_t escaped_len(unsigned char c) {
  if (short_escape(c) != 0) return 2;
  return c < 0x20 ? 6 : 1;
}

// The byte a two-character escape stands for; -1 for an unknown escape and
// for 'u', which the caller decodes.
int short_unescape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '/':
      return '/';
    case '\\':
      return '\\';
    case 'b':
      return 0x08;
    case 'f':
      return 0x0C;
    case 'n':
      return 0x0A;
    case 'r':
      return 0x0D;
    case 't':
      return 0x09;
    default:
      return -1;
  }
}

// Four characters as a hex number; any non-digit makes the whole number 0.
uint32_t hex4_or_zero(const char *p, bool *all_digits) {
  uint32_t v = 0;
  *all_digits = true;
  for (int i = 0; i < 4; ++i) {
    int d = kivo::internal::xdigit_value(static_cast<unsigned char>(p[i]));
    if (d < 0) {
      *all_digits = false;
      return 0;
    }
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Writes `cp` (at most 0x10FFFF) as UTF-8 and returns the byte count.
size_t put_utf8(uint32_t cp, char *w) {
  auto *u = reinterpret_cast<unsigned char *>(w);
  if (cp <= 0x7F) {
    u[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp <= 0x7FF) {
    u[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    u[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp <= 0xFFFF) {
    u[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    u[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    u[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  u[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
  u[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
  u[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
  u[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes the \u form at `p` (the backslash) with `left` bytes remaining.
// Returns the input bytes consumed, 0 when the escape is malformed.
size_t decode_u(const char *p, size_t left, uint32_t *cp) {
  if (left < 6) return 0;
  bool digits = false;
  uint32_t high = hex4_or_zero(p + 2, &digits);
  if (high >= 0xDC00 && high <= 0xDFFF) return 0;
  if (high < 0xD800 || high > 0xDBFF) {
    *cp = high;
    return 6;
  }
  if (left < 12 || p[6] != '\\' || p[7] != 'u') return 0;
  uint32_t low = hex4_or_zero(p + 8, &digits);
  if (!digits || low < 0xDC00 || low > 0xDFFF) return 0;
  *cp = 0x10000 + ((high & 0x3FF) << 10 | (low & 0x3FF));
  return 12;
}

}  // namespace

extern "C" {

char *kivo_str_escape_json(const char *str) {
  if (str == nullptr) str = "";
  size_t size = 1;
  for (const char *p = str; *p != '\0'; ++p) size += escaped_len(static_cast<unsigned char>(*p));
  auto *out = static_cast<char *>(kivo_mem_alloc(size));
  RVON(out, NULL);
  static const char kHex[] = "0123456789abcdef";
  char *w = out;
  for (const char *p = str; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    char e = short_escape(c);
    if (e != 0) {
      *w++ = '\\';
      *w++ = e;
    } else if (c < 0x20) {
      memcpy(w, "\\u00", 4);
      w[4] = kHex[c >> 4];
      w[5] = kHex[c & 0x0F];
      w += 6;
    } else {
      *w++ = *p;
    }
  }
  *w = '\0';
  return out;
}

char *kivo_str_unescape_json(const char *str) {
  if (str == nullptr) return nullptr;
  size_t len = strlen(str);
  // No escape decodes to more bytes than it takes.
  auto *out = static_cast<char *>(kivo_mem_alloc(len + 1));
  RVON(out, NULL);
  char *w = out;
  size_t i = 0;
  while (i < len) {
    if (str[i] != '\\') {
      *w++ = str[i++];
      continue;
    }
    char kind = i + 1 < len ? str[i + 1] : '\0';
    int c = short_unescape(kind);
    if (c >= 0) {
      *w++ = static_cast<char>(c);
      i += 2;
      continue;
    }
    uint32_t cp = 0;
    size_t used = kind == 'u' ? decode_u(str + i, len - i, &cp) : 0;
    if (used == 0 || cp > 0x10FFFF) {
      kivo_mem_free(out);
      return nullptr;
    }
    w += put_utf8(cp, w);
    i += used;
  }
  *w = '\0';
  return out;
}

}  // extern "C"
