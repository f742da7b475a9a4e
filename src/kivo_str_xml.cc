// XML escaping with the five predefined entities, into new strings and into
// caller buffers. Numeric character references are not supported.
#include <string.h>

#include "kivo_mem.h"
#include "kivo_str.h"

namespace {

struct Entity {
  char ch;
  const char *text;
  int len;
};

// The order is the search order.
constexpr Entity kEntities[] = {
    {'<', "&lt;", 4}, {'>', "&gt;", 4}, {'&', "&amp;", 5}, {'\'', "&apos;", 6}, {'"', "&quot;", 6},
};

const Entity *entity_of_char(char c) {
  for (const Entity &e : kEntities) {
    if (e.ch == c) return &e;
  }
  return nullptr;
}

// The entity that `p` (at an '&') begins, or null.
const Entity *entity_at(const char *p) {
  for (const Entity &e : kEntities) {
    if (strncmp(p, e.text, static_cast<size_t>(e.len)) == 0) return &e;
  }
  return nullptr;
}

}  // namespace

extern "C" {

char *kivo_str_escape_xml(const char *str) {
  RVON(str, NULL);
  size_t size = 1;
  for (const char *p = str; *p != '\0'; ++p) {
    const Entity *e = entity_of_char(*p);
    size += e != nullptr ? static_cast<size_t>(e->len) : 1;
  }
  auto *out = static_cast<char *>(kivo_mem_alloc(size));
  if (out == nullptr) return nullptr;
  char *w = out;
  for (const char *p = str; *p != '\0'; ++p) {
    const Entity *e = entity_of_char(*p);
    if (e != nullptr) {
      memcpy(w, e->text, static_cast<size_t>(e->len));
      w += e->len;
    } else {
      *w++ = *p;
    }
  }
  *w = '\0';
  return out;
}

char *kivo_str_unescape_xml(const char *xml_str) {
  RVON(xml_str, NULL);
  auto *out = static_cast<char *>(kivo_mem_alloc(strlen(xml_str) + 1));
  if (out == nullptr) return nullptr;
  char *w = out;
  for (const char *p = xml_str; *p != '\0';) {
    if (*p != '&') {
      *w++ = *p++;
      continue;
    }
    const Entity *e = entity_at(p);
    if (e == nullptr) {
      kivo_mem_free(out);
      return nullptr;
    }
    *w++ = e->ch;
    p += e->len;
  }
  *w = '\0';
  return out;
}

int kivo_str_to_xml_str(const char *str, char *xml_str, int32_t size) {
  RVON(str, -1);
  RVON(xml_str, -2);
  RVOF(size > 0, -3);
  int64_t written = 0;
  for (const char *p = str; *p != '\0'; ++p) {
    const Entity *e = entity_of_char(*p);
    int len = e != nullptr ? e->len : 1;
    if (written + len > size) return -4;
    if (e != nullptr) {
      memcpy(xml_str + written, e->text, static_cast<size_t>(len));
    } else {
      xml_str[written] = *p;
    }
    written += len;
  }
  // A text that fills the buffer exactly leaves no room for the terminator.
  if (written >= size) return -4;
  xml_str[written] = '\0';
  return static_cast<int>(written);
}

int kivo_str_from_xml_str(const char *xml_str, char *str, int32_t size) {
  RVON(str, -1);
  RVON(xml_str, -2);
  RVOF(size > 0, -3);
  int64_t written = 0;
  for (const char *p = xml_str; *p != '\0';) {
    if (written + 1 > size) return -4;
    if (*p != '&') {
      str[written++] = *p++;
      continue;
    }
    const Entity *e = entity_at(p);
    if (e == nullptr) return -5;
    str[written++] = e->ch;
    p += e->len;
  }
  // A text that fills the buffer exactly leaves no room for the terminator.
  if (written >= size) return -4;
  str[written] = '\0';
  return static_cast<int>(written);
}

}  // extern "C"
