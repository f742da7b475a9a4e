// Multi-hash: lookups through lazily built indexes, removal that keeps
// another item with the same key findable, failed allocations, and random
// operation sequences against a model of the set and its indexes.
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "container_test_util.h"
#include "kivo_mhash.h"

namespace {

using kivo_test::ContainerTest;
using MHash = ContainerTest;

// Tests a set of item pointers that is searched through key functions, with one index per key
// function built at the first lookup. Fixed cases cover indexes, predicates, null arguments and
// failed allocations. The random test then applies the same operations to the table and to Model
// and compares results and counts at every step. During a traversal walk_step removes items from
// both, so the two stay equal while the walk is still running.
struct Item {
  int id;
  int group;  // shared by several items
};

// Hands out the address of the id inside the item, not a copy, so the key is good only while the
// item lives and its id stays the same.
int key_id(void *item, const void **key, size_t *key_len) {
  *key = &static_cast<Item *>(item)->id;
  *key_len = sizeof(int);
  return 0;
}

int key_group(void *item, const void **key, size_t *key_len) {
  *key = &static_cast<Item *>(item)->group;
  *key_len = sizeof(int);
  return 0;
}

// Items with a negative id have no key in this index.
int key_positive_id(void *item, const void **key, size_t *key_len) {
  // Returns before key and key_len are written, so a caller has to test the result before it reads
  // either.
  if (static_cast<Item *>(item)->id < 0) return -1;
  return key_id(item, key, key_len);
}

TEST_F(MHash, FindThroughAnIndexThatFollowsAddsAndRemovals) {
  kivo_handle_t mh = kivo_mhash_create(nullptr, nullptr);
  ASSERT_NE(mh, KIVO_INVALID_HANDLE);
  // b and c share id 2 but are different items, and sample is never added: it only carries the key
  // to look for.
  Item a{1, 0}, b{2, 0}, c{2, 0}, sample{2, 0};
  EXPECT_EQ(kivo_mhash_add(mh, &a), &a);
  EXPECT_EQ(kivo_mhash_add(mh, &b), &b);
  // Items are told apart by address, so adding b twice still leaves a count of 2.
  EXPECT_EQ(kivo_mhash_add(mh, &b), &b);  // the same pointer again
  EXPECT_EQ(kivo_mhash_count(mh), 2u);
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &sample), &b);
  // The id index exists by now, so this removal has to reach it as well as the item table.
  EXPECT_EQ(kivo_mhash_remove(mh, &b), &b);
  std::string log = logged([&] { EXPECT_EQ(kivo_mhash_find(mh, key_id, &sample), nullptr); });
  EXPECT_LOGGED(log, "RVOF(kivo_hash_find_ex( k->htbl, key, key_len, &value_return ),NULL) failed");
  EXPECT_EQ(kivo_mhash_add(mh, &c), &c);
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &sample), &c);
  // c, still in the set, has the same id as b, yet nothing is removed: removal goes by pointer,
  // not by key.
  log = logged([&] { EXPECT_EQ(kivo_mhash_remove(mh, &b), nullptr); });
  EXPECT_LOGGED(
      log,
      "RVOF(kivo_hash_remove_ex( h->htbl_items, &value, sizeof(value) ) == value,NULL) failed");
  kivo_close_handle(mh);
}

TEST_F(MHash, RemovingAnItemKeepsAnotherWithTheSameKeyFindable) {
  kivo_handle_t mh = kivo_mhash_create(nullptr, nullptr);
  Item a{1, 7}, b{2, 7}, sample{0, 7};
  kivo_mhash_add(mh, &a);
  kivo_mhash_add(mh, &b);
  EXPECT_EQ(kivo_mhash_find(mh, key_group, &sample), &b);  // the last one added
  // The entry for group 7 points to b, so removing a must leave that entry alone.
  EXPECT_EQ(kivo_mhash_remove(mh, &a), &a);
  EXPECT_EQ(kivo_mhash_find(mh, key_group, &sample), &b);
  EXPECT_EQ(kivo_mhash_remove(mh, &b), &b);
  EXPECT_EQ(kivo_mhash_find(mh, key_group, &sample), nullptr);
  kivo_mhash_destroy(mh);
}

