// Shared-memory allocation and named locks against their best-known peers:
// allocation + free pairs of the block allocator (creator with 1 and 4
// threads, a visitor, and blocks handed from a visitor to the creator)
// against glibc malloc and Boost.Interprocess managed_shared_memory; a named
// mutex against a raw process-shared pthread mutex in shared memory.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/interprocess/managed_shared_memory.hpp>

#include "kivo.h"
#include "kivo_mutex.h"
#include "kivo_shmx.h"

namespace bip = boost::interprocess;

namespace {

constexpr uint32_t kHeapSize = 64u << 20;
constexpr uint32_t kBlock = 64;

std::string unique(const char *base) { return std::string(base) + "_" + std::to_string(getpid()); }

// One heap (and one Boost segment, with a second mapping standing in for
// another process) for the whole run.
struct Heaps {
  Heaps() {
    kivo_init();
    creator = kivo_shmx_create(kivo_name.c_str(), kHeapSize, 0, 4);
    visitor = kivo_shmx_open(kivo_name.c_str());
    bip::shared_memory_object::remove(boost_name.c_str());
    boost_creator = new bip::managed_shared_memory(bip::create_only, boost_name.c_str(), kHeapSize);
    boost_visitor = new bip::managed_shared_memory(bip::open_only, boost_name.c_str());
  }
  ~Heaps() {
    kivo_close_handle(visitor);
    kivo_close_handle(creator);
    delete boost_visitor;
    delete boost_creator;
    bip::shared_memory_object::remove(boost_name.c_str());
    kivo_uninit();
  }
  std::string kivo_name = unique("kivo_bench_heap");
  std::string boost_name = unique("kivo_bench_boost");
  kivo_handle_t creator = nullptr;
  kivo_handle_t visitor = nullptr;
  bip::managed_shared_memory *boost_creator = nullptr;
  bip::managed_shared_memory *boost_visitor = nullptr;
};

Heaps *g_heaps = nullptr;

// The segments live for the run and are removed at exit: nothing of ours
// stays in /dev/shm or among the System V segments.
Heaps &heaps() {
  if (g_heaps == nullptr) {
    g_heaps = new Heaps();
    atexit([] {
      delete g_heaps;
      g_heaps = nullptr;
    });
  }
  return *g_heaps;
}

void BM_alloc_kivo(benchmark::State &state) {
  kivo_handle_t h = heaps().creator;
  for (auto _ : state) {
    void *p = kivo_shmx_blk_alloc(h, kBlock);
    benchmark::DoNotOptimize(p);
    kivo_shmx_blk_free(h, p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_alloc_malloc(benchmark::State &state) {
  for (auto _ : state) {
    void *p = malloc(kBlock);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_alloc_boost(benchmark::State &state) {
  bip::managed_shared_memory *m = heaps().boost_creator;
  for (auto _ : state) {
    void *p = m->allocate(kBlock);
    benchmark::DoNotOptimize(p);
    m->deallocate(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_visitor_kivo(benchmark::State &state) {
  kivo_handle_t h = heaps().visitor;
  for (auto _ : state) {
    void *p = kivo_shmx_blk_alloc(h, kBlock);
    benchmark::DoNotOptimize(p);
    kivo_shmx_blk_free(h, p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_visitor_boost(benchmark::State &state) {
  bip::managed_shared_memory *m = heaps().boost_visitor;
  for (auto _ : state) {
    void *p = m->allocate(kBlock);
    benchmark::DoNotOptimize(p);
    m->deallocate(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// A block allocated by the visitor and freed by the creator: every
// allocation goes through the request slots and the service thread.
void BM_handover_kivo(benchmark::State &state) {
  kivo_handle_t v = heaps().visitor, c = heaps().creator;
  for (auto _ : state) {
    void *p = kivo_shmx_blk_alloc(v, kBlock);
    benchmark::DoNotOptimize(p);
    // Each side has its own mapping: blocks travel as offsets.
    kivo_shmx_blk_free_offset(c, kivo_shmx_offset_from_ptr(v, p));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_handover_boost(benchmark::State &state) {
  bip::managed_shared_memory *v = heaps().boost_visitor, *c = heaps().boost_creator;
  for (auto _ : state) {
    void *p = v->allocate(kBlock);
    benchmark::DoNotOptimize(p);
    c->deallocate(c->get_address_from_handle(v->get_handle_from_address(p)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_named_mutex_kivo(benchmark::State &state) {
  kivo_init();
  std::string name = unique("kivo_bench_mutex");
  kivo_handle_t m = kivo_mutex_create(false, name.c_str());
  for (auto _ : state) {
    kivo_mutex_lock(m);
    kivo_mutex_unlock(m);
  }
  kivo_close_handle(m);
  kivo_uninit();
}

void BM_named_mutex_pthread(benchmark::State &state) {
  void *mem = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto *m = static_cast<pthread_mutex_t *>(mem);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  for (auto _ : state) {
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
  }
  pthread_mutex_destroy(m);
  munmap(mem, sizeof(pthread_mutex_t));
}

}  // namespace

BENCHMARK(BM_alloc_kivo)->Name("shm_alloc_free/kivo")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_alloc_malloc)->Name("shm_alloc_free/malloc")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_alloc_boost)->Name("shm_alloc_free/boost")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_visitor_kivo)->Name("shm_visitor_alloc_free/kivo")->UseRealTime();
BENCHMARK(BM_visitor_boost)->Name("shm_visitor_alloc_free/boost")->UseRealTime();
BENCHMARK(BM_handover_kivo)->Name("shm_visitor_alloc_creator_free/kivo")->UseRealTime();
BENCHMARK(BM_handover_boost)->Name("shm_visitor_alloc_creator_free/boost")->UseRealTime();
BENCHMARK(BM_named_mutex_kivo)->Name("named_mutex_lock_unlock/kivo");
BENCHMARK(BM_named_mutex_pthread)->Name("named_mutex_lock_unlock/pthread_pshared");
