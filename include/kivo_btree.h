/**
 * @file kivo_btree.h
 * @brief Balanced binary search tree of caller key pointers, on the C library's tree search
 * functions. Not closed by kivo_close_handle: release a tree with kivo_btree_destroy.
 */
#ifndef KIVO_BTREE_H_
#define KIVO_BTREE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Visit kinds passed to a walk action, in the C library's order. */
enum {
  KIVO_BTREE_PREORDER = 0,
  KIVO_BTREE_POSTORDER = 1,
  KIVO_BTREE_ENDORDER = 2,
  KIVO_BTREE_LEAF = 3
};

typedef int (*kivo_btree_compare_fn_t)(const void *a, const void *b);
/* `node` points to the slot holding a key pointer (read it as *(void **)node). */
typedef void (*kivo_btree_action_fn_t)(const void *node, int which, int depth);

/**
 * @brief Start-up of the tree functions; kivo_init() does not call it and trees need none.
 * @return true.
 */
KIVO_API bool kivo_btree_init(void);
/** @brief Counterpart of kivo_btree_init(); only traces. */
KIVO_API void kivo_btree_uninit(void);

/**
 * @brief An empty tree.
 * @return The handle, owned by the caller and released only by kivo_btree_destroy() (it is not
 * closed by kivo_close_handle()); null when memory is exhausted (an ERROR line).
 */
KIVO_API kivo_handle_t kivo_btree_create(void);
/**
 * @brief Frees the tree's nodes and the object, never the keys; null is ignored.
 * @param bt The tree.
 */
KIVO_API void kivo_btree_destroy(kivo_handle_t bt);
/**
 * @brief Inserts a key pointer, unless an equal key is stored already.
 * @param bt     The tree.
 * @param key    The caller's key pointer; the tree does not copy or own it.
 * @param compar Orders two keys (negative, 0, positive); null fails. Use the same function for
 *               every call on one tree.
 * @return The slot holding @p key, or that of the equal key already stored (read the key as
 * *(void **)slot); null for a null tree or function, or when a node cannot be allocated.
 */
KIVO_API void *kivo_btree_add(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar);
/**
 * @brief Removes the key equal to @p key (the key itself is not freed).
 * @param bt     The tree.
 * @param key    The key to look for.
 * @param compar The tree's order; null fails.
 * @return true when a key was removed; false when none was equal, or for null arguments.
 */
KIVO_API bool kivo_btree_remove(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar);
/**
 * @brief Looks for the key equal to @p key.
 * @param bt     The tree.
 * @param key    The key to look for.
 * @param compar The tree's order; null fails.
 * @return The slot holding the stored key (read it as *(void **)slot); null when none is equal or
 * for null arguments.
 */
KIVO_API void *kivo_btree_find(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar);
/**
 * @brief Walks the tree depth first, calling action(slot, which, depth) at each visit:
 * KIVO_BTREE_PREORDER, KIVO_BTREE_POSTORDER (in order), KIVO_BTREE_ENDORDER, or KIVO_BTREE_LEAF.
 * @param bt     The tree; null does nothing (a DEBUG line).
 * @param action The callback; null does nothing. It must not change the tree.
 */
KIVO_API void kivo_btree_walk(kivo_handle_t bt, kivo_btree_action_fn_t action);

KIVO_END_DECLS

#endif /* KIVO_BTREE_H_ */
