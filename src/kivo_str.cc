// Byte strings: the C-library wrappers, comparisons that accept null, owned
// copies, trimming, splitting and in-place edits.
#include "kivo_str.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "kivo_mem.h"
#include "kivo_handle.h"

namespace {

// The process locale decides what white space is, as the C library does; the
// byte is passed as unsigned char so bytes >= 0x80 are valid arguments.
inline bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(str)

char *kivo_str_cpy(char *dst, const char *src, uint32_t len) { return strncpy(dst, src, len); }

int kivo_str_cmp(const char *a, const char *b) { return strcmp(a, b); }

int kivo_str_casecmp(const char *a, const char *b) { return strcasecmp(a, b); }

char *kivo_str_cat(char *dst, const char *src, uint32_t size) {
  // size - 1 would wrap to 4 GiB of appended text.
  if (size == 0) return dst;
  return strncat(dst, src, size - 1);
}

char *kivo_str_str(const char *haystack, const char *needle) {
  return const_cast<char *>(strstr(haystack, needle));
}

uint64_t kivo_str_len(const char *s) { return strlen(s); }

char *kivo_str_index(const char *s, int ch) { return const_cast<char *>(strchr(s, ch)); }

char *kivo_str_rindex(const char *s, int ch) { return const_cast<char *>(strrchr(s, ch)); }

char *kivo_str_tok(char *s, const char *delim, char **save_ptr) {
  return strtok_r(s, delim, save_ptr);
}

int kivo_str_printf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

int kivo_str_scanf(const char *str, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsscanf(str, fmt, args);
  va_end(args);
  return n;
}

bool kivo_str_is_equals(const char *a, const char *b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return strcmp(a, b) == 0;
}

bool kivo_str_is_caseequals(const char *a, const char *b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

bool kivo_str_is_empty(const char *s) {
  if (s == nullptr) return true;
  for (; *s != '\0'; ++s) {
    if (!is_space(*s)) return false;
  }
  return true;
}

char *kivo_str_dup(const char *str) {
  RVON(str, NULL);
  return kivo_str_ndup(str, strlen(str));
}

char *kivo_str_ndup(const char *str, size_t n) {
  RVON(str, NULL);
  // n + 1 must not wrap to a zero-byte block that n bytes are copied into.
  RVOT(n == SIZE_MAX, NULL);
  auto *out = static_cast<char *>(kivo_mem_alloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, str, n);
  out[n] = '\0';
  return out;
}

char *kivo_str_trim(char *str) {
  if (str == nullptr) return nullptr;
  char *start = str;
  while (is_space(*start)) ++start;
  size_t len = strlen(start);
  if (len == 0) {
    str[0] = '\0';
    return str;
  }
  if (len == 1) {
    str[0] = start[0];
    str[1] = '\0';
    return str;
  }
  // The first kept byte is not white space, so the walk stops there at the latest.
  char *end = start + len - 1;
  while (is_space(*end)) *end-- = '\0';
  memmove(str, start, static_cast<size_t>(end - start) + 1);
  str[end - start + 1] = '\0';
  return str;
}

char *kivo_str_trim_dup(const char *str) {
  RVON(str, NULL);
  return kivo_str_trim(kivo_str_dup(str));
}

char **kivo_str_split(const char *str, char sep) {
  // clang-format off
  RVOF(!kivo_str_is_empty( str ), NULL);
  // clang-format on
  size_t len = strlen(str);
  size_t count = 0;
  for (size_t i = 0; i < len; ++i) {
    if (str[i] != sep && (i == 0 || str[i - 1] == sep)) ++count;
  }
  // One block, so one kivo_mem_free releases the array and every token.
  size_t array_bytes = (count + 1) * sizeof(char *);
  auto *block = static_cast<char *>(kivo_mem_alloc(array_bytes + len + 1));
  if (block == nullptr) return nullptr;
  auto **tokens = reinterpret_cast<char **>(block);
  char *text = block + array_bytes;
  memcpy(text, str, len + 1);
  size_t k = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == sep) {
      text[i] = '\0';
    } else if (i == 0 || str[i - 1] == sep) {
      tokens[k++] = text + i;
    }
  }
  return tokens;
}

char *kivo_str_remove_char(char *str, char ch) {
  RVON(str, NULL);
  if (ch == '\0') return str;
  char *w = str;
  for (const char *r = str; *r != '\0'; ++r) {
    if (*r != ch) *w++ = *r;
  }
  *w = '\0';
  return str;
}

char *kivo_str_to_upper(char *str) {
  RVON(str, NULL);
  for (char *p = str; *p != '\0'; ++p) *p = ascii_upper(*p);
  return str;
}

char *kivo_str_to_lower(char *str) {
  RVON(str, NULL);
  for (char *p = str; *p != '\0'; ++p) *p = ascii_lower(*p);
  return str;
}

}  // extern "C"
