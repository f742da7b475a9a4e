// Regular expressions on the PCRE2 POSIX wrapper.
#include "kivo_regex.h"

#include <limits.h>
#include <pcre2posix.h>
#include <string.h>

#include <algorithm>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_handle.h"

namespace {

// Memory of one parse result: its records and their texts are cut from a few
// large blocks instead of one allocation each. The blocks stay with the
// object so that the next parse reuses them; those it does not need are
// freed when it ends, so the object keeps no more than its current list
// needs.
struct ArenaBlock {
  ArenaBlock *next;
  size_t size;  // bytes of data
  size_t used;
  alignas(16) unsigned char data[];
};

constexpr size_t kFirstBlock = 64 * 1024;
constexpr size_t kLargestBlock = 4 * 1024 * 1024;

}  // namespace

struct kivo_regex {
  kivo_handle_header_t header;
  uint32_t nmatch;
  regmatch_t *pmatch;  // max(nmatch, 1) records: group 0 is always asked for
  regex_t re;
  bool compiled;
  kivo_regex_capture_t *captures;
  ArenaBlock *blocks;   // in the order they are filled
  ArenaBlock *filling;  // the block the next record goes to, or null
};

namespace ki = kivo::internal;

namespace {

void free_blocks(ArenaBlock *b) {
  while (b != nullptr) {
    ArenaBlock *next = b->next;
    kivo_mem_free(b);
    b = next;
  }
}

// Drops the current list; its blocks are kept for the next one.
void reset_captures(kivo_regex *re) {
  re->captures = nullptr;
  for (ArenaBlock *b = re->blocks; b != nullptr; b = b->next) b->used = 0;
  re->filling = re->blocks;
}

// Frees the blocks the list just built does not use.
void trim_blocks(kivo_regex *re) {
  ArenaBlock *last = re->filling;
  if (last == nullptr || last->used == 0) {
    // Nothing or only the blocks before `last` hold records.
    ArenaBlock **p = &re->blocks;
    while (*p != nullptr && *p != last) p = &(*p)->next;
    free_blocks(*p);
    *p = nullptr;
  } else {
    free_blocks(last->next);
    last->next = nullptr;
  }
  re->filling = nullptr;
}

// Captures are mostly a few bytes long: a plain loop beats a call to memcpy.
inline void copy_text(char *dst, const char *src, size_t n) {
  if (n > 32) {
    memcpy(dst, src, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// `n` bytes, aligned for a record, for the list being built; null when memory
// is out.
void *arena_alloc(kivo_regex *re, size_t n) {
  n = (n + alignof(kivo_regex_capture_t) - 1) & ~(alignof(kivo_regex_capture_t) - 1);
  ArenaBlock *b = re->filling;
  while (b != nullptr && b->size - b->used < n) b = b->next;
  if (b == nullptr) {
    // Each new block doubles the last, so a long list takes few of them.
    ArenaBlock **tail = &re->blocks;
    size_t size = kFirstBlock;
    while (*tail != nullptr) {
      size = std::min(std::max(size, (*tail)->size * 2), kLargestBlock);
      tail = &(*tail)->next;
    }
    size = std::max(size, n);
    b = static_cast<ArenaBlock *>(kivo_mem_alloc(sizeof(ArenaBlock) + size));
    if (b == nullptr) return nullptr;
    b->size = size;
    *tail = b;
  }
  re->filling = b;
  void *p = b->data + b->used;
  b->used += n;
  return p;
}

// Runs the pattern over `subject` match after match and calls `group(k,
// base, m)` for each group taking part, k from 0, until it returns false.
// The end of group 0 is always known, even with no slots asked for, and an
// empty match steps one byte on, so the walk always ends. Each step searches
// the rest of the subject as a subject of its own, but with its end given
// (REG_STARTEND), so the wrapper does not measure the rest again each time.
template <typename Fn>
void each_match(const kivo_regex *re, regmatch_t *m, const char *subject, Fn group) {
  size_t slots = std::max<uint32_t>(re->nmatch, 1);
  size_t len = strlen(subject);
  size_t base = 0;
  while (base <= len) {
    // Offsets are ints: a longer rest is measured by the wrapper itself.
    int flags = 0;
    if (len - base <= INT_MAX) {
      m[0].rm_so = 0;
      m[0].rm_eo = static_cast<regoff_t>(len - base);
      flags = REG_STARTEND;
    }
    if (pcre2_regexec(&re->re, subject + base, slots, m, flags) != 0) break;
    for (uint32_t k = 0; k < re->nmatch && m[k].rm_so != -1; ++k)
      if (!group(k, base, m[k])) break;
    size_t end = static_cast<size_t>(m[0].rm_eo);
    base += end > 0 ? end : 1;
  }
}

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_REGEX, kivo_regex_destroy);

KIVO_TRACE_ONLY_MODULE(regex)

kivo_regex_t *kivo_regex_create_ex(const char *pattern, uint32_t nmatch) {
  RVON(pattern, NULL);
  kivo_regex_t *re = ki::handle_new<kivo_regex_t>(KIVO_HANDLE_TYPE_REGEX);
  size_t slots = std::max<uint32_t>(nmatch, 1);
  if (re != nullptr)
    re->pmatch = static_cast<regmatch_t *>(kivo_mem_alloc(slots * sizeof(regmatch_t)));
  if (re == nullptr || re->pmatch == nullptr) {
    KIVO_ERROR("fail to alloc memory for regex object %s.", pattern);
    ki::handle_delete(re);
    return nullptr;
  }
  re->nmatch = nmatch;
  int rc = pcre2_regcomp(&re->re, pattern, REG_NEWLINE);
  if (rc != 0) {
    char msg[1024];
    pcre2_regerror(rc, &re->re, msg, sizeof msg);
    KIVO_ERROR("create regex object %s failed, error = %d, msg = %s", pattern, rc, msg);
    kivo_regex_destroy(re);
    return nullptr;
  }
  re->compiled = true;
  return re;
}

kivo_regex_t *kivo_regex_create(const char *pattern) { return kivo_regex_create_ex(pattern, 100); }

void kivo_regex_destroy(kivo_regex_t *re) {
  if (re == nullptr) return;
  free_blocks(re->blocks);
  if (re->compiled) pcre2_regfree(&re->re);
  kivo_mem_free(re->pmatch);
  ki::handle_delete(re);
}

uint32_t kivo_regex_match(kivo_regex_t *re, const char *subject) {
  if (re == nullptr || subject == nullptr) return 0;
  auto *m = static_cast<regmatch_t *>(
      kivo_mem_alloc(std::max<uint32_t>(re->nmatch, 1) * sizeof(regmatch_t)));
  RVON(m, 0);
  uint32_t count = 0;
  each_match(re, m, subject, [&](uint32_t, size_t, const regmatch_t &) {
    ++count;
    return true;
  });
  kivo_mem_free(m);
  return count;
}

kivo_regex_capture_t *kivo_regex_parse(kivo_regex_t *re, const char *subject) {
  if (re == nullptr) return nullptr;
  reset_captures(re);
  if (subject == nullptr) {
    trim_blocks(re);
    return nullptr;
  }
  kivo_regex_capture_t **tail = &re->captures;
  each_match(re, re->pmatch, subject, [&](uint32_t, size_t base, const regmatch_t &g) {
    size_t n = static_cast<size_t>(g.rm_eo - g.rm_so);
    // The text follows its record.
    auto *c =
        static_cast<kivo_regex_capture_t *>(arena_alloc(re, sizeof(kivo_regex_capture_t) + n + 1));
    if (c == nullptr) return false;
    c->text = reinterpret_cast<char *>(c + 1);
    copy_text(c->text, subject + base + g.rm_so, n);
    c->text[n] = '\0';
    c->next = nullptr;
    c->start = base + static_cast<uint64_t>(g.rm_so);
    c->end = base + static_cast<uint64_t>(g.rm_eo);
    *tail = c;
    tail = &c->next;
    return true;
  });
  trim_blocks(re);
  return re->captures;
}
