// Binary tree: insertion with duplicates, lookup, removal, walks (nested
// too), and that closing by handle leaves a tree alone.
#include <stdint.h>

#include <vector>

#include "container_test_util.h"
#include "kivo_btree.h"

namespace {

using kivo_test::ContainerTest;
using BTree = ContainerTest;

int compare_ints(const void *a, const void *b) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  return x < y ? -1 : x > y;
}

const int *key_at(const void *slot) { return *static_cast<const int *const *>(slot); }

thread_local std::vector<int> *walk_out;

void collect_in_order(const void *node, int which, int) {
  if (which == KIVO_BTREE_POSTORDER || which == KIVO_BTREE_LEAF) walk_out->push_back(*key_at(node));
}

TEST_F(BTree, AddFindRemoveAndWalkInOrder) {
  kivo_handle_t bt = kivo_btree_create();
  ASSERT_NE(bt, KIVO_INVALID_HANDLE);
  int keys[] = {5, 3, 8, 1, 4, 9};
  for (int &k : keys) {
    void *slot = kivo_btree_add(bt, &k, compare_ints);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(key_at(slot), &k);
  }
  int dup = 4;
  void *slot = kivo_btree_add(bt, &dup, compare_ints);
  EXPECT_EQ(key_at(slot), &keys[4]);  // the stored key's slot, not the new one
  EXPECT_EQ(key_at(kivo_btree_find(bt, &dup, compare_ints)), &keys[4]);
  int missing = 7;
  EXPECT_EQ(kivo_btree_find(bt, &missing, compare_ints), nullptr);
  EXPECT_FALSE(kivo_btree_remove(bt, &missing, compare_ints));
  EXPECT_TRUE(kivo_btree_remove(bt, &dup, compare_ints));
  EXPECT_EQ(kivo_btree_find(bt, &dup, compare_ints), nullptr);

  std::vector<int> seen;
  walk_out = &seen;
  kivo_btree_walk(bt, collect_in_order);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 5, 8, 9}));

  for (int k : {1, 3, 5, 8, 9}) EXPECT_TRUE(kivo_btree_remove(bt, &k, compare_ints));
  EXPECT_FALSE(kivo_btree_remove(bt, &keys[0], compare_ints));  // the last one went
  seen.clear();
  kivo_btree_walk(bt, collect_in_order);
  EXPECT_TRUE(seen.empty());
  kivo_btree_destroy(bt);
  kivo_btree_destroy(nullptr);
}

kivo_handle_t nested_tree;
int nested_calls;

void count_node(const void *, int, int) { nested_calls++; }

void walk_inner(const void *, int which, int) {
  if (which == KIVO_BTREE_LEAF) kivo_btree_walk(nested_tree, count_node);
}

TEST_F(BTree, ANestedWalkRestoresTheOuterAction) {
  kivo_handle_t outer = kivo_btree_create();
  nested_tree = kivo_btree_create();
  int a[] = {1, 2, 3};
  for (int &k : a) {
    kivo_btree_add(outer, &k, compare_ints);
    kivo_btree_add(nested_tree, &k, compare_ints);
  }
  nested_calls = 0;
  kivo_btree_walk(outer, walk_inner);
  // Three nodes: two leaves under a root; each leaf walks the other tree, whose
  // root is visited three times and each leaf once.
  EXPECT_EQ(nested_calls, 2 * 5);
  kivo_btree_destroy(nested_tree);
  kivo_btree_destroy(outer);
}

TEST_F(BTree, CloseHandleLeavesATreeAndCreateReportsFailure) {
  kivo_handle_t bt = kivo_btree_create();
  int k = 1;
  kivo_btree_add(bt, &k, compare_ints);
  kivo_close_handle(bt);  // does nothing for this type
  EXPECT_NE(kivo_btree_find(bt, &k, compare_ints), nullptr);
  kivo_btree_destroy(bt);
  kivo_testing_fail_alloc_nth(1);
  std::string log = logged([] { EXPECT_EQ(kivo_btree_create(), KIVO_INVALID_HANDLE); });
  EXPECT_LOGGED(log, "fail to alloc memory for btree object.");
}

}  // namespace
