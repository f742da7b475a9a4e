// Hash tables on uthash in its default configuration: insertion order is
// uthash's application order, sorted tables use its stable merge sort.
#include "kivo_hash.h"

#include <limits.h>
#include <string.h>
#include <uthash.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_handle.h"

// The key copy (its bytes and a zero byte) follows the entry in the same
// block; uthash's handle holds its address and length, so the entry stores
// them only once and a lookup touches as few cache lines as it can.
struct kivo_hash_item {
  UT_hash_handle hh;
  void *value;
};

namespace ki = kivo::internal;

namespace {

using HItem = kivo_hash_item;

// A walk in progress. Removing an entry moves every cursor that points at it,
// so a callback may delete any entry without the walk touching freed memory.
struct Cursor {
  HItem *current;  // null once the callback removed it
  HItem *next;
  Cursor *outer;
};

struct Hash {
  kivo_handle_header_t header;
  HItem *head;
  kivo_hash_compare_fn_t key_compare;
  kivo_hash_compare_fn_t value_compare;
  uint8_t traversing;
  uint8_t sort_pending;
  Cursor *cursors;
};

// uthash keeps key lengths in an unsigned int.
constexpr size_t kMaxKeyLen = UINT_MAX;

// uthash's sort takes a two-argument comparison, so the table being sorted is
// published here; thread-local keeps sorts on different threads apart.
thread_local Hash *current_sort_hash = nullptr;

// The table behind a handle: null for null (silently: the callers' checks
// report it) and, with a DEBUG line, for another kind of handle.
Hash *as_hash(kivo_handle_t h, const char *file = __builtin_FILE(), int line = __builtin_LINE(),
              const char *func = __builtin_FUNCTION()) {
  return ki::handle_peek<Hash>(h, KIVO_HANDLE_TYPE_HASH, file, line, func);
}

HItem *next_of(HItem *item) { return static_cast<HItem *>(item->hh.next); }

// The entry's private key copy and its length.
uint8_t *key_of(HItem *item) { return reinterpret_cast<uint8_t *>(item + 1); }
size_t key_len_of(const HItem *item) { return item->hh.keylen; }

int entry_compare(HItem *a, HItem *b) {
  Hash *h = current_sort_hash;
  if (h->key_compare) return h->key_compare(key_of(a), key_of(b));
  if (h->value_compare) return h->value_compare(a->value, b->value);
  return 0;
}

void sort_table(Hash *h) {
  if (!h->key_compare && !h->value_compare) return;
  Hash *outer = current_sort_hash;
  current_sort_hash = h;
  HASH_SRT(hh, h->head, entry_compare);
  current_sort_hash = outer;
}

// Re-sorts after a change, or defers the sort to the end of the running walk.
void after_change(Hash *h) {
  if (h->traversing) {
    h->sort_pending = 1;
  } else {
    sort_table(h);
  }
}

// uthash's own hash of a key (its default function), computed once per
// operation and passed to the by-hash-value forms.
// Inlined: these are the whole of a find.
__attribute__((always_inline)) inline unsigned hash_of(const void *key, size_t key_len) {
  unsigned hashv;
  HASH_VALUE(key, (unsigned)key_len, hashv);
  return hashv;
}

__attribute__((always_inline)) inline HItem *lookup(Hash *h, const void *key, size_t key_len,
                                                    unsigned hashv) {
  HItem *found = nullptr;
  HASH_FIND_BYHASHVALUE(hh, h->head, key, (unsigned)key_len, hashv, found);
  return found;
}

__attribute__((always_inline)) inline HItem *lookup(Hash *h, const void *key, size_t key_len) {
  return lookup(h, key, key_len, hash_of(key, key_len));
}

void free_item(HItem *item) { kivo_mem_free(item); }

void delete_item(Hash *h, HItem *item) {
  for (Cursor *c = h->cursors; c; c = c->outer) {
    if (c->next == item) c->next = next_of(item);
    if (c->current == item) c->current = nullptr;
  }
  HASH_DELETE(hh, h->head, item);
  free_item(item);
}

// The key copy lives in the same block, just after the entry: one
// allocation per key, and the key is near the entry when compared.
HItem *new_item(const void *key, size_t key_len, void *value) {
  HItem *item = static_cast<HItem *>(kivo_mem_alloc(sizeof(HItem) + key_len + 1));
  if (!item) return nullptr;
  memcpy(key_of(item), key, key_len);
  item->value = value;
  return item;
}

// Visits the entries in table order until visit(cursor) returns true and
// returns that entry (null when none, or when the callback removed it). The
// outermost walk owns the traversing flag and does the deferred sort.
template <typename Visit>
HItem *walk(Hash *h, Visit visit) {
  bool owner = !h->traversing;
  if (owner) {
    h->traversing = 1;
    h->sort_pending = 0;
  }
  Cursor cursor{nullptr, h->head, h->cursors};
  h->cursors = &cursor;
  HItem *found = nullptr;
  while (cursor.next) {
    cursor.current = cursor.next;
    cursor.next = next_of(cursor.current);
    if (visit(cursor)) {
      found = cursor.current;
      break;
    }
  }
  h->cursors = cursor.outer;
  if (owner) {
    h->traversing = 0;
    if (h->sort_pending) sort_table(h);
    h->sort_pending = 0;
  }
  return found;
}

// Calls pred on the current entry; false when the entry is gone.
bool matches(const Cursor &c, kivo_hash_pred_t pred, void *arg1, void *arg2) {
  return pred(key_of(c.current), c.current->value, arg1, arg2) && c.current;
}

HItem *first_match(Hash *h, kivo_hash_pred_t pred, void *arg1, void *arg2) {
  return walk(h, [&](Cursor &c) { return matches(c, pred, arg1, arg2); });
}

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_HASH, kivo_hash_destroy);

