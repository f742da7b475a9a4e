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

KIVO_API bool kivo_btree_init(void);
KIVO_API void kivo_btree_uninit(void);

KIVO_API kivo_handle_t kivo_btree_create(void);
/* Frees the tree's nodes (not the keys) and the object. */
KIVO_API void kivo_btree_destroy(kivo_handle_t bt);
/* The slot holding `key`, or that of an equal key already stored (the new
 * key is then not inserted); null when a node cannot be allocated. */
KIVO_API void *kivo_btree_add(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar);
KIVO_API bool kivo_btree_remove(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar);
KIVO_API void *kivo_btree_find(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar);
KIVO_API void kivo_btree_walk(kivo_handle_t bt, kivo_btree_action_fn_t action);

KIVO_END_DECLS

#endif /* KIVO_BTREE_H_ */