TEST_F(MHash, ItemsWithoutAKeyAreCountedButNotIndexed) {
  kivo_handle_t mh = kivo_mhash_create(nullptr, nullptr);
  Item a{-1, 0}, b{3, 0};
  kivo_mhash_add(mh, &a);
  kivo_mhash_add(mh, &b);
  EXPECT_EQ(kivo_mhash_count(mh), 2u);
  // Here the sample itself has no key, so the lookup fails on the key function's result.
  std::string log = logged([&] { EXPECT_EQ(kivo_mhash_find(mh, key_positive_id, &a), nullptr); });
  EXPECT_LOGGED(log, "RVOF(0 == rc && key != ((void *)0) && key_len > 0,NULL) failed");
  EXPECT_EQ(kivo_mhash_find(mh, key_positive_id, &b), &b);
  int n = 0;
  // With a key function the walk goes over that index and meets b only; with a null one, below, it
  // goes over the items and meets both.
  for (kivo_hash_item_t *it = kivo_mhash_item_next(mh, key_positive_id, nullptr); it;
       it = kivo_mhash_item_next(mh, key_positive_id, it)) {
    EXPECT_EQ(kivo_mhash_item_value(it), &b);
    n++;
  }
  EXPECT_EQ(n, 1);
  n = 0;
  for (kivo_hash_item_t *it = kivo_mhash_item_next(mh, nullptr, nullptr); it;
       it = kivo_mhash_item_next(mh, nullptr, it))
    n++;
  EXPECT_EQ(n, 2);
  kivo_mhash_destroy(mh);
}

// Predicate for the _if calls: a1 points to the wanted id, and the fourth argument is unused.
bool id_is(const void *, void *value, void *a1, void *) {
  return static_cast<Item *>(value)->id == *static_cast<int *>(a1);
}

TEST_F(MHash, PredicatesTraversalAndCheckTexts) {
  kivo_handle_t mh = kivo_mhash_create(nullptr, nullptr);
  // Ids 1, 2, 3, 2: items[1] and items[3] match the same predicate, and the one added first is
  // found and removed first.
  Item items[4] = {{1, 0}, {2, 0}, {3, 0}, {2, 1}};
  for (Item &it : items) kivo_mhash_add(mh, &it);
  int two = 2;
  EXPECT_EQ(kivo_mhash_count_if(mh, id_is, &two, nullptr), 2u);
  EXPECT_EQ(kivo_mhash_find_if(mh, id_is, &two, nullptr), &items[1]);
  Item sample{3, 0};
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &sample), &items[2]);  // builds the index
  // Takes out one match, not both. The id index built just above already maps 2 to items[3], the
  // later of the two, and must keep doing so.
  EXPECT_EQ(kivo_mhash_remove_if(mh, id_is, &two, nullptr), &items[1]);
  sample.id = 2;
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &sample), &items[3]);
  int visits = 0;
  kivo_mhash_traverse(
      mh, [](uint32_t, const void *, void *, void *a1, void *) { ++*static_cast<int *>(a1); },
      &visits, nullptr);
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(kivo_mhash_count(mh), 3u);

  std::string log = logged([&] {
    EXPECT_EQ(kivo_mhash_add(mh, nullptr), nullptr);
    EXPECT_EQ(kivo_mhash_find(mh, nullptr, &sample), nullptr);
    EXPECT_EQ(kivo_mhash_find_if(mh, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(kivo_mhash_count_if(mh, nullptr, nullptr, nullptr), 0u);
    // Without a release function nothing is removed, which is why the count below is still 3.
    kivo_mhash_remove_all(mh, nullptr, nullptr, nullptr);
  });
  EXPECT_LOGGED(log, "RVON(value,NULL) failed");
  EXPECT_LOGGED(log, "RVON(key_func,NULL) failed");
  EXPECT_LOGGED(log, "RVON(cond_func,NULL) failed");
  EXPECT_LOGGED(log, "RVON(cond_func,0) failed");
  EXPECT_LOGGED(log, "RON(value_release_func) failed");
  EXPECT_EQ(kivo_mhash_count(mh), 3u);

  std::vector<void *> released;
  kivo_mhash_remove_all(
      mh,
      [](uint32_t, const void *, void *value, void *a1, void *) {
        static_cast<std::vector<void *> *>(a1)->push_back(value);
      },
      &released, nullptr);
  // The release callback sees the values in insertion order, with the removed items[1] missing.
  EXPECT_EQ(released, (std::vector<void *>{&items[0], &items[2], &items[3]}));
  EXPECT_EQ(kivo_mhash_count(mh), 0u);
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &sample), nullptr);
  kivo_mhash_add(mh, &items[0]);  // indexes are rebuilt on the next use
  sample.id = 1;
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &sample), &items[0]);
  kivo_mhash_destroy(mh);
}