extern "C" {

KIVO_TRACE_ONLY_MODULE(hash)

kivo_handle_t kivo_hash_create(uint32_t size_hint) {
  (void)size_hint;
  Hash *h = ki::handle_new<Hash>(KIVO_HANDLE_TYPE_HASH);
  if (!h) {
    KIVO_ERROR("fail to alloc memory for hash object.");
    return KIVO_INVALID_HANDLE;
  }
  return h;
}

kivo_handle_t kivo_hash_create_ex(kivo_hash_compare_fn_t key_compare,
                                  kivo_hash_compare_fn_t value_compare) {
  Hash *h = static_cast<Hash *>(kivo_hash_create(0));
  if (!h) return KIVO_INVALID_HANDLE;
  h->key_compare = key_compare;
  h->value_compare = value_compare;
  return h;
}

void kivo_hash_destroy(kivo_handle_t hash) {
  Hash *h = as_hash(hash);
  if (!h) return;
  // Release uthash's table first: it is reached through the first entry.
  HItem *item = h->head;
  HASH_CLEAR(hh, h->head);
  while (item) {
    HItem *next = next_of(item);
    free_item(item);
    item = next;
  }
  ki::handle_delete(h);
}

void *kivo_hash_add(kivo_handle_t hash, const char *key, void *value) {
  return kivo_hash_add_ex(hash, key, key ? strlen(key) : 0, value);
}

void *kivo_hash_add_ex(kivo_handle_t hash, const void *key, size_t key_len, void *value) {
  Hash *h = as_hash(hash);
  RVON(h, NULL);
  RVON(key, NULL);
  if (key_len == 0) key_len = strlen(static_cast<const char *>(key));
  RVOF(key_len <= kMaxKeyLen, NULL);
  unsigned hashv = hash_of(key, key_len);
  HItem *hitem = lookup(h, key, key_len, hashv);
  if (hitem) {
    void *previous = hitem->value;
    hitem->value = value;
    return previous;
  }
  hitem = new_item(key, key_len, value);
  RVON(hitem, NULL);
  HASH_ADD_KEYPTR_BYHASHVALUE(hh, h->head, key_of(hitem), (unsigned)key_len, hashv, hitem);
  after_change(h);
  return value;
}

bool kivo_hash_find(kivo_handle_t hash, const char *key, void **value_out) {
  return kivo_hash_find_ex(hash, key, key ? strlen(key) : 0, value_out);
}

bool kivo_hash_find_ex(kivo_handle_t hash, const void *key, size_t key_len, void **value_out) {
  Hash *h = as_hash(hash);
  RVON(h, false);
  RVON(key, false);
  if (key_len == 0) key_len = strlen(static_cast<const char *>(key));
  if (key_len > kMaxKeyLen) return false;
  HItem *hitem = lookup(h, key, key_len);
  if (!hitem) return false;
  if (value_out) *value_out = hitem->value;
  return true;
}

void *kivo_hash_find_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1, void *arg2) {
  Hash *h = as_hash(hash);
  RVON(h, NULL);
  RVON(pred, NULL);
  HItem *found = first_match(h, pred, arg1, arg2);
  return found ? found->value : nullptr;
}

