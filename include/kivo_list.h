/**
 * @file kivo_list.h
 * @brief Bounded doubly linked list of caller pointers. The list never owns its items; released
 * nodes are kept for reuse until the list is destroyed.
 *
 * The list operations do not check the list handle: a null or closed list is the caller's
 * error. A list is not locked: one thread at a time uses it, or the caller serialises. Null items
 * may be stored, but lookups report a missing item and a null one alike.
 */
#ifndef KIVO_LIST_H_
#define KIVO_LIST_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Predicate: true when `item` matches. */
typedef bool (*kivo_list_pred_t)(void *item, void *arg1, void *arg2);
/* Called once per element by kivo_list_traverse; must not modify the list. */
typedef void (*kivo_list_traverse_fn_t)(void *item, void *arg1, void *arg2);

/**
 * @brief Starts the list module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_list_init(void);
/** @brief Stops the list module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_list_uninit(void);

/**
 * @brief A new empty list that holds at most @p max_size items; nodes are allocated on demand.
 * @param max_size The capacity; 0 fails.
 * @return The handle, owned by the caller (kivo_list_destroy() or kivo_close_handle()); null for 0
 * or when memory is exhausted.
 */
KIVO_API kivo_handle_t kivo_list_create(uint32_t max_size);
/**
 * @brief Frees the list and its nodes, never the items; null is ignored. Also reached through
 * kivo_close_handle(). A list that still holds items is logged at WARN.
 * @param list The list.
 */
KIVO_API void kivo_list_destroy(kivo_handle_t list);

/**
 * @brief The number of items.
 * @param list The list (not checked).
 * @return The count.
 */
KIVO_API uint32_t kivo_list_size(kivo_handle_t list);
/**
 * @brief The capacity given at creation.
 * @param list The list (not checked).
 * @return The capacity.
 */
KIVO_API uint32_t kivo_list_max_size(kivo_handle_t list);
/**
 * @brief Whether the list holds its capacity.
 * @param list The list (not checked).
 * @return true when a push would fail for want of room.
 */
KIVO_API bool kivo_list_is_full(kivo_handle_t list);
/**
 * @brief The same as kivo_list_is_full().
 * @param list The list (not checked).
 * @return true when full.
 */
KIVO_API bool kivo_list_full(kivo_handle_t list);
/**
 * @brief Whether the list holds no item.
 * @param list The list (not checked).
 * @return true when empty.
 */
KIVO_API bool kivo_list_is_empty(kivo_handle_t list);
/**
 * @brief The same as kivo_list_is_empty().
 * @param list The list (not checked).
 * @return true when empty.
 */
KIVO_API bool kivo_list_empty(kivo_handle_t list);

/**
 * @brief The first item, left in the list.
 * @param list The list (not checked).
 * @return The item; null when the list is empty.
 */
KIVO_API void *kivo_list_front(kivo_handle_t list);
/**
 * @brief The last item, left in the list.
 * @param list The list (not checked).
 * @return The item; null when the list is empty.
 */
KIVO_API void *kivo_list_back(kivo_handle_t list);
/**
 * @brief Puts @p item before the first one.
 * @param list The list (not checked).
 * @param item The caller's pointer; the list does not own it.
 * @return true; false when the list is full or a node cannot be allocated (the list is
 * unchanged).
 */
KIVO_API bool kivo_list_push_front(kivo_handle_t list, void *item);
/**
 * @brief Puts @p item after the last one.
 * @param list The list (not checked).
 * @param item The caller's pointer; the list does not own it.
 * @return true; false when the list is full or a node cannot be allocated (the list is
 * unchanged).
 */
KIVO_API bool kivo_list_push_back(kivo_handle_t list, void *item);
/**
 * @brief Removes the first item and returns it.
 * @param list The list (not checked).
 * @return The item, back in the caller's hands; null when the list is empty (a DEBUG line).
 */
KIVO_API void *kivo_list_pop_front(kivo_handle_t list);
/**
 * @brief Removes the last item and returns it.
 * @param list The list (not checked).
 * @return The item; null when the list is empty (a DEBUG line).
 */
KIVO_API void *kivo_list_pop_back(kivo_handle_t list);

/**
 * @brief Inserts @p item before the item at @p index.
 * @param list  The list (not checked).
 * @param index Zero-based position; any index at or beyond the size appends.
 * @param item  The caller's pointer.
 * @return true; false when the list is full or a node cannot be allocated.
 */
KIVO_API bool kivo_list_insert(kivo_handle_t list, uint32_t index, void *item);
/**
 * @brief The item at a zero-based position, left in the list (a walk from the front).
 * @param list  The list (not checked).
 * @param index The position.
 * @return The item; null when the list is empty or @p index is not below the size (DEBUG lines).
 */
KIVO_API void *kivo_list_get_at(kivo_handle_t list, uint32_t index);

/**
 * @brief The first item, front to back, for which pred(item, arg1, arg2) is true.
 * @param list The list (not checked).
 * @param pred The predicate; null finds nothing. It may remove items from the list.
 * @param arg1 Passed to @p pred.
 * @param arg2 Passed to @p pred.
 * @return The item, left in the list; null when none matched.
 */
KIVO_API void *kivo_list_find_if(kivo_handle_t list, kivo_list_pred_t pred, void *arg1, void *arg2);
/**
 * @brief Removes the first item for which pred(item, arg1, arg2) is true (one per call).
 * @param list The list (not checked).
 * @param pred The predicate; null removes nothing.
 * @param arg1 Passed to @p pred.
 * @param arg2 Passed to @p pred.
 * @return The removed item; null when none matched.
 */
KIVO_API void *kivo_list_remove_if(kivo_handle_t list, kivo_list_pred_t pred, void *arg1,
                                   void *arg2);
/**
 * @brief Removes the first element whose pointer equals @p item.
 * @param list The list (not checked).
 * @param item The pointer to look for.
 * @return @p item when it was found and removed; null when it was not in the list.
 */
KIVO_API void *kivo_list_remove(kivo_handle_t list, void *item);
/**
 * @brief Whether an element equal to @p item is in the list.
 * @param list The list (not checked).
 * @param item The pointer to look for.
 * @return true when found; false when not found or for a null @p item.
 */
KIVO_API bool kivo_list_contain(kivo_handle_t list, void *item);
/**
 * @brief Calls fn(item, arg1, arg2) for each item, front to back.
 * The callback may remove items (the walk never follows a removed node) but must not destroy the
 * list.
 * @param list The list (not checked).
 * @param fn   The callback; null does nothing.
 * @param arg1 Passed to @p fn.
 * @param arg2 Passed to @p fn.
 */
KIVO_API void kivo_list_traverse(kivo_handle_t list, kivo_list_traverse_fn_t fn, void *arg1,
                                 void *arg2);
/**
 * @brief Removes every item (never freeing them); the nodes are kept for reuse.
 * @param list The list (not checked).
 */
KIVO_API void kivo_list_clear(kivo_handle_t list);

/**
 * @brief A new array of the item pointers, front first, without a terminating entry.
 * @param list The list (not checked).
 * @return The array of kivo_list_size() entries, owned by the caller (kivo_mem_free()); null when
 * the list is empty or memory is exhausted.
 */
KIVO_API void **kivo_list_to_array(kivo_handle_t list);

KIVO_END_DECLS

#endif /* KIVO_LIST_H_ */
