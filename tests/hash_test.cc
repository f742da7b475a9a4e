// Hash tables: the documented edge cases and check texts, ordering, removal
// from inside walks, failed allocations, and random operation sequences
// against a std::map with an insertion-order list.
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container_test_util.h"
#include "kivo_hash.h"

namespace {

using kivo_test::ContainerTest;
using Hash = ContainerTest;

// Packs a small integer into a value pointer, so tests can tell values apart by identity. Nothing
// here dereferences one. P(0) is a null pointer, so a stored zero looks the same as a "nothing
// found" result.
void *P(intptr_t v) { return reinterpret_cast<void *>(v); }

// Keys as (bytes) in table order, through the item iterator.
std::vector<std::string> keys_in_order(kivo_handle_t h) {
  std::vector<std::string> out;
  // A null item starts the walk and the previous item continues it, so an item must stay in the
  // table until its successor has been fetched. Keys are copied as C strings, which would cut a
  // key at an inner zero byte.
  for (kivo_hash_item_t *it = kivo_hash_item_next(h, nullptr); it; it = kivo_hash_item_next(h, it))
    out.emplace_back(kivo_hash_item_key(it));
  return out;
}

// Passed as key_compare. strcmp needs zero-terminated keys, so tables sorted with it must not hold
// byte keys with a zero inside.
int compare_strings(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Passed as value_compare. It compares the integers packed by P instead of subtracting them, so
// large differences cannot overflow. Equal values give 0.
int compare_values(const void *a, const void *b) {
  intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return x < y ? -1 : x > y;
}

TEST_F(Hash, AddReplacesAndFindsByStringOrLength) {
  kivo_handle_t h = kivo_hash_create(100);
  ASSERT_NE(h, KIVO_INVALID_HANDLE);
  // A new key returns the value just stored, while a replaced key returns the value it held
  // before. The second add therefore yields P(1), although the table now holds P(2) and still has
  // one entry.
  EXPECT_EQ(kivo_hash_add(h, "a", P(1)), P(1));
  EXPECT_EQ(kivo_hash_add(h, "a", P(2)), P(1));
  EXPECT_EQ(kivo_hash_count(h), 1u);
  void *v = nullptr;
  EXPECT_TRUE(kivo_hash_find(h, "a", &v));
  EXPECT_EQ(v, P(2));
  EXPECT_TRUE(kivo_hash_find(h, "a", nullptr));
  EXPECT_FALSE(kivo_hash_find(h, "b", &v));

  EXPECT_EQ(kivo_hash_add_ex(h, "abc", 0, P(3)), P(3));  // 0 = strlen
  EXPECT_EQ(kivo_hash_add(h, "abc", P(4)), P(3));
  // Only the first three bytes count, so "abcdef" with length 3 finds "abc". A lookup that ran on
  // to the terminator would miss it.
  EXPECT_TRUE(kivo_hash_find_ex(h, "abcdef", 3, &v));
  EXPECT_EQ(v, P(4));

  // Byte keys with a zero inside.
  const char k1[3] = {'x', 0, '1'}, k2[3] = {'x', 0, '2'};
  // The two keys share their first two bytes and differ in the third. If they were compared as C
  // strings both would be "x", and the second add would replace the first and return P(5) instead
  // of P(6).
  EXPECT_EQ(kivo_hash_add_ex(h, k1, 3, P(5)), P(5));
  EXPECT_EQ(kivo_hash_add_ex(h, k2, 3, P(6)), P(6));
  EXPECT_EQ(kivo_hash_count(h), 4u);
  EXPECT_TRUE(kivo_hash_find_ex(h, k2, 3, &v));
  EXPECT_EQ(v, P(6));
  EXPECT_FALSE(kivo_hash_find(h, "x", &v));
  EXPECT_EQ(kivo_hash_remove_ex(h, k1, 3), P(5));
  EXPECT_EQ(kivo_hash_remove(h, "missing"), nullptr);
  EXPECT_EQ(kivo_hash_remove_ex(h, "a", 0), nullptr);  // 0 is the empty key here
  // Of the three removals only k1 matched, so "a", "abc" and k2 remain. The empty key was not
  // taken for "a".
  EXPECT_EQ(kivo_hash_count(h), 3u);
  kivo_close_handle(h);
}

TEST_F(Hash, EmptyKeyAndRemovingTheLastEntry) {
  kivo_handle_t h = kivo_hash_create(0);
  EXPECT_EQ(kivo_hash_add(h, "", P(1)), P(1));
  EXPECT_TRUE(kivo_hash_find(h, "", nullptr));
  EXPECT_EQ(kivo_hash_remove(h, ""), P(1));
  // Starting a walk on a table whose last entry was just removed must give null at once, not the
  // removed item.
  EXPECT_EQ(kivo_hash_item_next(h, nullptr), nullptr);
  EXPECT_EQ(kivo_hash_count(h), 0u);
  kivo_hash_destroy(h);
  kivo_hash_destroy(nullptr);
}

TEST_F(Hash, CheckTextsOfNullAndMissingKeys) {
  kivo_handle_t h = kivo_hash_create(0);
  std::string log = logged([&] {
    EXPECT_EQ(kivo_hash_add(h, nullptr, P(1)), nullptr);
    EXPECT_EQ(kivo_hash_remove(h, nullptr), nullptr);
  });
  // The check texts are matched as written, including the names in them, so renaming a checked
  // variable in the library changes what this test accepts. The find variant reports false because
  // that function returns a bool.
  EXPECT_LOGGED(log, "RVON(key,NULL) failed");
  log = logged([&] { EXPECT_FALSE(kivo_hash_find(h, nullptr, nullptr)); });
  EXPECT_LOGGED(log, "RVON(key,false) failed");
  log = logged([&] { EXPECT_EQ(kivo_hash_remove(h, "nope"), nullptr); });
  EXPECT_LOGGED(log, "RVON(hitem,NULL) failed");
  kivo_hash_destroy(h);
}

TEST_F(Hash, KeyLengthsBeyondUthashAreRefused) {
  kivo_handle_t h = kivo_hash_create(0);
  const char key[4] = "abc";
  // The cast comes before the addition: in plain unsigned arithmetic UINT_MAX + 1 wraps to 0,
  // which kivo_hash_add_ex takes as "use strlen", and the add would succeed. This needs a size_t
  // wider than unsigned int.
  size_t too_long = (size_t)UINT_MAX + 1;
  // The key is never read: the length is refused first.
  EXPECT_EQ(kivo_hash_add_ex(h, key, too_long, P(1)), nullptr);
  EXPECT_FALSE(kivo_hash_find_ex(h, key, too_long, nullptr));
  EXPECT_EQ(kivo_hash_remove_ex(h, key, too_long), nullptr);
  EXPECT_EQ(kivo_hash_count(h), 0u);
  kivo_hash_destroy(h);
}

TEST_F(Hash, OrderIsInsertionOrSortedByKeyOrValue) {
  struct Case {
    // Null for both means insertion order. With the values below (b=30, c=10, a=20) sorting by
    // value gives c, a, b and sorting by key gives a, b, c.
    kivo_hash_compare_fn_t key_compare, value_compare;
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, nullptr, {"b", "c", "a"}},
      {compare_strings, nullptr, {"a", "b", "c"}},
      {nullptr, compare_values, {"c", "a", "b"}},
      {compare_strings, compare_values, {"a", "b", "c"}},  // key_compare wins
  };
  for (auto &c : cases) {
    kivo_handle_t h = kivo_hash_create_ex(c.key_compare, c.value_compare);
    kivo_hash_add(h, "b", P(30));
    kivo_hash_add(h, "c", P(10));
    kivo_hash_add(h, "a", P(20));
    EXPECT_EQ(keys_in_order(h), c.want);
    // In the value-sorted case the new value 5 is smaller than c's 10, yet b is still expected
    // last: replacing a value does not move its entry.
    kivo_hash_add(h, "b", P(5));  // replacing keeps the position
    EXPECT_EQ(keys_in_order(h), c.want);
    kivo_hash_destroy(h);
  }
}

// Shared with the callbacks through their first user argument: the table to change, the keys in
// the order they were visited, and the index passed with each call.
struct Ctx {
  kivo_handle_t h;
  std::vector<std::string> seen;
  std::vector<uint32_t> indexes;
};

TEST_F(Hash, TraversalMayRemoveTheCurrentOrAnyOtherEntry) {
  // Mode 0 removes the current entry on each call. Modes 1 and 2 remove the next entry, then the
  // current one, and add a new one, in an insertion-ordered and in a key-sorted table.
  for (int mode = 0; mode < 3; mode++) {
    SCOPED_TRACE(mode);
    kivo_handle_t h =
        mode == 2 ? kivo_hash_create_ex(compare_strings, nullptr) : kivo_hash_create(0);
    for (const char *k : {"k0", "k1", "k2", "k3", "k4", "k5"}) kivo_hash_add(h, k, P(1));
    Ctx ctx{h, {}, {}};
    kivo_hash_traverse(
        h,
        [](uint32_t index, const void *key, void *, void *a1, void *a2) {
          Ctx *c = static_cast<Ctx *>(a1);
          // The key is copied before anything is removed, because the removals below may free the
          // entry that the key pointer belongs to.
          std::string k(static_cast<const char *>(key));
          c->seen.push_back(k);
          c->indexes.push_back(index);
          if (*static_cast<int *>(a2) == 0) {
            kivo_hash_remove(c->h, k.c_str());
          } else if (k[0] == 'k') {
            // The next entry, then the current one: the walk must skip the
            // first and not touch the second after it is freed.
            std::string next = "k" + std::to_string(k[1] - '0' + 1);
            // At "k0" this removes "k1" before the walk gets there, at "k2" it removes "k3" and at
            // "k4" it removes "k5". Entries starting with "z" are recorded but not acted on,
            // otherwise each visit would add another key and the walk would not end.
            kivo_hash_remove(c->h, next.c_str());
            kivo_hash_remove(c->h, k.c_str());
            kivo_hash_add(c->h, ("z" + k).c_str(), nullptr);  // adding is allowed
          }
        },
        &ctx, &mode);
    if (mode == 0) {
      EXPECT_EQ(ctx.seen, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4", "k5"}));
      EXPECT_EQ(kivo_hash_count(h), 0u);
    } else {
      // Added keys sort after every "k" key, so the walk meets them too.
      std::vector<std::string> k_seen;
      for (auto &s : ctx.seen)
        if (s[0] == 'k') k_seen.push_back(s);
      // Only the even keys were visited, as each odd one was removed by the visit before it. The
      // table then holds nothing but added "z" keys.
      EXPECT_EQ(k_seen, (std::vector<std::string>{"k0", "k2", "k4"}));
      for (auto &k : keys_in_order(h)) EXPECT_EQ(k[0], 'z');
    }
    // The index counts callback calls, not positions in the original table, so it has no gaps
    // where entries were skipped.
    for (uint32_t i = 0; i < ctx.indexes.size(); i++) EXPECT_EQ(ctx.indexes[i], i);
    kivo_hash_destroy(h);
  }
}

TEST_F(Hash, RemoveAllFromInsideATraversalEndsTheWalk) {
  kivo_handle_t h = kivo_hash_create(0);
  for (const char *k : {"a", "b", "c"}) kivo_hash_add(h, k, nullptr);
  int calls = 0;
  kivo_hash_traverse(
      h,
      [](uint32_t, const void *, void *, void *a1, void *a2) {
        ++*static_cast<int *>(a2);
        // The table itself is passed as the first user argument. Emptying it frees the current
        // entry and the ones the walk has yet to reach, so a second call would mean the walk went
        // on over freed entries.
        kivo_hash_remove_all(a1, nullptr, nullptr, nullptr);
      },
      h, &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(kivo_hash_count(h), 0u);
  kivo_hash_destroy(h);
}

TEST_F(Hash, SortedTableResortsOnceAfterAWalkThatChangedIt) {
  kivo_handle_t h = kivo_hash_create_ex(compare_strings, nullptr);
  for (const char *k : {"m", "c", "x"}) kivo_hash_add(h, k, nullptr);
  kivo_hash_traverse(
      h,
      [](uint32_t, const void *key, void *, void *a1, void *) {
        std::string k = static_cast<const char *>(key);
        // The walk starts as c, m, x. "a" is added while it stands on "c" and "b" while it stands
        // on "m", both belonging before the current position. The order is checked only after the
        // walk has ended.
        if (k == "c") kivo_hash_add(a1, "a", nullptr);
        if (k == "m") {
          // A nested walk does not end the outer one's deferral.
          kivo_hash_traverse(
              a1, [](uint32_t, const void *, void *, void *, void *) {}, nullptr, nullptr);
          kivo_hash_add(a1, "b", nullptr);
        }
      },
      h, nullptr);
  EXPECT_EQ(keys_in_order(h), (std::vector<std::string>{"a", "b", "c", "m", "x"}));
  kivo_hash_destroy(h);
}

TEST_F(Hash, RemoveAllCallsTheHookForEveryEntryEvenWhenItRemovesOthers) {
  kivo_handle_t h = kivo_hash_create(0);
  for (const char *k : {"a", "b", "c", "d"}) kivo_hash_add(h, k, P(1));
  Ctx ctx{h, {}, {}};
  kivo_hash_remove_all(
      h,
      [](uint32_t index, const void *key, void *, void *a1, void *) {
        Ctx *c = static_cast<Ctx *>(a1);
        c->seen.emplace_back(static_cast<const char *>(key));
        c->indexes.push_back(index);
        // Visiting "a" removes "c", which has not been reached and so gets no call. Visiting "b"
        // removes "b" itself, so the table must not remove or free that entry a second time
        // afterwards. That leaves a, b, d with indexes 0, 1, 2.
        if (c->seen.back() == "a") kivo_hash_remove(c->h, "c");
        if (c->seen.back() == "b") kivo_hash_remove(c->h, "b");
      },
      &ctx, nullptr);
  EXPECT_EQ(ctx.seen, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(ctx.indexes, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(kivo_hash_count(h), 0u);
  kivo_hash_add(h, "again", nullptr);  // the table stays usable
  kivo_hash_remove_all(h, nullptr, nullptr, nullptr);
  EXPECT_EQ(kivo_hash_count(h), 0u);
  kivo_hash_remove_all(nullptr, nullptr, nullptr, nullptr);
  kivo_hash_destroy(h);
}

// Compares pointers, so the first user argument must be made with P like the stored values.
bool value_is(const void *, void *value, void *a1, void *) { return value == a1; }

TEST_F(Hash, PredicateFormsSelectAndEquality) {
  kivo_handle_t a = kivo_hash_create(0);
  kivo_handle_t b = kivo_hash_create(0);
  EXPECT_TRUE(kivo_hash_is_equals(a, b));
  // The values alternate 0, 1, 0, 1, 0, 1, so exactly k1, k3 and k5 match P(1). The even keys hold
  // null pointers.
  for (intptr_t i = 0; i < 6; i++) kivo_hash_add(a, ("k" + std::to_string(i)).c_str(), P(i % 2));
  EXPECT_EQ(kivo_hash_count_if(a, value_is, P(1), nullptr), 3u);
  EXPECT_EQ(kivo_hash_find_if(a, value_is, P(1), nullptr), P(1));
  EXPECT_EQ(kivo_hash_find_if(a, value_is, P(7), nullptr), nullptr);

  kivo_hash_add(b, "k1", P(9));
  // Copies the matching entries of a into b and returns how many keys were new. k1, k3 and k5
  // match and k1 already exists, so the result is 2, although k1's value is overwritten from P(9)
  // to P(1).
  EXPECT_EQ(kivo_hash_select(b, a, value_is, P(1), nullptr), 2);  // k1 was there
  void *v = nullptr;
  EXPECT_TRUE(kivo_hash_find(b, "k1", &v));
  EXPECT_EQ(v, P(1));
  EXPECT_FALSE(kivo_hash_is_equals(a, b));
  // A null predicate selects everything. Only k0, k2 and k4 are new to b, hence 3.
  EXPECT_EQ(kivo_hash_select(b, a, nullptr, nullptr, nullptr), 3);
  EXPECT_TRUE(kivo_hash_is_equals(a, b));
  kivo_hash_add(b, "k0", P(42));  // values are not compared
  EXPECT_TRUE(kivo_hash_is_equals(a, b));

  // Only the first match in table order goes: k1 is removed while k3 and k5, with the same value,
  // stay.
  EXPECT_EQ(kivo_hash_remove_if(a, value_is, P(1), nullptr), P(1));
  EXPECT_EQ(kivo_hash_count(a), 5u);
  EXPECT_EQ(keys_in_order(a), (std::vector<std::string>{"k0", "k2", "k3", "k4", "k5"}));
  EXPECT_EQ(kivo_hash_remove_if(a, value_is, P(7), nullptr), nullptr);
  kivo_hash_destroy(a);
  kivo_hash_destroy(b);
}

TEST_F(Hash, EqualityNeedsTheSameKeysBothWays) {
  // Each pair as key lists; equality must hold (or fail) in both orders.
  const struct {
    std::vector<std::string> a, b;
    bool equal;
  } cases[] = {
      {{"k0", "k1", "k2"}, {"k0", "k1"}, false},       // a strict subset
      {{"k0"}, {}, false},                             // against an empty table
      {{"k0", "k1"}, {"k0", "k2"}, false},             // same count, one key differs
      {{"ab"}, {std::string("ab\0", 3)}, false},       // a longer key with the same start
      {{"k2", "k0", "k1"}, {"k0", "k1", "k2"}, true},  // order does not matter
  };
  for (const auto &c : cases) {
    kivo_handle_t a = kivo_hash_create(0);
    kivo_handle_t b = kivo_hash_create(0);
    // The explicit size carries the zero byte of the "ab\0" key into the table. The keys must not
    // be empty, since a length of 0 means strlen here.
    for (const auto &k : c.a) kivo_hash_add_ex(a, k.data(), k.size(), P(1));
    for (const auto &k : c.b) kivo_hash_add_ex(b, k.data(), k.size(), P(2));
    // Both directions are needed: a comparison that only looked up the keys of one table in the
    // other would accept {k0, k1} against {k0, k1, k2} and refuse the reverse.
    EXPECT_EQ(kivo_hash_is_equals(a, b), c.equal) << c.a.size() << " keys against " << c.b.size();
    EXPECT_EQ(kivo_hash_is_equals(b, a), c.equal) << c.b.size() << " keys against " << c.a.size();
    kivo_hash_destroy(a);
    kivo_hash_destroy(b);
  }
}

TEST_F(Hash, FailedAllocationsLeaveTheTableUntouched) {
  // Arms one failure, for the next allocation. It is used up by the create that follows, so the
  // second create needs no reset.
  kivo_testing_fail_alloc_nth(1);
  std::string log = logged([] { EXPECT_EQ(kivo_hash_create(0), KIVO_INVALID_HANDLE); });
  EXPECT_LOGGED(log, "fail to alloc memory for hash object.");
  kivo_handle_t h = kivo_hash_create(0);
  kivo_hash_add(h, "keep", P(1));
  kivo_testing_fail_alloc_nth(1);
  log = logged([&] { EXPECT_EQ(kivo_hash_add(h, "new", P(2)), nullptr); });
  EXPECT_LOGGED(log, "RVON(hitem,NULL) failed");
  EXPECT_EQ(keys_in_order(h), std::vector<std::string>{"keep"});
  EXPECT_FALSE(kivo_hash_find(h, "new", nullptr));
  kivo_testing_fail_alloc_nth(1);
  // The failure armed above must still be pending after this call: if replacing a value allocated
  // memory, the add would fail and return null instead of P(1). The reset to 0 then keeps the
  // failure from hitting a later allocation.
  EXPECT_EQ(kivo_hash_add(h, "keep", P(3)), P(1));  // replacing allocates nothing
  kivo_testing_fail_alloc_nth(0);
  kivo_hash_destroy(h);
}

TEST_F(Hash, SortsOfDifferentTablesOnDifferentThreadsStayApart) {
  // Runs in two threads at once with opposite comparators. If the sort kept its comparator in
  // state shared between tables, one of them could come out in the wrong order. The verdict is
  // returned and checked after the join.
  auto work = [](kivo_hash_compare_fn_t cmp, bool want_ascending) {
    kivo_handle_t h = kivo_hash_create_ex(nullptr, cmp);
    for (intptr_t i = 0; i < 300; i++)
      kivo_hash_add(h, ("k" + std::to_string(i)).c_str(), P(i * 7919 % 1000));
    // Starting limits outside the value range 0 to 999, so the first item passes either way. The
    // values 0, 919, 838 and so on are far from sorted when they are added.
    intptr_t last = want_ascending ? -1 : 1 << 30;
    bool ok = true;
    for (kivo_hash_item_t *it = kivo_hash_item_next(h, nullptr); it;
         it = kivo_hash_item_next(h, it)) {
      intptr_t v = reinterpret_cast<intptr_t>(kivo_hash_item_value(it));
      ok = ok && (want_ascending ? v >= last : v <= last);
      last = v;
    }
    kivo_hash_destroy(h);
    return ok;
  };
  bool up = false, down = false;
  std::thread t1([&] { up = work(compare_values, true); });
  std::thread t2([&] {
    down = work([](const void *a, const void *b) { return compare_values(b, a); }, false);
  });
  t1.join();
  t2.join();
  EXPECT_TRUE(up);
  EXPECT_TRUE(down);
}

// Random sequences against a model: a map for the content and a vector for
// the table order (insertion order, or sorted when the table has key_compare).
class Model {
 public:
  explicit Model(bool sorted) : sorted_(sorted) {}
  // The key joins the order list only when it is new, and the test for that must come before
  // map_[k] creates it. Replacing a value thus keeps the old position, as the table does.
  void add(const std::string &k, void *v) {
    if (!map_.count(k)) order_.push_back(k);
    map_[k] = v;
  }
  // The key must be present: for a missing one std::find gives end(), which must not be erased.
  // Callers check has() first or pick from order().
  void remove(const std::string &k) {
    map_.erase(k);
    order_.erase(std::find(order_.begin(), order_.end(), k));
  }
  // Returns a copy, so callers can keep it while the model changes. For these plain keys std::sort
  // agrees with strcmp, for example "key10" before "key2".
  std::vector<std::string> order() const {
    std::vector<std::string> o = order_;
    if (sorted_) std::sort(o.begin(), o.end());
    return o;
  }
  bool has(const std::string &k) const { return map_.count(k) != 0; }
  void *at(const std::string &k) const { return map_.at(k); }
  size_t size() const { return map_.size(); }
  void clear() {
    map_.clear();
    order_.clear();
  }

 private:
  bool sorted_;
  std::map<std::string, void *> map_;
  std::vector<std::string> order_;
};

// State of one traversal checked against the model. snapshot is the order before the walk, next
// the position expected in it, and removed the keys taken out since. random_run fills the fields
// by position, so their order matters.
struct Walk {
  kivo_handle_t h;
  Model *model;
  std::vector<std::string> snapshot;
  std::set<std::string> removed;
  size_t next = 0;
  std::mt19937 *rng;
  bool ok = true;
};

void walk_step(uint32_t, const void *key, void *, void *arg, void *) {
  Walk *w = static_cast<Walk *>(arg);
  std::string k(static_cast<const char *>(key));
  while (w->next < w->snapshot.size() && w->removed.count(w->snapshot[w->next])) w->next++;
  // Keys removed before their turn have been skipped above, so the snapshot entry at next must be
  // the one visited now. A mismatch only clears ok, and random_run asserts on it once the
  // traversal has returned.
  if (w->next >= w->snapshot.size() || w->snapshot[w->next] != k) w->ok = false;
  w->next++;
  std::vector<std::string> present = w->model->order();
  // Half of the time the victim is the current entry, otherwise any entry still present, before or
  // after the current one. The modulo needs a non-empty list, which the entry being visited
  // provides.
  std::string victim = (*w->rng)() % 2 ? k : present[(*w->rng)() % present.size()];
  if ((*w->rng)() % 3 == 0) return;
  if (kivo_hash_remove(w->h, victim.c_str()) != w->model->at(victim)) w->ok = false;
  w->model->remove(victim);
  w->removed.insert(victim);
}

// Applies each operation to the table and the model and compares return values, count and full
// order after every step. The seed is fixed, so a failing step can be reproduced.
void random_run(bool sorted, uint32_t seed) {
  std::mt19937 rng(seed);
  kivo_handle_t h = sorted ? kivo_hash_create_ex(compare_strings, nullptr) : kivo_hash_create(0);
  Model model(sorted);
  for (int step = 0; step < 6000; step++) {
    SCOPED_TRACE(step);
    // With only 64 keys, additions often replace and removals often hit. The values are never null
    // and differ from step to step, so a null result means "not there" and a stale value shows up.
    std::string k = "key" + std::to_string(rng() % 64);
    void *v = P(step + 1);
    switch (rng() % 8) {
      case 0:
      case 1: {
        // Worked out before the add, because the expected result is the old value of an existing
        // key.
        void *want = model.has(k) ? model.at(k) : v;
        ASSERT_EQ(kivo_hash_add(h, k.c_str(), v), want);
        model.add(k, v);
        break;
      }
      case 2:
        ASSERT_EQ(kivo_hash_remove(h, k.c_str()), model.has(k) ? model.at(k) : nullptr);
        if (model.has(k)) model.remove(k);
        break;
      case 3: {
        void *got = nullptr;
        ASSERT_EQ(kivo_hash_find(h, k.c_str(), &got), model.has(k));
        if (model.has(k)) ASSERT_EQ(got, model.at(k));
        break;
      }
      case 4: {
        Walk w{h, &model, model.order(), {}, 0, &rng};
        kivo_hash_traverse(h, walk_step, &w, nullptr);
        ASSERT_TRUE(w.ok);
        break;
      }
      case 5: {
        // Removes the first entry (in table order) whose value is odd.
        auto odd = [](const void *, void *value, void *, void *) {
          return (reinterpret_cast<intptr_t>(value) & 1) != 0;
        };
        std::string first;
        for (auto &key : model.order())
          if (reinterpret_cast<intptr_t>(model.at(key)) & 1) {
            first = key;
            break;
          }
        void *got = kivo_hash_remove_if(h, odd, nullptr, nullptr);
        // An empty string can stand for "no odd value" because every key starts with "key".
        ASSERT_EQ(got, first.empty() ? nullptr : model.at(first));
        if (!first.empty()) model.remove(first);
        break;
      }
      case 6:
        if (rng() % 30 == 0) {
          kivo_hash_remove_all(h, nullptr, nullptr, nullptr);
          model.clear();
        }
        break;
      default:
        break;
    }
    ASSERT_EQ(kivo_hash_count(h), model.size());
    ASSERT_EQ(keys_in_order(h), model.order());
  }
  kivo_hash_destroy(h);
}

TEST_F(Hash, RandomOperationsMatchAModelInInsertionOrder) { random_run(false, 7); }

TEST_F(Hash, RandomOperationsMatchAModelWhenSorted) { random_run(true, 11); }

}  // namespace