TEST_F(MHash, FailedAllocationsFailCleanly) {
  // The first allocation is the mhash object; letting it pass and failing the second or third hits
  // the tables.
  kivo_testing_fail_alloc_nth(1);
  std::string log = logged([] { EXPECT_EQ(kivo_mhash_create(nullptr, nullptr), nullptr); });
  EXPECT_LOGGED(log, "failed to alloc memory for mhash object.");
  for (long nth : {2, 3}) {  // one of the two tables
    kivo_testing_fail_alloc_nth(nth);
    EXPECT_EQ(kivo_mhash_create(nullptr, nullptr), nullptr);
  }
  kivo_handle_t mh = kivo_mhash_create(nullptr, nullptr);
  Item a{1, 0}, b{2, 0}, c{3, 0};
  kivo_mhash_add(mh, &a);
  // The item table's entry fails: nothing is added.
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_mhash_add(mh, &b), nullptr);
  EXPECT_EQ(kivo_mhash_count(mh), 1u);
  // Building an index fails, and a later lookup builds it.
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &a), nullptr);
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &a), &a);
  // The index cannot take the new item: it is dropped and rebuilt.
  kivo_testing_fail_alloc_nth(2);
  // The first allocation, the item table's entry for c, succeeds and the second, in the id index,
  // fails. The add still reports success because the item is in the set.
  EXPECT_EQ(kivo_mhash_add(mh, &c), &c);
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &c), &c);
  EXPECT_EQ(kivo_mhash_find(mh, key_id, &a), &a);
  kivo_mhash_destroy(mh);
}

// The model: the items in insertion order and, per built index, key -> item.
struct Model {
  // The order matters twice: traversals are compared against it, and rebuild lets the later item
  // win a key.
  std::vector<Item *> items;
  std::map<int, Item *> by_id, by_group;
  // An index that is not built ignores adds, and this changes results. With items 0 and 5, both of
  // group 0, added in that order and 0 then added again, a built index finds 0, while one built
  // afterwards finds 5.
  bool id_built = false, group_built = false;

  static void rebuild(const std::vector<Item *> &items, std::map<int, Item *> &idx, bool group) {
    idx.clear();
    for (Item *it : items) idx[group ? it->group : it->id] = it;
  }
  // Adding a known item leaves its place in items unchanged but makes it the holder of its keys in
  // the built indexes.
  void add(Item *it) {
    if (std::find(items.begin(), items.end(), it) == items.end()) items.push_back(it);
    if (id_built) by_id[it->id] = it;
    if (group_built) by_group[it->group] = it;
  }
  // The item must be in the model, since erasing the end iterator is undefined. A key is erased
  // only if this item holds it, and no other item takes its place: with 0 and 5 in group 0 and 5
  // the holder, removing 5 leaves the group without an entry until 0 is added again or the index
  // is rebuilt.
  void remove(Item *it) {
    items.erase(std::find(items.begin(), items.end(), it));
    if (by_id.count(it->id) && by_id[it->id] == it) by_id.erase(it->id);
    if (by_group.count(it->group) && by_group[it->group] == it) by_group.erase(it->group);
  }
  bool has(Item *it) const { return std::find(items.begin(), items.end(), it) != items.end(); }
  Item *find(int key, bool group) {
    bool &built = group ? group_built : id_built;
    std::map<int, Item *> &idx = group ? by_group : by_id;
    if (!built) rebuild(items, idx, group);
    built = true;
    // The count test keeps operator[] from inserting a null entry for an absent key.
    return idx.count(key) ? idx[key] : nullptr;
  }
};

