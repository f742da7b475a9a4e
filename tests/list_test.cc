// Lists: the documented edge cases, the check texts, node recycling, failed
// allocations, and random operation sequences against std::deque.
#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "container_test_util.h"
#include "kivo_list.h"
#include "kivo_mem.h"

namespace {

using kivo_test::ContainerTest;
using List = ContainerTest;

// Makes list items out of small numbers. They are compared but never dereferenced. Values start at
// 1 because P(0) would be a null pointer, which the list functions also return for "nothing
// there".
void *P(intptr_t v) { return reinterpret_cast<void *>(v); }

// Reads the list front to back through the public traversal. The lambda has no captures, so the
// vector travels as the first user argument.
std::vector<void *> contents(kivo_handle_t l) {
  std::vector<void *> out;
  kivo_list_traverse(
      l,
      [](void *item, void *a1, void *) { static_cast<std::vector<void *> *>(a1)->push_back(item); },
      &out, nullptr);
  return out;
}

TEST_F(List, CreateChecksMaxSizeAndCapacityIsEnforced) {
  // A capacity of 0 is refused at creation, so a list that exists can hold at least one item.
  std::string log = logged([] { EXPECT_EQ(kivo_list_create(0), KIVO_INVALID_HANDLE); });
  EXPECT_LOGGED(log, "RVOF(max_size > 0,KIVO_INVALID_HANDLE) failed");

  kivo_handle_t l = kivo_list_create(1);
  ASSERT_NE(l, KIVO_INVALID_HANDLE);
  EXPECT_EQ(kivo_list_max_size(l), 1u);
  EXPECT_TRUE(kivo_list_is_empty(l));
  EXPECT_TRUE(kivo_list_empty(l));
  EXPECT_TRUE(kivo_list_push_back(l, P(1)));
  EXPECT_TRUE(kivo_list_is_full(l));
  EXPECT_TRUE(kivo_list_full(l));
  // All three ways to add an item must refuse when the list is full, and the one item already
  // there must survive.
  log = logged([&] {
    EXPECT_FALSE(kivo_list_push_back(l, P(2)));
    EXPECT_FALSE(kivo_list_push_front(l, P(2)));
    EXPECT_FALSE(kivo_list_insert(l, 0, P(2)));
  });
  EXPECT_LOGGED(log, "RVOF(l->count < l->max_size,false) failed");
  EXPECT_EQ(kivo_list_size(l), 1u);
  EXPECT_EQ(kivo_list_front(l), P(1));
  EXPECT_EQ(kivo_list_pop_front(l), P(1));
  kivo_close_handle(l);
}

TEST_F(List, EndsPopsAndEmptyChecks) {
  kivo_handle_t l = kivo_list_create(10);
  // Asked outside the capture: looking at the ends of an empty list gives null, and the test makes
  // no demand on what is logged. The pops and get_at below have to log a failed check.
  EXPECT_EQ(kivo_list_front(l), nullptr);
  EXPECT_EQ(kivo_list_back(l), nullptr);
  std::string log = logged([&] {
    EXPECT_EQ(kivo_list_pop_front(l), nullptr);
    EXPECT_EQ(kivo_list_pop_back(l), nullptr);
    EXPECT_EQ(kivo_list_get_at(l, 0), nullptr);
  });
  EXPECT_LOGGED(log, "RVOF(l->count > 0,NULL) failed");
  for (intptr_t v : {1, 2, 3}) ASSERT_TRUE(kivo_list_push_back(l, P(v)));
  EXPECT_EQ(kivo_list_pop_front(l), P(1));
  EXPECT_EQ(kivo_list_pop_back(l), P(3));
  EXPECT_EQ(kivo_list_front(l), P(2));
  EXPECT_EQ(kivo_list_back(l), P(2));
  // One item is left, so index 1 is the first invalid one. The empty list fails on count before,
  // here it is the index check.
  log = logged([&] { EXPECT_EQ(kivo_list_get_at(l, 1), nullptr); });
  EXPECT_LOGGED(log, "RVOF(index < l->count,NULL) failed");
  kivo_list_destroy(l);
}

TEST_F(List, InsertAtIndexAndLookups) {
  kivo_handle_t l = kivo_list_create(10);
  EXPECT_TRUE(kivo_list_insert(l, 0, P(1)));
  EXPECT_TRUE(kivo_list_push_back(l, P(2)));
  // The list is 1, 2 at this point, so index 100 gives 1, 2, 3. Inserting 4 at index 1 then gives
  // 1, 4, 2, 3.
  EXPECT_TRUE(kivo_list_insert(l, 100, P(3)));  // past the end appends
  EXPECT_TRUE(kivo_list_insert(l, 1, P(4)));
  EXPECT_EQ(contents(l), (std::vector<void *>{P(1), P(4), P(2), P(3)}));
  EXPECT_EQ(kivo_list_get_at(l, 1), P(4));

  // Puts a second 4 at the end: 1, 4, 2, 3, 4. Removing 4 must take the one at index 1 and leave
  // 1, 2, 3, 4.
  ASSERT_TRUE(kivo_list_push_back(l, P(4)));
  EXPECT_EQ(kivo_list_remove(l, P(4)), P(4));  // only the first occurrence
  EXPECT_EQ(contents(l), (std::vector<void *>{P(1), P(2), P(3), P(4)}));
  EXPECT_EQ(kivo_list_remove(l, P(9)), nullptr);
  EXPECT_TRUE(kivo_list_contain(l, P(3)));
  EXPECT_FALSE(kivo_list_contain(l, P(9)));
  EXPECT_FALSE(kivo_list_contain(l, nullptr));

  // The limit comes in through a1, the first user argument, so one predicate serves all three
  // calls below.
  auto greater = [](void *item, void *a1, void *) {
    return reinterpret_cast<intptr_t>(item) > reinterpret_cast<intptr_t>(a1);
  };
  EXPECT_EQ(kivo_list_find_if(l, greater, P(1), nullptr), P(2));
  // Both 3 and 4 are greater than 2, but only the first match goes, leaving 1, 2, 4.
  EXPECT_EQ(kivo_list_remove_if(l, greater, P(2), nullptr), P(3));  // one per call
  EXPECT_EQ(kivo_list_remove_if(l, greater, P(9), nullptr), nullptr);
  EXPECT_EQ(contents(l), (std::vector<void *>{P(1), P(2), P(4)}));

  // The array is a separate allocation with one pointer per item, and the caller has to free it
  // with kivo_mem_free().
  void **array = kivo_list_to_array(l);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(std::vector<void *>(array, array + 3), contents(l));
  kivo_mem_free(array);
  kivo_list_clear(l);
  EXPECT_EQ(kivo_list_size(l), 0u);
  EXPECT_EQ(kivo_list_front(l), nullptr);
  EXPECT_EQ(kivo_list_to_array(l), nullptr);
  kivo_list_destroy(l);
}

TEST_F(List, ReleasedNodesAreReusedWithoutAllocating) {
  kivo_handle_t l = kivo_list_create(8);
  // Fills the list to its limit so that eight nodes exist. Clearing it keeps them for reuse, which
  // is what the unchanged allocation count proves.
  for (intptr_t v = 1; v <= 8; v++) ASSERT_TRUE(kivo_list_push_back(l, P(v)));
  kivo_list_clear(l);
  long before = kivo_testing_alloc_count();
  for (int round = 0; round < 100; round++) {
    for (intptr_t v = 1; v <= 8; v++) ASSERT_TRUE(kivo_list_push_front(l, P(v)));
    // Four turns with two removals each take out all eight items, so every round starts empty and
    // never needs a ninth node. Both ways of releasing a node are used, by position and by value.
    for (int i = 0; i < 4; i++) {
      kivo_list_pop_back(l);
      kivo_list_remove(l, kivo_list_front(l));
    }
  }
  EXPECT_EQ(kivo_testing_alloc_count(), before);
  kivo_list_destroy(l);
}

TEST_F(List, FailedNodeAllocationLeavesTheListUnchanged) {
  kivo_handle_t l = kivo_list_create(8);
  ASSERT_TRUE(kivo_list_push_back(l, P(1)));
  for (int which = 0; which < 3; which++) {
    // Makes the next allocation fail, once. It is armed again for each of the three ways to add an
    // item, and the list has no released node that could be used instead.
    kivo_testing_fail_alloc_nth(1);
    std::string log = logged([&] {
      bool ok = which == 0   ? kivo_list_push_back(l, P(2))
                : which == 1 ? kivo_list_push_front(l, P(2))
                             : kivo_list_insert(l, 1, P(2));
      EXPECT_FALSE(ok);
    });
    EXPECT_LOGGED(log, "RVON(item,false) failed");
    EXPECT_EQ(contents(l), std::vector<void *>{P(1)});
  }
  EXPECT_TRUE(kivo_list_push_back(l, P(2)));  // the next allocation works
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_list_to_array(l), nullptr);
  kivo_testing_fail_alloc_nth(1);
  EXPECT_EQ(kivo_list_create(4), KIVO_INVALID_HANDLE);
  kivo_list_clear(l);
  kivo_list_destroy(l);
}

