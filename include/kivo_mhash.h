/**
 * @file kivo_mhash.h
 * @brief Multi-hash: a set of caller items found through any number of keys, each computed from
 * an item by a caller's key function. One index per key function is built on its first use and
 * kept current afterwards.
 *
 * The set holds the caller's item pointers and never frees them. A null multi-hash gives each
 * function's failure result. Not locked: one thread at a time uses a multi-hash.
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

/**
 * @brief Starts the multi-hash module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_mhash_init(void);
/** @brief Stops the multi-hash module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_mhash_uninit(void);

/**
 * @brief An empty multi-hash.
 * @param key_compare   Orders the keys of every table, as for kivo_hash_create_ex(); may be null.
 * @param value_compare Orders the values of every table; may be null.
 * @return The handle, owned by the caller (kivo_mhash_destroy() or kivo_close_handle()); null when
 * memory is exhausted.
 */
KIVO_API kivo_handle_t kivo_mhash_create(kivo_hash_compare_fn_t key_compare,
                                         kivo_hash_compare_fn_t value_compare);
/**
 * @brief Frees the multi-hash and its indexes, never the items; null is ignored. Also reached
 * through kivo_close_handle().
 * @param mh The multi-hash.
 */
KIVO_API void kivo_mhash_destroy(kivo_handle_t mh);

/**
 * @brief Adds an item to the set and to every index built so far.
 * An index whose entry cannot be added is dropped, to be built again on its next use.
 * @param mh    The multi-hash.
 * @param value The caller's item; null fails. Adding it again changes nothing.
 * @return @p value; null for a null multi-hash or item, or when memory is exhausted.
 */
KIVO_API void *kivo_mhash_add(kivo_handle_t mh, void *value);
/**
 * @brief The item whose key, as @p key_func computes it, equals that of @p sample.
 * The index of @p key_func is built from every item on its first use.
 * @param mh       The multi-hash.
 * @param key_func The key function; null fails.
 * @param sample   An item (or a stand-in) that @p key_func computes the wanted key from.
 * @return The item; when several share the key, the last one added. Null when none has it, when
 * @p key_func yields no key for @p sample, for null arguments, or when the index cannot be built.
 */
KIVO_API void *kivo_mhash_find(kivo_handle_t mh, kivo_mhash_key_fn_t key_func, void *sample);
/**
 * @brief The first item for which cond_func(key, value, arg1, arg2) is true; @p key points to the
 * set's copy of the item pointer, @p value is the item.
 * @param mh        The multi-hash.
 * @param cond_func The predicate; null fails.
 * @param arg1      Passed to @p cond_func.
 * @param arg2      Passed to @p cond_func.
 * @return The item; null when none matched or for null arguments.
 */
KIVO_API void *kivo_mhash_find_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1,
                                  void *arg2);
/**
 * @brief Removes an item from the set and every index.
 * @param mh    The multi-hash.
 * @param value The item; null fails.
 * @return @p value; null when it was not in the set or for null arguments.
 */
KIVO_API void *kivo_mhash_remove(kivo_handle_t mh, void *value);
/**
 * @brief Removes the first item for which cond_func(key, value, arg1, arg2) is true.
 * @param mh        The multi-hash.
 * @param cond_func The predicate; null fails.
 * @param arg1      Passed to @p cond_func.
 * @param arg2      Passed to @p cond_func.
 * @return The removed item; null when none matched or for null arguments.
 */
KIVO_API void *kivo_mhash_remove_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1,
                                    void *arg2);
/**
 * @brief Calls value_release_func(index, key, value, arg1, arg2) for every item while removing
 * them all, and drops every index.
 * @param mh                 The multi-hash; null does nothing.
 * @param value_release_func The callback through which the owner releases items; null does
 *                           nothing (nothing is removed).
 * @param arg1               Passed to the callback.
 * @param arg2               Passed to the callback.
 */
KIVO_API void kivo_mhash_remove_all(kivo_handle_t mh, kivo_hash_traverse_fn_t value_release_func,
                                    void *arg1, void *arg2);
/**
 * @brief The number of items in the set.
 * @param mh The multi-hash.
 * @return The count; 0 for a null multi-hash.
 */
KIVO_API uint32_t kivo_mhash_count(kivo_handle_t mh);
/**
 * @brief The number of items for which cond_func(key, value, arg1, arg2) is true.
 * @param mh        The multi-hash.
 * @param cond_func The predicate; null fails.
 * @param arg1      Passed to @p cond_func.
 * @param arg2      Passed to @p cond_func.
 * @return The count; 0 for null arguments.
 */
KIVO_API uint32_t kivo_mhash_count_if(kivo_handle_t mh, kivo_hash_pred_t cond_func, void *arg1,
                                      void *arg2);
/**
 * @brief Calls fn(index, key, value, arg1, arg2) for every item of the set, as
 * kivo_hash_traverse() does.
 * @param mh   The multi-hash; null does nothing.
 * @param fn   The callback; null does nothing.
 * @param arg1 Passed to @p fn.
 * @param arg2 Passed to @p fn.
 */
KIVO_API void kivo_mhash_traverse(kivo_handle_t mh, kivo_hash_traverse_fn_t fn, void *arg1,
                                  void *arg2);
/**
 * @brief Steps through the set (null @p key_func) or through the index of @p key_func.
 * @param mh       The multi-hash.
 * @param key_func Null for the set, else the key function whose index to walk (built on first
 *                 use).
 * @param item     Null for the first entry, else the entry before the one wanted.
 * @return The entry, valid until the multi-hash changes; null at the end, for a null multi-hash or
 * when the index cannot be built.
 */
KIVO_API kivo_hash_item_t *kivo_mhash_item_next(kivo_handle_t mh, kivo_mhash_key_fn_t key_func,
                                                kivo_hash_item_t *item);
/**
 * @brief The item of an entry from kivo_mhash_item_next().
 * @param item The entry.
 * @return The item; null for a null entry.
 */
KIVO_API void *kivo_mhash_item_value(kivo_hash_item_t *item);

KIVO_END_DECLS

#endif /* KIVO_MHASH_H_ */
