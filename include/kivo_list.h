/**
 * @file kivo_list.h
 * @brief Bounded doubly linked list of caller pointers. The list never owns its items; released
 * nodes are kept for reuse until the list is destroyed.
 */
#ifndef KIVO_LIST_H_
#define KIVO_LIST_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Predicate: true when `item` matches. */
typedef bool (*kivo_list_pred_t)(void *item, void *arg1, void *arg2);
/* Called once per element by kivo_list_traverse; must not modify the list. */
typedef void (*kivo_list_traverse_fn_t)(void *item, void *arg1, void *arg2);

KIVO_API bool kivo_list_init(void);
KIVO_API void kivo_list_uninit(void);

/* A list that holds at most `max_size` (>= 1) items, or KIVO_INVALID_HANDLE. */
KIVO_API kivo_handle_t kivo_list_create(uint32_t max_size);
KIVO_API void kivo_list_destroy(kivo_handle_t list);

KIVO_API uint32_t kivo_list_size(kivo_handle_t list);
KIVO_API uint32_t kivo_list_max_size(kivo_handle_t list);
KIVO_API bool kivo_list_is_full(kivo_handle_t list);
KIVO_API bool kivo_list_full(kivo_handle_t list);
KIVO_API bool kivo_list_is_empty(kivo_handle_t list);
KIVO_API bool kivo_list_empty(kivo_handle_t list);

KIVO_API void *kivo_list_front(kivo_handle_t list);
KIVO_API void *kivo_list_back(kivo_handle_t list);
KIVO_API bool kivo_list_push_front(kivo_handle_t list, void *item);
KIVO_API bool kivo_list_push_back(kivo_handle_t list, void *item);
KIVO_API void *kivo_list_pop_front(kivo_handle_t list);
KIVO_API void *kivo_list_pop_back(kivo_handle_t list);

/* Inserts before the element at `index`; any index >= size appends. */
KIVO_API bool kivo_list_insert(kivo_handle_t list, uint32_t index, void *item);
KIVO_API void *kivo_list_get_at(kivo_handle_t list, uint32_t index);

KIVO_API void *kivo_list_find_if(kivo_handle_t list, kivo_list_pred_t pred, void *arg1, void *arg2);
/* Removes and returns the first matching item (one per call), or null. */
KIVO_API void *kivo_list_remove_if(kivo_handle_t list, kivo_list_pred_t pred, void *arg1,
                                   void *arg2);
KIVO_API void *kivo_list_remove(kivo_handle_t list, void *item);
KIVO_API bool kivo_list_contain(kivo_handle_t list, void *item);
KIVO_API void kivo_list_traverse(kivo_handle_t list, kivo_list_traverse_fn_t fn, void *arg1,
                                 void *arg2);
KIVO_API void kivo_list_clear(kivo_handle_t list);

/* New array of kivo_list_size() item pointers, front first, freed with
 * kivo_mem_free; null when the list is empty. */
KIVO_API void **kivo_list_to_array(kivo_handle_t list);

KIVO_END_DECLS

#endif /* KIVO_LIST_H_ */