TEST_F(List, DestroyingANonEmptyListWarnsWithTheCount) {
  kivo_handle_t l = kivo_list_create(4);
  kivo_list_push_back(l, P(1));
  kivo_list_push_back(l, P(2));
  kivo_test::CaptureStdout out;
  // Closing goes ahead although two items are left; the warning reports how many.
  kivo_close_handle(l);
  std::string text = out.finish();
  EXPECT_LOGGED(text, "is not empty! count = 2");
}

// Random sequences against std::deque; traversals remove the current or any
// other element from their callback and must visit exactly the elements not
// removed before the walk reached them.
struct Walk {
  kivo_handle_t list;
  std::deque<void *> *model;
  // The items at the start of the walk. The model cannot serve for this because the callback
  // changes it on the way.
  std::vector<void *> snapshot;
  // A set is enough because the random test never uses a value twice.
  std::set<void *> removed;
  // Index in snapshot of the item expected next.
  size_t next = 0;
  std::mt19937 *rng;
  bool ok = true;
};

// The value must be in the model: erasing at end() is undefined.
void erase_first(std::deque<void *> &m, void *v) { m.erase(std::find(m.begin(), m.end(), v)); }

// Skips items removed since the walk began, then expects the next one left. With the snapshot 1,
// 2, 3 and 2 removed while visiting 1, the second call must bring 3. A mismatch only clears ok,
// since an ASSERT here would leave just the callback; the test checks the flag after the
// traversal.
void walk_step(void *item, void *arg, void *) {
  Walk *w = static_cast<Walk *>(arg);
  while (w->next < w->snapshot.size() && w->removed.count(w->snapshot[w->next])) w->next++;
  if (w->next >= w->snapshot.size() || w->snapshot[w->next] != item) w->ok = false;
  w->next++;
  // Guards the modulo by the model's size below.
  if (w->model->empty()) return;
  switch ((*w->rng)() % 4) {
    case 0:  // the current element
      if (kivo_list_remove(w->list, item) == item) {
        erase_first(*w->model, item);
        w->removed.insert(item);
      }
      break;
    case 1: {  // any element
      // May be the current item, one already visited or one still to come. Only the last kind
      // changes what the walk should visit next.
      void *victim = (*w->model)[(*w->rng)() % w->model->size()];
      kivo_list_remove(w->list, victim);
      erase_first(*w->model, victim);
      w->removed.insert(victim);
      break;
    }
    default:
      break;
  }
}