void *kivo_hash_remove(kivo_handle_t hash, const char *key) {
  return kivo_hash_remove_ex(hash, key, key ? strlen(key) : 0);
}

void *kivo_hash_remove_ex(kivo_handle_t hash, const void *key, size_t key_len) {
  Hash *h = as_hash(hash);
  RVON(h, NULL);
  RVON(key, NULL);
  HItem *hitem = key_len <= kMaxKeyLen ? lookup(h, key, key_len) : nullptr;
  RVON(hitem, NULL);
  void *value = hitem->value;
  delete_item(h, hitem);
  after_change(h);
  return value;
}

void *kivo_hash_remove_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1, void *arg2) {
  Hash *h = as_hash(hash);
  RVON(h, NULL);
  RVON(pred, NULL);
  HItem *found = first_match(h, pred, arg1, arg2);
  if (!found) return nullptr;
  void *value = found->value;
  delete_item(h, found);
  after_change(h);
  return value;
}

void kivo_hash_remove_all(kivo_handle_t hash, kivo_hash_traverse_fn_t fn, void *arg1, void *arg2) {
  Hash *h = as_hash(hash);
  if (!h) return;
  uint32_t index = 0;
  walk(h, [&](Cursor &c) {
    if (fn) fn(index++, key_of(c.current), c.current->value, arg1, arg2);
    // The callback may have removed this entry itself.
    if (c.current) delete_item(h, c.current);
    return false;
  });
}

uint32_t kivo_hash_count(kivo_handle_t hash) {
  Hash *h = as_hash(hash);
  return h ? HASH_COUNT(h->head) : 0;
}

uint32_t kivo_hash_count_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1, void *arg2) {
  Hash *h = as_hash(hash);
  RVON(h, 0);
  RVON(pred, 0);
  uint32_t count = 0;
  walk(h, [&](Cursor &c) {
    if (pred(key_of(c.current), c.current->value, arg1, arg2)) count++;
    return false;
  });
  return count;
}

void kivo_hash_traverse(kivo_handle_t hash, kivo_hash_traverse_fn_t fn, void *arg1, void *arg2) {
  Hash *h = as_hash(hash);
  RON(h);
  RON(fn);
  uint32_t index = 0;
  walk(h, [&](Cursor &c) {
    fn(index++, key_of(c.current), c.current->value, arg1, arg2);
    return false;
  });
}

kivo_hash_item_t *kivo_hash_item_next(kivo_handle_t hash, kivo_hash_item_t *item) {
  Hash *h = as_hash(hash);
  if (!h) return nullptr;
  return item ? next_of(item) : h->head;
}

const char *kivo_hash_item_key(kivo_hash_item_t *item) {
  return item ? reinterpret_cast<const char *>(key_of(item)) : nullptr;
}

void *kivo_hash_item_value(kivo_hash_item_t *item) { return item ? item->value : nullptr; }

int kivo_hash_select(kivo_handle_t dst, kivo_handle_t src, kivo_hash_pred_t pred, void *arg1,
                     void *arg2) {
  Hash *d = as_hash(dst);
  Hash *s = as_hash(src);
  RVON(d, KIVO_ERRLN);
  RVON(s, KIVO_ERRLN);
  uint32_t before = HASH_COUNT(d->head);
  walk(s, [&](Cursor &c) {
    if (pred && !matches(c, pred, arg1, arg2)) return false;
    // An empty key has length 0, which add_ex reads as strlen of its "" copy.
    kivo_hash_add_ex(d, key_of(c.current), key_len_of(c.current), c.current->value);
    return false;
  });
  return (int)(HASH_COUNT(d->head) - before);
}

bool kivo_hash_is_equals(kivo_handle_t hash_a, kivo_handle_t hash_b) {
  Hash *a = as_hash(hash_a);
  Hash *b = as_hash(hash_b);
  RVON(a, false);
  RVON(b, false);
  if (HASH_COUNT(a->head) != HASH_COUNT(b->head)) return false;
  for (HItem *e = a->head; e; e = next_of(e))
    if (!lookup(b, key_of(e), key_len_of(e), e->hh.hashv)) return false;
  return true;
}

}  // extern "C"
