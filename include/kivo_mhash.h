/**
 * @file kivo_mhash.h
 * @brief Multi-hash: a set of caller items found through any number of keys, each computed from
 * an item by a caller's key function. One index per key function is built on its first use and
 * kept current afterwards.
 */
#ifndef KIVO_MHASH_H_
#define KIVO_MHASH_H_

#include "kivo.h"
#include "kivo_hash.h"

KIVO_BEGIN_DECLS

/* Stores the item's key bytes and length and returns 0; any other result, a
 * null key or a zero length leaves the item out of this index. The key may
 * point into the item: the index copies it. */
typedef int (*kivo_mhash_key_fn_t)(void *item, const void **key, size_t *key_len);

KIVO_API bool kivo_mhash_init(void);
KIVO_API void kivo_mhash_uninit(void);

/* The compare functions (either may be null) order every table of the
 * multi-hash, as for kivo_hash_create_ex. */
KIVO_API kivo_handle_t kivo_mhash_create(kivo_hash_compare_fn_t key_compare,
                                         kivo_hash_compare_fn_t value_compare);
KIVO_API void kivo_mhash_destroy(kivo_handle_t mh);

/* Adds the item to the set and to every index; returns it, or null. */
KIVO_API void *kivo_mhash_add(kivo_handle_t mh, void *value);
/* The item whose key_func key equals that of `sample`, or null. When several
 * items share a key, the index holds the last one added. */
KIVO_API void *kivo_mhash_find(kivo_handle_t mh, kivo_mhash_key_fn_t key_func, void *sample);
/* `key` of the predicate points to the set's copy of the item pointer. */
KIVO_API void *kivo_mhash_find_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1,
                                  void *arg2);
/* Removes the item from the set and every index; returns it, or null. */
KIVO_API void *kivo_mhash_remove(kivo_handle_t mh, void *value);
KIVO_API void *kivo_mhash_remove_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1,
                                    void *arg2);
/* Calls value_release_func for every item while removing them all. */
KIVO_API void kivo_mhash_remove_all(kivo_handle_t mh, kivo_hash_traverse_fn_t value_release_func,
                                    void *arg1, void *arg2);
KIVO_API uint32_t kivo_mhash_count(kivo_handle_t mh);
KIVO_API uint32_t kivo_mhash_count_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1,
                                      void *arg2);
KIVO_API void kivo_mhash_traverse(kivo_handle_t mh, kivo_hash_traverse_fn_t fn, void *arg1,
                                  void *arg2);
/* Iterates the set (null key_func) or the index of key_func; null `item`
 * starts, null result ends. */
KIVO_API kivo_hash_item_t *kivo_mhash_item_next(kivo_handle_t mh, kivo_mhash_key_fn_t key_func,
                                                kivo_hash_item_t *item);
KIVO_API void *kivo_mhash_item_value(kivo_hash_item_t *item);

KIVO_END_DECLS

#endif /* KIVO_MHASH_H_ */
