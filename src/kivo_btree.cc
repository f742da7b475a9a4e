// Binary tree handle around tsearch and friends. The comparison function is
// passed to each call, not stored.
#include "kivo_btree.h"

#include <search.h>

#include "kivo_mem.h"
#include "kivo_handle.h"

namespace ki = kivo::internal;

namespace {

struct BTree {
  kivo_handle_header_t header;
  void *root;
};

static_assert(int{preorder} == KIVO_BTREE_PREORDER && int{postorder} == KIVO_BTREE_POSTORDER &&
                  int{endorder} == KIVO_BTREE_ENDORDER && int{leaf} == KIVO_BTREE_LEAF,
              "visit kinds follow the C library");

// twalk passes no closure, so the walk's action is kept per thread; a walk
// started from inside an action restores the outer one when it ends.
thread_local kivo_btree_action_fn_t current_action = nullptr;

void walk_trampoline(const void *node, VISIT which, int depth) {
  current_action(node, static_cast<int>(which), depth);
}

void keep_key(void *) {}

}  // namespace

extern "C" {

KIVO_TRACE_ONLY_MODULE(btree)

kivo_handle_t kivo_btree_create(void) {
  BTree *bt = ki::handle_new<BTree>(KIVO_HANDLE_TYPE_BTREE);
  if (!bt) {
    KIVO_ERROR("fail to alloc memory for btree object.");
    return KIVO_INVALID_HANDLE;
  }
  return bt;
}

void kivo_btree_destroy(kivo_handle_t bt) {
  if (bt == nullptr) return;
  KIVO_HANDLE_CHECK(BTree, t, bt, KIVO_HANDLE_TYPE_BTREE);
  if (t->root) tdestroy(t->root, keep_key);
  ki::handle_delete(t);
}

void *kivo_btree_add(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar) {
  BTree *t = KIVO_HANDLE_PEEK(BTree, bt, KIVO_HANDLE_TYPE_BTREE);
  RVON(t, NULL);
  RVON(compar, NULL);
  return tsearch(key, &t->root, compar);
}

bool kivo_btree_remove(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar) {
  BTree *t = KIVO_HANDLE_PEEK(BTree, bt, KIVO_HANDLE_TYPE_BTREE);
  RVON(t, false);
  RVON(compar, false);
  // tdelete is null only for a miss; for the root it is some other non-null.
  return tdelete(key, &t->root, compar) != nullptr;
}

void *kivo_btree_find(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar) {
  BTree *t = KIVO_HANDLE_PEEK(BTree, bt, KIVO_HANDLE_TYPE_BTREE);
  RVON(t, NULL);
  RVON(compar, NULL);
  return tfind(key, &t->root, compar);
}

void kivo_btree_walk(kivo_handle_t bt, kivo_btree_action_fn_t action) {
  BTree *t = KIVO_HANDLE_PEEK(BTree, bt, KIVO_HANDLE_TYPE_BTREE);
  RON(t);
  RON(action);
  if (!t->root) return;
  kivo_btree_action_fn_t outer = current_action;
  current_action = action;
  twalk(t->root, walk_trampoline);
  current_action = outer;
}

}  // extern "C"