// State of one traversal. snapshot is the order at its start and next the position expected, while
// removed holds the items taken out on the way, which must not be visited later.
struct Walk {
  kivo_handle_t mh;
  Model *model;
  std::vector<Item *> snapshot;
  std::set<Item *> removed;
  size_t next = 0;
  std::mt19937 *rng;
  bool ok = true;
};

void walk_step(uint32_t, const void *, void *value, void *arg, void *) {
  Walk *w = static_cast<Walk *>(arg);
  while (w->next < w->snapshot.size() && w->removed.count(w->snapshot[w->next])) w->next++;
  if (w->next >= w->snapshot.size() || w->snapshot[w->next] != value) w->ok = false;
  // Moves on before any removal, so removing the current item does not disturb the expected
  // position.
  w->next++;
  if ((*w->rng)() % 2) return;
  // Half of the visits remove something: either the current item or one picked from the whole
  // model, which may lie behind or ahead. The current item is still in the model, so the modulus
  // is not zero.
  Item *victim = (*w->rng)() % 2 ? static_cast<Item *>(value)
                                 : w->model->items[(*w->rng)() % w->model->items.size()];
  if (kivo_mhash_remove(w->mh, victim) != victim) w->ok = false;
  w->model->remove(victim);
  w->removed.insert(victim);
}

TEST_F(MHash, RandomOperationsMatchAModel) {
  // The fixed seed gives the same sequence of operations in every run.
  std::mt19937 rng(3);
  std::vector<Item> pool(48);
  // Ids are unique while groups repeat: 0, 5, 10 up to 45 all share group 0. The vector is not
  // resized later, so pointers into it stay valid.
  for (int i = 0; i < 48; i++) pool[i] = {i, i % 5};
  kivo_handle_t mh = kivo_mhash_create(nullptr, nullptr);
  Model model;
  for (int step = 0; step < 5000; step++) {
    SCOPED_TRACE(step);
    Item *it = &pool[rng() % pool.size()];
    switch (rng() % 7) {
      case 0:
      case 1:
        ASSERT_EQ(kivo_mhash_add(mh, it), it);
        model.add(it);
        break;
      case 2:
        ASSERT_EQ(kivo_mhash_remove(mh, it), model.has(it) ? it : nullptr);
        if (model.has(it)) model.remove(it);
        break;
      case 3:
        ASSERT_EQ(kivo_mhash_find(mh, key_id, it), model.find(it->id, false));
        break;
      case 4:
        ASSERT_EQ(kivo_mhash_find(mh, key_group, it), model.find(it->group, true));
        break;
      case 5: {
        // model.items is copied into the walk, because walk_step erases from the original.
        Walk w{mh, &model, model.items, {}, 0, &rng};
        kivo_mhash_traverse(mh, walk_step, &w, nullptr);
        ASSERT_TRUE(w.ok);
        break;
      }
      default:
        // About one step in 280 empties the set, rare enough for it to fill up in between.
        if (rng() % 40 == 0) {
          kivo_mhash_remove_all(
              mh, [](uint32_t, const void *, void *, void *, void *) {}, nullptr, nullptr);
          model.items.clear();
          // Clearing the flags is enough: the old maps are emptied by rebuild before they are read
          // again.
          model.id_built = model.group_built = false;
        }
        break;
    }
    ASSERT_EQ(kivo_mhash_count(mh), model.items.size());
  }
  kivo_mhash_destroy(mh);
}

}  // namespace
