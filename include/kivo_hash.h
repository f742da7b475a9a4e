/**
 * @file kivo_hash.h
 * @brief Hash tables from byte-string keys to caller pointers. The table copies and owns its
 * keys and never frees values. Iteration follows insertion order, or the order of a comparison
 * function given at creation.
 *
 * Keys are copied into the table; values are the caller's and never freed by it. A null table
 * gives each function's failure result. A table is not locked: one thread at a time uses it.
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

/**
 * @brief Starts the hash-table module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_hash_init(void);
/** @brief Stops the hash-table module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_hash_uninit(void);

/**
 * @brief An empty table that keeps its entries in insertion order.
 * @param size_hint Ignored: the table grows as needed.
 * @return The handle, owned by the caller (kivo_hash_destroy() or kivo_close_handle()); null when
 * memory is exhausted (an ERROR line).
 */
KIVO_API kivo_handle_t kivo_hash_create(uint32_t size_hint);
/**
 * @brief An empty table kept sorted: by @p key_compare over the keys when it is given, else by
 * @p value_compare over the values, else in insertion order.
 * @param key_compare   Orders two keys (the table's zero-terminated copies); may be null.
 * @param value_compare Orders two values; may be null.
 * @return The handle, owned by the caller; null when memory is exhausted.
 */
KIVO_API kivo_handle_t kivo_hash_create_ex(kivo_hash_compare_fn_t key_compare,
                                           kivo_hash_compare_fn_t value_compare);
/**
 * @brief Frees the table, its entries and key copies, never the values; null is ignored. Also
 * reached through kivo_close_handle(). Release values first, for example with
 * kivo_hash_remove_all().
 * @param hash The table.
 */
KIVO_API void kivo_hash_destroy(kivo_handle_t hash);

/**
 * @brief kivo_hash_add_ex() with a zero-terminated key.
 * @param hash  The table.
 * @param key   The key, copied; null fails.
 * @param value The caller's value.
 * @return As kivo_hash_add_ex().
 */
KIVO_API void *kivo_hash_add(kivo_handle_t hash, const char *key, void *value);
/**
 * @brief Adds an entry, or replaces the value of an existing key.
 * @param hash    The table.
 * @param key     The key bytes, copied (with a terminating zero); null fails.
 * @param key_len Its length; 0 stands for strlen(key).
 * @param value   The caller's value (may be null, but then success and failure look alike).
 * @return The previous value when the key existed (the caller gets it back), else @p value; null
 * for a null table or key, or when memory for the entry is exhausted (the table is unchanged). When
 * the table cannot grow its buckets the process exits, as the hash library does by default.
 */
KIVO_API void *kivo_hash_add_ex(kivo_handle_t hash, const void *key, size_t key_len, void *value);

/**
 * @brief kivo_hash_find_ex() with a zero-terminated key.
 * @param hash      The table.
 * @param key       The key; null fails.
 * @param value_out Receives the value when found, unless it is null.
 * @return As kivo_hash_find_ex().
 */
KIVO_API bool kivo_hash_find(kivo_handle_t hash, const char *key, void **value_out);
/**
 * @brief Looks a key up.
 * @param hash      The table.
 * @param key       The key bytes; null fails.
 * @param key_len   Its length; 0 stands for strlen(key).
 * @param value_out Receives the value when found, unless it is null.
 * @return true when the key is present; false when not, or for a null table or key.
 */
KIVO_API bool kivo_hash_find_ex(kivo_handle_t hash, const void *key, size_t key_len,
                                void **value_out);
/**
 * @brief The value of the first entry, in table order, for which pred(key, value, arg1, arg2) is
 * true.
 * @param hash The table.
 * @param pred The predicate; null fails.
 * @param arg1 Passed to @p pred.
 * @param arg2 Passed to @p pred.
 * @return The value; null when none matched or for a null table or predicate.
 */
KIVO_API void *kivo_hash_find_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1, void *arg2);

/**
 * @brief kivo_hash_remove_ex() with a zero-terminated key.
 * @param hash The table.
 * @param key  The key; null fails.
 * @return As kivo_hash_remove_ex().
 */
KIVO_API void *kivo_hash_remove(kivo_handle_t hash, const char *key);
/**
 * @brief Removes an entry.
 * @param hash    The table.
 * @param key     The key bytes; null fails.
 * @param key_len Its length, used as given: 0 matches only the empty key.
 * @return The removed entry's value, back in the caller's hands; null when the key is absent
 * (a DEBUG line) or for a null table or key.
 */
