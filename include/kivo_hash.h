/**
 * @file kivo_hash.h
 * @brief Hash tables from byte-string keys to caller pointers. The table copies and owns its
 * keys and never frees values. Iteration follows insertion order, or the order of a comparison
 * function given at creation.
 */
#ifndef KIVO_HASH_H_
#define KIVO_HASH_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* One entry of a table; valid until the entry is removed. */
typedef struct kivo_hash_item kivo_hash_item_t;

/* Orders two keys (key_compare) or two values (value_compare). */
typedef int (*kivo_hash_compare_fn_t)(const void *a, const void *b);
/* Predicate over one entry: `key` is the table's copy, `value` the caller's. */
typedef bool (*kivo_hash_pred_t)(const void *key, void *value, void *arg1, void *arg2);
/* Traversal callback; `index` counts the entries visited from 0. */
typedef void (*kivo_hash_traverse_fn_t)(uint32_t index, const void *key, void *value, void *arg1,
                                        void *arg2);

KIVO_API bool kivo_hash_init(void);
KIVO_API void kivo_hash_uninit(void);

/* An empty table in insertion order; `size_hint` is ignored. */
KIVO_API kivo_handle_t kivo_hash_create(uint32_t size_hint);
/* A table kept sorted by key_compare over keys, else by value_compare over
 * values; either may be null. */
KIVO_API kivo_handle_t kivo_hash_create_ex(kivo_hash_compare_fn_t key_compare,
                                           kivo_hash_compare_fn_t value_compare);
KIVO_API void kivo_hash_destroy(kivo_handle_t hash);

/* Adds or replaces: returns the previous value of an existing key, else
 * `value`; null on failure. A key_len of 0 stands for strlen(key). */
KIVO_API void *kivo_hash_add(kivo_handle_t hash, const char *key, void *value);
KIVO_API void *kivo_hash_add_ex(kivo_handle_t hash, const void *key, size_t key_len, void *value);

/* True when found; the value is stored through value_out unless it is null.
 * A key_len of 0 stands for strlen(key). */
KIVO_API bool kivo_hash_find(kivo_handle_t hash, const char *key, void **value_out);
KIVO_API bool kivo_hash_find_ex(kivo_handle_t hash, const void *key, size_t key_len,
                                void **value_out);
KIVO_API void *kivo_hash_find_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1, void *arg2);

/* Removes an entry and returns its value, or null. Here key_len is used as
 * given: 0 matches only the empty key. */
KIVO_API void *kivo_hash_remove(kivo_handle_t hash, const char *key);
KIVO_API void *kivo_hash_remove_ex(kivo_handle_t hash, const void *key, size_t key_len);
KIVO_API void *kivo_hash_remove_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1,
                                   void *arg2);
/* Calls fn (unless null) for every entry, then deletes it; the hook through
 * which owners release their values. */
KIVO_API void kivo_hash_remove_all(kivo_handle_t hash, kivo_hash_traverse_fn_t fn, void *arg1,
                                   void *arg2);

KIVO_API uint32_t kivo_hash_count(kivo_handle_t hash);
KIVO_API uint32_t kivo_hash_count_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1,
                                     void *arg2);
/* Calls fn for every entry in table order. The callback may add entries and
 * remove any entry, the current one included. */
KIVO_API void kivo_hash_traverse(kivo_handle_t hash, kivo_hash_traverse_fn_t fn, void *arg1,
                                 void *arg2);

/* The first entry when `item` is null, else the one after it; null at the end. */
KIVO_API kivo_hash_item_t *kivo_hash_item_next(kivo_handle_t hash, kivo_hash_item_t *item);
/* The entry's zero-terminated key copy. */
KIVO_API const char *kivo_hash_item_key(kivo_hash_item_t *item);
KIVO_API void *kivo_hash_item_value(kivo_hash_item_t *item);

/* Adds every entry of src that pred accepts (all when pred is null) to dst;
 * returns how many keys dst gained. Values are shared. */
KIVO_API int kivo_hash_select(kivo_handle_t dst, kivo_handle_t src, kivo_hash_pred_t pred,
                              void *arg1, void *arg2);
/* Same count and every key of hash_a present in hash_b; values not compared. */
KIVO_API bool kivo_hash_is_equals(kivo_handle_t hash_a, kivo_handle_t hash_b);

KIVO_END_DECLS

#endif /* KIVO_HASH_H_ */
