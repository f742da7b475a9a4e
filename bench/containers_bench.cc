// Containers against their usual peers: list push/pop (std::deque, GQueue),
// hash insert/find/remove of 100k string keys (raw uthash, std::unordered_map,
// GHashTable) and ring buffer throughput (memcpy).
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <uthash.h>

#include "bench_check.h"
#include "kivo_hash.h"
#include "kivo_list.h"
#include "kivo_ringbuf.h"

#ifdef KIVO_HAVE_GLIB
#include <glib.h>
#endif

namespace {

// Runs equal workloads through kivo's containers and their peers. The list cases keep one queue
// and fill and drain it each iteration. The hash cases are templates over small adapter structs
// with the same insert, find and remove, so the measured loops are identical and differ only in
// the table type. They share one static key set and store non-null integers disguised as pointers.
// The ring cases move one chunk in and out per iteration.
constexpr int kListOps = 1000;
constexpr int kKeys = 100000;

const std::vector<std::string> &keys() {
  static std::vector<std::string> k = [] {
    std::vector<std::string> v;
    v.reserve(kKeys);
    // The product wraps modulo 2^32, and the odd multiplier keeps the results distinct while
    // scattering them: i = 1 gives 2654435761 and i = 2 gives 1013904226. Distinct keys mean a
    // fresh table ends up with exactly kKeys entries.
    for (int i = 0; i < kKeys; i++) v.push_back("session/" + std::to_string(i * 2654435761u));
    return v;
  }();
  return k;
}

// Carries an integer in a pointer, and nothing dereferences it. Callers start from 1, so no stored
// value is null and a null lookup result can stand for a missing key.
void *P(intptr_t v) { return reinterpret_cast<void *>(v); }

// ---- list: a FIFO of kListOps items filled and drained ----

// Each pop's value weighted by its place: only the values pushed, in their
// order, give this sum.
intptr_t list_sum_per_pass() {
  intptr_t s = 0;
  for (intptr_t i = 1; i <= kListOps; i++) s += i * i;
  return s;
}

void check_list_sum(benchmark::State &state, intptr_t sum) {
  KIVO_BENCH_EXPECT(state, (long long)sum,
                    (long long)(list_sum_per_pass() * (intptr_t)state.iterations()));
}

void BM_list_kivo(benchmark::State &state) {
  kivo_handle_t l = kivo_list_create(kListOps);
  intptr_t sum = 0;
  for (auto _ : state) {
    for (intptr_t i = 1; i <= kListOps; i++) kivo_list_push_back(l, P(i));
    for (int i = 0; i < kListOps; i++) {
      void *v = kivo_list_pop_front(l);
      benchmark::DoNotOptimize(v);
      sum += reinterpret_cast<intptr_t>(v) * (i + 1);
    }
  }
  kivo_list_destroy(l);
  check_list_sum(state, sum);
  state.SetItemsProcessed(state.iterations() * kListOps);
}
BENCHMARK(BM_list_kivo)->Name("list_push_pop/kivo");

void BM_list_deque(benchmark::State &state) {
  std::deque<void *> q;
  intptr_t sum = 0;
  for (auto _ : state) {
    for (intptr_t i = 1; i <= kListOps; i++) q.push_back(P(i));
    for (int i = 0; i < kListOps; i++) {
      benchmark::DoNotOptimize(q.front());
      sum += reinterpret_cast<intptr_t>(q.front()) * (i + 1);
      q.pop_front();
    }
  }
  check_list_sum(state, sum);
  state.SetItemsProcessed(state.iterations() * kListOps);
}
BENCHMARK(BM_list_deque)->Name("list_push_pop/deque");

#ifdef KIVO_HAVE_GLIB
void BM_list_gqueue(benchmark::State &state) {
  GQueue *q = g_queue_new();
  intptr_t sum = 0;
  for (auto _ : state) {
    for (intptr_t i = 1; i <= kListOps; i++) g_queue_push_tail(q, P(i));
    for (int i = 0; i < kListOps; i++) {
      void *v = g_queue_pop_head(q);
      benchmark::DoNotOptimize(v);
      sum += reinterpret_cast<intptr_t>(v) * (i + 1);
    }
  }
  g_queue_free(q);
  check_list_sum(state, sum);
  state.SetItemsProcessed(state.iterations() * kListOps);
}
BENCHMARK(BM_list_gqueue)->Name("list_push_pop/gqueue");
#endif

// ---- hash: one adapter per table so the three cases share their loops ----

struct KivoTable {
  kivo_handle_t h = kivo_hash_create(0);
  ~KivoTable() { kivo_hash_destroy(h); }
  void insert(const std::string &k, void *v) { kivo_hash_add_ex(h, k.data(), k.size(), v); }
  void *find(const std::string &k) {
    // Starts as null so that the return value is defined even if the lookup writes nothing.
    void *v = nullptr;
    kivo_hash_find_ex(h, k.data(), k.size(), &v);
    return v;
  }
  void remove(const std::string &k) { kivo_hash_remove_ex(h, k.data(), k.size()); }
};

// Plain uthash use: one allocation holding the entry and its key copy.
struct RawEntry {
  void *value;
  UT_hash_handle hh;
  char key[];
};

struct UthashTable {
  RawEntry *head = nullptr;
  ~UthashTable() {
    RawEntry *e, *tmp;
    // HASH_ITER fetches the next entry into tmp beforehand, which allows e to be unlinked and
    // freed in the body.
    HASH_ITER(hh, head, e, tmp) {
      HASH_DEL(head, e);
      free(e);
    }
  }
  void insert(const std::string &k, void *v) {
    RawEntry *e = nullptr;
    // uthash does not reject duplicate keys when adding, so an existing entry is looked up first
    // and just gets the new value.
    HASH_FIND(hh, head, k.data(), (unsigned)k.size(), e);
    if (e) {
      e->value = v;
      return;
    }
    // The key's bytes follow the header in the same block: "session/0" takes the struct size plus
    // 9 bytes and a zeroed terminator.
    e = static_cast<RawEntry *>(calloc(1, sizeof(RawEntry) + k.size() + 1));
    memcpy(e->key, k.data(), k.size());
    e->value = v;
    // uthash keeps the pointer, not a copy, so it must be given e->key, which lives as long as the
    // entry, and not the caller's string.
    HASH_ADD_KEYPTR(hh, head, e->key, (unsigned)k.size(), e);
  }
  void *find(const std::string &k) {
    RawEntry *e = nullptr;
    HASH_FIND(hh, head, k.data(), (unsigned)k.size(), e);
    return e ? e->value : nullptr;
  }
  void remove(const std::string &k) {
    RawEntry *e = nullptr;
    HASH_FIND(hh, head, k.data(), (unsigned)k.size(), e);
    if (!e) return;
    // Unlinking uses the handle inside the entry, so it has to come before the free.
    HASH_DEL(head, e);
    free(e);
  }
};

struct StdTable {
  std::unordered_map<std::string, void *> m;
  void insert(const std::string &k, void *v) { m[k] = v; }
  void *find(const std::string &k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  }
  void remove(const std::string &k) { m.erase(k); }
};

#ifdef KIVO_HAVE_GLIB
struct GlibTable {
  // The table owns its keys: insert passes a g_strdup copy, and g_free releases it on removal, on
  // destruction or when an equal key is already present. Hashing and comparing stop at a NUL,
  // which the generated keys do not contain.
  GHashTable *t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
  ~GlibTable() { g_hash_table_destroy(t); }
  void insert(const std::string &k, void *v) { g_hash_table_insert(t, g_strdup(k.c_str()), v); }
  void *find(const std::string &k) { return g_hash_table_lookup(t, k.c_str()); }
  void remove(const std::string &k) { g_hash_table_remove(t, k.c_str()); }
};
#endif

// Every key is there with its own value (or, after removal, none is).
template <typename Table>
bool holds_all(Table &t, bool present) {
  for (int i = 0; i < kKeys; i++)
    if (t.find(keys()[i]) != (present ? P(i + 1) : nullptr)) return false;
  return true;
}

template <typename Table>
void BM_hash_insert(benchmark::State &state) {
  // The keys are made before timing: the first case run must not pay for them.
  benchmark::DoNotOptimize(keys().data());
  for (auto _ : state) {
    Table *t = new Table;
    for (int i = 0; i < kKeys; i++) t->insert(keys()[i], P(i + 1));
    state.PauseTiming();
    bool right = holds_all(*t, true);
    delete t;
    state.ResumeTiming();
    if (!KIVO_BENCH_CHECK(state, right)) break;
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Table>
void BM_hash_find(benchmark::State &state) {
  Table t;
  for (int i = 0; i < kKeys; i++) t.insert(keys()[i], P(i + 1));
  uintptr_t sum = 0;
  for (auto _ : state)
    for (int i = 0; i < kKeys; i++) {
      void *v = t.find(keys()[i]);
      benchmark::DoNotOptimize(v);
      sum += reinterpret_cast<uintptr_t>(v);
    }
  // Each pass finds every value 1..kKeys once.
  KIVO_BENCH_EXPECT(state, (unsigned long long)sum,
                    (unsigned long long)kKeys * (kKeys + 1) / 2 * state.iterations());
  state.SetItemsProcessed(state.iterations() * kKeys);
}

template <typename Table>
void BM_hash_remove(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    Table *t = new Table;
    for (int i = 0; i < kKeys; i++) t->insert(keys()[i], P(i + 1));
    state.ResumeTiming();
    for (int i = 0; i < kKeys; i++) t->remove(keys()[i]);
    state.PauseTiming();
    bool right = holds_all(*t, false);
    delete t;
    state.ResumeTiming();
    if (!KIVO_BENCH_CHECK(state, right)) break;
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

#define KIVO_HASH_BENCHES(Table, who)                                                             \
  BENCHMARK(BM_hash_insert<Table>)->Name("hash_insert_100k/" who)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_hash_find<Table>)->Name("hash_find_100k/" who)->Unit(benchmark::kMillisecond);     \
  BENCHMARK(BM_hash_remove<Table>)->Name("hash_remove_100k/" who)->Unit(benchmark::kMillisecond)

KIVO_HASH_BENCHES(KivoTable, "kivo");
KIVO_HASH_BENCHES(UthashTable, "uthash");
KIVO_HASH_BENCHES(StdTable, "unordered_map");
#ifdef KIVO_HAVE_GLIB
KIVO_HASH_BENCHES(GlibTable, "ghashtable");
#endif

// ---- ring buffer: 4 KiB written and read back through a 64 KiB ring ----

constexpr uint32_t kChunk = 4096;

void BM_ring_kivo(benchmark::State &state) {
  kivo_handle_t rb = kivo_ringbuf_create(64 * 1024);
  std::vector<uint8_t> in(kChunk, 0x5A), out(kChunk);
  // Start off the storage's start so chunks wrap now and then.
  kivo_ringbuf_write(rb, in.data(), 1000);
  bool right = true;
  uint8_t mark = 0;
  for (auto _ : state) {
    in[0] = ++mark;  // each chunk differs, so a stale read shows
    right = right && kivo_ringbuf_write(rb, in.data(), kChunk) == kChunk;
    right = right && kivo_ringbuf_read(rb, out.data(), kChunk) == kChunk;
    benchmark::DoNotOptimize(out.data());
  }
  kivo_ringbuf_destroy(rb);
  // The ring started 1000 bytes ahead: the last read ends 1000 bytes into
  // the last chunk written.
  KIVO_BENCH_CHECK(state, right && out[1000] == mark && out[999] == 0x5A);
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_ring_kivo)->Name("ringbuf_4k/kivo");

void BM_ring_memcpy(benchmark::State &state) {
  std::vector<uint8_t> in(kChunk, 0x5A), out(kChunk), store(64 * 1024 + 1);
  size_t at = 1000;
  for (auto _ : state) {
    // The same two copies, into a store and back out, without the ring.
    memcpy(store.data() + at, in.data(), kChunk);
    memcpy(out.data(), store.data() + at, kChunk);
    benchmark::DoNotOptimize(out.data());
    at = (at + kChunk) % (store.size() - kChunk);
  }
  KIVO_BENCH_CHECK(state, out == in);
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_ring_memcpy)->Name("ringbuf_4k/memcpy");

}  // namespace
