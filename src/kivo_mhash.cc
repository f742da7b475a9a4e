// Multi-hash on the hash tables: one table of items keyed by the item
// pointer, and one index table per key function, registered by the
// function's address.
#include "kivo_mhash.h"

#include <limits.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

struct Index {
  kivo_mhash_key_fn_t key_func;
  kivo_handle_t htbl;  // key_func keys -> items
};

struct MHash {
  kivo_handle_header_t header;
  kivo_hash_compare_fn_t key_compare;
  kivo_hash_compare_fn_t value_compare;
  kivo_handle_t htbl_items;  // item pointer bytes -> item
  kivo_handle_t htbl_keys;   // key function address bytes -> Index
};

// The item's key for `key_func`; false when the item has none. A key longer
// than a hash table can hold counts as none, so it cannot block an index.
bool key_of(kivo_mhash_key_fn_t key_func, void *item, const void **key, size_t *key_len) {
  *key = nullptr;
  *key_len = 0;
  return key_func(item, key, key_len) == 0 && *key != nullptr && *key_len > 0 &&
         *key_len <= UINT_MAX;
}

// Puts the item into the index under its key; false only when that fails.
bool index_add(Index *k, void *item) {
  const void *key;
  size_t key_len;
  if (!key_of(k->key_func, item, &key, &key_len)) return true;
  return kivo_hash_add_ex(k->htbl, key, key_len, item) != nullptr;
}

// Drops the item's index entry, but only when it is this item: another item
// with the same key may be the one the index holds.
void index_remove(Index *k, void *item) {
  const void *key;
  size_t key_len;
  if (!key_of(k->key_func, item, &key, &key_len)) return;
  void *held = nullptr;
  if (kivo_hash_find_ex(k->htbl, key, key_len, &held) && held == item)
    kivo_hash_remove_ex(k->htbl, key, key_len);
}

void free_index(Index *k) {
  kivo_hash_destroy(k->htbl);
  kivo_mem_free(k);
}

void drop_index(MHash *h, Index *k) {
  kivo_hash_remove_ex(h->htbl_keys, &k->key_func, sizeof(k->key_func));
  free_index(k);
}

void release_indexes(MHash *h) {
  kivo_hash_remove_all(
      h->htbl_keys,
      [](uint32_t, const void *, void *value, void *, void *) {
        free_index(static_cast<Index *>(value));
      },
      nullptr, nullptr);
}

// Calls fn(index) for every index; fn may drop the index it is given.
template <typename Fn>
void each_index(MHash *h, Fn fn) {
  kivo_hash_item_t *it = kivo_hash_item_next(h->htbl_keys, nullptr);
  while (it) {
    kivo_hash_item_t *next = kivo_hash_item_next(h->htbl_keys, it);
    fn(static_cast<Index *>(kivo_hash_item_value(it)));
    it = next;
  }
}

Index *build_index(MHash *h, kivo_mhash_key_fn_t key_func) {
  Index *k = static_cast<Index *>(kivo_mem_alloc(sizeof(Index)));
  if (!k) return nullptr;
  k->key_func = key_func;
  k->htbl = kivo_hash_create_ex(h->key_compare, h->value_compare);
  bool ok = k->htbl != nullptr;
  for (kivo_hash_item_t *it = kivo_hash_item_next(h->htbl_items, nullptr); ok && it;
       it = kivo_hash_item_next(h->htbl_items, it))
    ok = index_add(k, kivo_hash_item_value(it));
  if (ok) ok = kivo_hash_add_ex(h->htbl_keys, &k->key_func, sizeof(k->key_func), k) != nullptr;
  if (!ok) {
    free_index(k);
    return nullptr;
  }
  return k;
}

Index *get_index(MHash *h, kivo_mhash_key_fn_t key_func) {
  void *found = nullptr;
  if (kivo_hash_find_ex(h->htbl_keys, &key_func, sizeof(key_func), &found))
    return static_cast<Index *>(found);
  return build_index(h, key_func);
}

void unindex(MHash *h, void *item) {
  each_index(h, [&](Index *k) { index_remove(k, item); });
}

}  // namespace

KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_MHASH, kivo_mhash_destroy);

