// Binary tree handle around tsearch and friends. The comparison function is
// passed to each call, not stored.
#include "kivo_btree.h"

#include <search.h>

#include "kivo_mem.h"

namespace {

struct BTree {
  kivo_handle_header_t header;
  void *root;
};

static_assert(int{preorder} == KIVO_BTREE_PREORDER && int{postorder} == KIVO_BTREE_POSTORDER &&
                  int{endorder} == KIVO_BTREE_ENDORDER && int{leaf} == KIVO_BTREE_LEAF,
              "visit kinds follow the C library");

BTree *as_bt(kivo_handle_t h) { return static_cast<BTree *>(h); }

// twalk passes no closure, so the walk's action is kept per thread; a walk
// started from inside an action restores the outer one when it ends.
thread_local kivo_btree_action_fn_t current_action = nullptr;

void walk_trampoline(const void *node, VISIT which, int depth) {
  current_action(node, static_cast<int>(which), depth);
}

void keep_key(void *) {}

}  // namespace

extern "C" {

bool kivo_btree_init(void) {
  KIVO_TRACE("");
  return true;
}

void kivo_btree_uninit(void) { KIVO_TRACE(""); }

kivo_handle_t kivo_btree_create(void) {
  BTree *bt = static_cast<BTree *>(kivo_mem_alloc(sizeof(BTree)));
  if (!bt) {
    KIVO_ERROR("fail to alloc memory for btree object.");
    return KIVO_INVALID_HANDLE;
  }
  bt->header.cb = sizeof(BTree);
  bt->header.handle_type = KIVO_HANDLE_TYPE_BTREE;
  return bt;
}

void kivo_btree_destroy(kivo_handle_t bt) {
  BTree *t = as_bt(bt);
  if (!t) return;
  if (t->root) tdestroy(t->root, keep_key);
  kivo_mem_free(t);
}

void *kivo_btree_add(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar) {
  BTree *t = as_bt(bt);
  RVON(t, NULL);
  RVON(compar, NULL);
  return tsearch(key, &t->root, compar);
}

bool kivo_btree_remove(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar) {
  BTree *t = as_bt(bt);
  RVON(t, false);
  RVON(compar, false);
  // tdelete is null only for a miss; for the root it is some other non-null.
  return tdelete(key, &t->root, compar) != nullptr;
}

void *kivo_btree_find(kivo_handle_t bt, const void *key, kivo_btree_compare_fn_t compar) {
  BTree *t = as_bt(bt);
  RVON(t, NULL);
  RVON(compar, NULL);
  return tfind(key, &t->root, compar);
}

void kivo_btree_walk(kivo_handle_t bt, kivo_btree_action_fn_t action) {
  BTree *t = as_bt(bt);
  RON(t);
  RON(action);
  if (!t->root) return;
  kivo_btree_action_fn_t outer = current_action;
  current_action = action;
  twalk(t->root, walk_trampoline);
  current_action = outer;
}

}  // extern "C"