KIVO_API void *kivo_hash_remove_ex(kivo_handle_t hash, const void *key, size_t key_len);
/**
 * @brief Removes the first entry, in table order, for which pred(key, value, arg1, arg2) is true.
 * @param hash The table.
 * @param pred The predicate; null fails.
 * @param arg1 Passed to @p pred.
 * @param arg2 Passed to @p pred.
 * @return The removed entry's value; null when none matched or for a null table or predicate.
 */
KIVO_API void *kivo_hash_remove_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1,
                                   void *arg2);
/**
 * @brief Calls fn(index, key, value, arg1, arg2) for every entry, then deletes it: the hook through
 * which owners release their values.
 * @param hash The table; null does nothing.
 * @param fn   The callback; null deletes without calling.
 * @param arg1 Passed to @p fn.
 * @param arg2 Passed to @p fn.
 */
KIVO_API void kivo_hash_remove_all(kivo_handle_t hash, kivo_hash_traverse_fn_t fn, void *arg1,
                                   void *arg2);

/**
 * @brief The number of entries.
 * @param hash The table.
 * @return The count; 0 for a null table.
 */
KIVO_API uint32_t kivo_hash_count(kivo_handle_t hash);
/**
 * @brief The number of entries for which pred(key, value, arg1, arg2) is true.
 * @param hash The table.
 * @param pred The predicate; null fails.
 * @param arg1 Passed to @p pred.
 * @param arg2 Passed to @p pred.
 * @return The count; 0 for a null table or predicate.
 */
KIVO_API uint32_t kivo_hash_count_if(kivo_handle_t hash, kivo_hash_pred_t pred, void *arg1,
                                     void *arg2);
/**
 * @brief Calls fn(index, key, value, arg1, arg2) for every entry in table order.
 * The callback may add entries and remove any entry, the current one included.
 * @param hash The table; null does nothing (a DEBUG line).
 * @param fn   The callback; null does nothing.
 * @param arg1 Passed to @p fn.
 * @param arg2 Passed to @p fn.
 */
KIVO_API void kivo_hash_traverse(kivo_handle_t hash, kivo_hash_traverse_fn_t fn, void *arg1,
                                 void *arg2);

/**
 * @brief Steps through the entries in table order.
 * @param hash The table.
 * @param item Null for the first entry, else the entry before the one wanted.
 * @return The entry, valid until it is removed; null at the end or for a null table.
 */
KIVO_API kivo_hash_item_t *kivo_hash_item_next(kivo_handle_t hash, kivo_hash_item_t *item);
/**
 * @brief The entry's key.
 * @param item An entry from kivo_hash_item_next().
 * @return The table's zero-terminated copy of the key, valid until the entry is removed; null for
 * a null entry.
 */
KIVO_API const char *kivo_hash_item_key(kivo_hash_item_t *item);
/**
 * @brief The entry's value.
 * @param item An entry from kivo_hash_item_next().
 * @return The value; null for a null entry.
 */
KIVO_API void *kivo_hash_item_value(kivo_hash_item_t *item);

/**
 * @brief Adds every entry of @p src that @p pred accepts to @p dst, replacing values of keys that
 * @p dst already has. Values are shared, not copied.
 * @param dst  The table that gains entries.
 * @param src  The table read.
 * @param pred The filter; null takes every entry.
 * @param arg1 Passed to @p pred.
 * @param arg2 Passed to @p pred.
 * @return How many keys @p dst gained (replaced keys do not count); KIVO_ERRLN for a null table.
 */
KIVO_API int kivo_hash_select(kivo_handle_t dst, kivo_handle_t src, kivo_hash_pred_t pred,
                              void *arg1, void *arg2);
/**
 * @brief Whether two tables have the same keys (values are not compared).
 * @param hash_a A table.
 * @param hash_b A table.
 * @return true when both hold as many entries and every key of @p hash_a is in @p hash_b; false
 * otherwise or for a null table.
 */
KIVO_API bool kivo_hash_is_equals(kivo_handle_t hash_a, kivo_handle_t hash_b);

KIVO_END_DECLS

#endif /* KIVO_HASH_H_ */