extern "C" {

KIVO_TRACE_ONLY_MODULE(mhash)

kivo_handle_t kivo_mhash_create(kivo_hash_compare_fn_t key_compare,
                                kivo_hash_compare_fn_t value_compare) {
  MHash *h = ki::handle_new<MHash>(KIVO_HANDLE_TYPE_MHASH);
  if (!h) {
    KIVO_ERROR("failed to alloc memory for mhash object.");
    return KIVO_INVALID_HANDLE;
  }
  h->key_compare = key_compare;
  h->value_compare = value_compare;
  h->htbl_items = kivo_hash_create_ex(key_compare, value_compare);
  h->htbl_keys = kivo_hash_create(0);
  if (!h->htbl_items || !h->htbl_keys) {
    kivo_hash_destroy(h->htbl_items);
    kivo_hash_destroy(h->htbl_keys);
    ki::handle_delete(h);
    return KIVO_INVALID_HANDLE;
  }
  return h;
}

void kivo_mhash_destroy(kivo_handle_t mh) {
  if (mh == nullptr) return;
  KIVO_HANDLE_CHECK(MHash, h, mh, KIVO_HANDLE_TYPE_MHASH);
  kivo_hash_destroy(h->htbl_items);
  release_indexes(h);
  kivo_hash_destroy(h->htbl_keys);
  ki::handle_delete(h);
}

void *kivo_mhash_add(kivo_handle_t mh, void *value) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RVON(h, NULL);
  RVON(value, NULL);
  if (!kivo_hash_add_ex(h->htbl_items, &value, sizeof(value), value)) return nullptr;
  // An index that cannot take the item is dropped; the next find rebuilds it.
  each_index(h, [&](Index *k) {
    if (!index_add(k, value)) drop_index(h, k);
  });
  return value;
}

void *kivo_mhash_find(kivo_handle_t mh, kivo_mhash_key_fn_t key_func, void *sample) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RVON(h, NULL);
  RVON(key_func, NULL);
  Index *k = get_index(h, key_func);
  RVON(k, NULL);
  const void *key = nullptr;
  size_t key_len = 0;
  int rc = key_func(sample, &key, &key_len);
  RVOF(0 == rc && key != ((void *)0) && key_len > 0, NULL);
  void *value_return = nullptr;
  // The check's text is logged as written, spaces included.
  // clang-format off
  RVOF(kivo_hash_find_ex( k->htbl, key, key_len, &value_return ), NULL);
  // clang-format on
  return value_return;
}

void *kivo_mhash_find_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1, void *arg2) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RVON(h, NULL);
  RVON(cond_func, NULL);
  return kivo_hash_find_if(h->htbl_items, cond_func, arg1, arg2);
}

void *kivo_mhash_remove(kivo_handle_t mh, void *value) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RVON(h, NULL);
  // A null item is never stored, and a miss would also read as null.
  RVON(value, NULL);
  // The check's text is logged as written, spaces included.
  // clang-format off
  RVOF(kivo_hash_remove_ex( h->htbl_items, &value, sizeof(value) ) == value, NULL);
  // clang-format on
  unindex(h, value);
  return value;
}

void *kivo_mhash_remove_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1, void *arg2) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RVON(h, NULL);
  RVON(cond_func, NULL);
  void *value = kivo_hash_remove_if(h->htbl_items, cond_func, arg1, arg2);
  if (value) unindex(h, value);
  return value;
}

void kivo_mhash_remove_all(kivo_handle_t mh, kivo_hash_traverse_fn_t value_release_func, void *arg1,
                           void *arg2) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RON(h);
  RON(value_release_func);
  kivo_hash_remove_all(h->htbl_items, value_release_func, arg1, arg2);
  release_indexes(h);
}

uint32_t kivo_mhash_count(kivo_handle_t mh) {
  KIVO_HANDLE_CHECK(MHash, h, mh, KIVO_HANDLE_TYPE_MHASH, 0);
  return h ? kivo_hash_count(h->htbl_items) : 0;
}

uint32_t kivo_mhash_count_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1, void *arg2) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RVON(h, 0);
  RVON(cond_func, 0);
  return kivo_hash_count_if(h->htbl_items, cond_func, arg1, arg2);
}

void kivo_mhash_traverse(kivo_handle_t mh, kivo_hash_traverse_fn_t fn, void *arg1, void *arg2) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RON(h);
  kivo_hash_traverse(h->htbl_items, fn, arg1, arg2);
}

kivo_hash_item_t *kivo_mhash_item_next(kivo_handle_t mh, kivo_mhash_key_fn_t key_func,
                                       kivo_hash_item_t *item) {
  MHash *h = KIVO_HANDLE_PEEK(MHash, mh, KIVO_HANDLE_TYPE_MHASH);
  RVON(h, NULL);
  if (!key_func) return kivo_hash_item_next(h->htbl_items, item);
  Index *k = get_index(h, key_func);
  RVON(k, NULL);
  return kivo_hash_item_next(k->htbl, item);
}

void *kivo_mhash_item_value(kivo_hash_item_t *item) { return kivo_hash_item_value(item); }

}  // extern "C"