TEST_F(List, RandomOperationsMatchADequeModel) {
  // A fixed seed repeats the same sequence in every run, so the step shown by SCOPED_TRACE is
  // enough to find a failure again.
  std::mt19937 rng(20261222);
  const uint32_t kMax = 24;
  kivo_handle_t l = kivo_list_create(kMax);
  std::deque<void *> model;
  intptr_t next_value = 1;
  for (int step = 0; step < 20000; step++) {
    SCOPED_TRACE(step);
    // Taken in every step, used or not, which keeps the values unique.
    void *v = P(next_value++);
    // Must be worked out before the switch, because the operation changes the model's size.
    bool room = model.size() < kMax;
    switch (rng() % 10) {
      case 0:
        ASSERT_EQ(kivo_list_push_back(l, v), room);
        if (room) model.push_back(v);
        break;
      case 1:
        ASSERT_EQ(kivo_list_push_front(l, v), room);
        if (room) model.push_front(v);
        break;
      case 2: {
        // Ranges from 0 to 25, so indexes past the end occur even with a full list. The model
        // clamps the same way: 25 with three items inserts at 3, the end.
        uint32_t at = rng() % (kMax + 2);
        ASSERT_EQ(kivo_list_insert(l, at, v), room);
        if (room) model.insert(model.begin() + std::min<size_t>(at, model.size()), v);
        break;
      }
      case 3:
        ASSERT_EQ(kivo_list_pop_front(l), model.empty() ? nullptr : model.front());
        if (!model.empty()) model.pop_front();
        break;
      case 4:
        ASSERT_EQ(kivo_list_pop_back(l), model.empty() ? nullptr : model.back());
        if (!model.empty()) model.pop_back();
        break;
      case 5:
        if (!model.empty()) {
          void *victim = model[rng() % model.size()];
          ASSERT_EQ(kivo_list_remove(l, victim), victim);
          erase_first(model, victim);
        }
        break;
      case 6: {
        // walk_step() removes from the list and the model together, so the comparison after the
        // switch also covers what the walk removed.
        Walk w{l, &model, {model.begin(), model.end()}, {}, 0, &rng};
        kivo_list_traverse(l, walk_step, &w, nullptr);
        ASSERT_TRUE(w.ok);
        break;
      }
      case 7:
        if (!model.empty()) {
          uint32_t at = rng() % model.size();
          ASSERT_EQ(kivo_list_get_at(l, at), model[at]);
        }
        break;
      case 8:
        // Clears in about one step of 200, which leaves the list time to fill up in between.
        if (rng() % 20 == 0) {
          kivo_list_clear(l);
          model.clear();
        }
        break;
      default:
        if (!model.empty()) {
          void *probe = model[rng() % model.size()];
          ASSERT_TRUE(kivo_list_contain(l, probe));
          // This value lies beyond all those handed out so far, so it cannot be in the list.
          ASSERT_FALSE(kivo_list_contain(l, P(next_value + 1000)));
        }
        break;
    }
    // Compared after every step, so a difference shows up at the operation that caused it.
    ASSERT_EQ(kivo_list_size(l), model.size());
    ASSERT_EQ(kivo_list_front(l), model.empty() ? nullptr : model.front());
    ASSERT_EQ(kivo_list_back(l), model.empty() ? nullptr : model.back());
    ASSERT_EQ(contents(l), std::vector<void *>(model.begin(), model.end()));
  }
  kivo_list_clear(l);
  kivo_list_destroy(l);
}

TEST_F(List, ClearFromInsideATraversalEndsTheWalk) {
  kivo_handle_t l = kivo_list_create(4);
  for (intptr_t v = 1; v <= 4; v++) kivo_list_push_back(l, P(v));
  int calls = 0;
  // The list itself is passed as a1, so that the callback can clear it during the first visit. The
  // other three items must then not be visited.
  kivo_list_traverse(
      l,
      [](void *, void *a1, void *a2) {
        ++*static_cast<int *>(a2);
        kivo_list_clear(a1);
      },
      l, &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(kivo_list_is_empty(l));
  kivo_list_destroy(l);
}

}  // namespace
