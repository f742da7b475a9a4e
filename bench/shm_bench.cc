// Shared-memory allocation and locks against their best-known peers, with
// the other side in a process of its own:
// - allocation + free pairs by the creator (1 and 4 threads) against glibc
//   malloc and Boost.Interprocess managed_shared_memory;
// - a visitor process allocating blocks that the creator frees (every one
//   through the request slots and the service thread), against a Boost
//   process allocating and handing the blocks over through a shared ring;
// - a block lock against a raw process-shared robust mutex;
// - a named mutex against raw process-shared mutexes, plain and robust.
// Every case checks what it got (a block of the right size, the hand-over's
// sequence, lock results) and fails loudly, with exit status 1, when wrong.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
constexpr uint32_t kRing = 256;

std::atomic<bool> g_failed{false};

// Marks the run failed; the process exits with status 1 at the end.
void fail(benchmark::State &state, const char *what) {
  if (!g_failed.exchange(true)) {
    atexit([] {
      fprintf(stderr, "shm_bench: a benchmark got a wrong result; see the errors above\n");
      fflush(stdout);
      _exit(1);
    });
  }
  fprintf(stderr, "shm_bench: %s\n", what);
  state.SkipWithError(what);
}

std::string unique(const char *base) { return std::string(base) + "_" + std::to_string(getpid()); }

// A single-producer, single-consumer ring of offsets between two processes,
// with the command that starts and stops the producer.
struct Ring {
  std::atomic<uint32_t> made;              // the consumer made the heap: attach
  std::atomic<uint32_t> run;               // 1: produce, 0: idle, 2: quit
  std::atomic<uint32_t> ready;             // the producer is attached
  alignas(64) std::atomic<uint64_t> head;  // written by the producer
  alignas(64) std::atomic<uint64_t> tail;  // written by the consumer
  alignas(64) uint64_t slot[kRing];
};

Ring *ring_new() {
  void *mem =
      mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return mem == MAP_FAILED ? nullptr : new (mem) Ring();
}

// Block payload written by the producer and checked by the consumer.
struct Stamp {
  uint64_t seq;
  uint64_t check;
};
uint64_t check_of(uint64_t seq) { return seq * 0x9E3779B97F4A7C15ull + 1; }

// The producer's loop: allocate, stamp, hand over while told to run.
template <typename Alloc, typename Handle>
void produce(Ring *r, Alloc alloc, Handle handle_of) {
  r->ready.store(1);
  uint64_t seq = 0;
  for (;;) {
    uint32_t cmd = r->run.load(std::memory_order_acquire);
    if (cmd == 2) return;
    if (cmd == 0) {
      usleep(100);
      continue;
    }
    uint64_t h = r->head.load(std::memory_order_relaxed);
    if (h - r->tail.load(std::memory_order_acquire) >= kRing) continue;
    void *p = alloc();
    if (p == nullptr) {
      r->slot[h % kRing] = 0;  // the consumer reports it
    } else {
      auto *st = static_cast<Stamp *>(p);
      st->seq = seq;
      st->check = check_of(seq);
      ++seq;
      r->slot[h % kRing] = handle_of(p);
    }
    r->head.store(h + 1, std::memory_order_release);
  }
}

// Waits for the consumer's heap; false when told to quit first.
bool wait_made(Ring *r) {
  while (r->made.load(std::memory_order_acquire) == 0) {
    if (r->run.load() == 2) return false;
    usleep(1000);
  }
  return true;
}

// One heap, one Boost segment, and a producer process for each. The
// producers are forked first, while this process has one thread (the
// library starts its own at kivo_init), and attach once the heaps exist.
struct Heaps {
  Heaps() {
    bip::shared_memory_object::remove(boost_name.c_str());
    kivo_ring = ring_new();
    boost_ring = ring_new();
    if (kivo_ring == nullptr || boost_ring == nullptr) return;
    spawn_producers();
    kivo_init();
    creator = kivo_shmx_create(kivo_name.c_str(), kHeapSize, 0, 4);
    boost_creator = new bip::managed_shared_memory(bip::create_only, boost_name.c_str(), kHeapSize);
    kivo_ring->made.store(1, std::memory_order_release);
    boost_ring->made.store(1, std::memory_order_release);
  }
  void spawn_producers() {
    kivo_pid = fork();
    if (kivo_pid == 0) {
      if (!wait_made(kivo_ring)) _exit(0);
      kivo_init();
      kivo_handle_t v = kivo_shmx_open(kivo_name.c_str());
      if (v == nullptr) _exit(2);
      produce(
          kivo_ring, [&] { return kivo_shmx_blk_alloc(v, kBlock); },
          [&](void *p) { return uint64_t{kivo_shmx_offset_from_ptr(v, p)}; });
      kivo_close_handle(v);
      _exit(0);
    }
    boost_pid = fork();
    if (boost_pid == 0) {
      if (!wait_made(boost_ring)) _exit(0);
      bip::managed_shared_memory m(bip::open_only, boost_name.c_str());
      produce(
          boost_ring, [&] { return m.allocate(kBlock, std::nothrow); },
          [&](void *p) { return static_cast<uint64_t>(m.get_handle_from_address(p)); });
      _exit(0);
    }
  }
  ~Heaps() {
    for (Ring *r : {kivo_ring, boost_ring})
      if (r != nullptr) r->run.store(2);
    for (pid_t p : {kivo_pid, boost_pid}) {
      if (p <= 0) continue;
      int st = 0;
      for (int i = 0; i < 2000 && waitpid(p, &st, WNOHANG) == 0; ++i) usleep(1000);
      kill(p, SIGKILL);
      waitpid(p, &st, 0);
    }
    if (creator != nullptr) kivo_close_handle(creator);
    delete boost_creator;
    bip::shared_memory_object::remove(boost_name.c_str());
    kivo_uninit();
  }
  std::string kivo_name = unique("kivo_bench_heap");
  std::string boost_name = unique("kivo_bench_boost");
  kivo_handle_t creator = nullptr;
  bip::managed_shared_memory *boost_creator = nullptr;
  Ring *kivo_ring = nullptr;
  Ring *boost_ring = nullptr;
  pid_t kivo_pid = -1, boost_pid = -1;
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
  if (h == nullptr) return fail(state, "no heap");
  for (auto _ : state) {
    void *p = kivo_shmx_blk_alloc(h, kBlock);
    if (p == nullptr || kivo_shmx_blk_data_size(p) != kBlock) return fail(state, "kivo alloc");
    benchmark::DoNotOptimize(p);
    kivo_shmx_blk_free(h, p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_alloc_malloc(benchmark::State &state) {
  for (auto _ : state) {
    void *p = malloc(kBlock);
    if (p == nullptr) return fail(state, "malloc");
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_alloc_boost(benchmark::State &state) {
  bip::managed_shared_memory *m = heaps().boost_creator;
  for (auto _ : state) {
    void *p = m->allocate(kBlock, std::nothrow);
    if (p == nullptr) return fail(state, "boost allocate");
    benchmark::DoNotOptimize(p);
    m->deallocate(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// The consumer's side of a hand-over: takes each block the producer process
// made, checks its stamp and frees it.
template <typename Free, typename Ptr>
void consume(benchmark::State &state, Ring *r, pid_t producer, Ptr ptr_of, Free free_it) {
  if (r == nullptr || producer <= 0) return fail(state, "no producer");
  for (int i = 0; i < 5000 && r->ready.load() == 0; ++i) usleep(1000);
  if (r->ready.load() == 0) return fail(state, "the producer did not start");
  uint64_t expect = UINT64_MAX;
  r->run.store(1, std::memory_order_release);
  for (auto _ : state) {
    uint64_t t = r->tail.load(std::memory_order_relaxed);
    uint64_t spins = 0;
    while (r->head.load(std::memory_order_acquire) == t) {
      if (++spins > (1ull << 32)) {
        r->run.store(0);
        return fail(state, "the producer stalled");
      }
    }
    uint64_t handle = r->slot[t % kRing];
    r->tail.store(t + 1, std::memory_order_release);
    if (handle == 0) {
      r->run.store(0);
      return fail(state, "the producer's allocation failed");
    }
    auto *st = static_cast<Stamp *>(ptr_of(handle));
    if (st->check != check_of(st->seq) || (expect != UINT64_MAX && st->seq != expect)) {
      r->run.store(0);
      return fail(state, "a handed-over block carries the wrong stamp");
    }
    expect = st->seq + 1;
    free_it(st);
  }
  r->run.store(0, std::memory_order_release);
  // Free what is still in the ring, so the heaps do not fill up over runs.
  usleep(1000);
  for (uint64_t t = r->tail.load(); t != r->head.load(); ++t) {
    if (uint64_t handle = r->slot[t % kRing]) free_it(ptr_of(handle));
    r->tail.store(t + 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_handover_kivo(benchmark::State &state) {
  Heaps &hs = heaps();
  kivo_handle_t c = hs.creator;
  consume(
      state, hs.kivo_ring, hs.kivo_pid,
      [&](uint64_t off) { return kivo_shmx_offset_to_ptr(c, static_cast<uint32_t>(off)); },
      [&](void *p) { kivo_shmx_blk_free(c, p); });
}

void BM_handover_boost(benchmark::State &state) {
  Heaps &hs = heaps();
  bip::managed_shared_memory *c = hs.boost_creator;
  consume(
      state, hs.boost_ring, hs.boost_pid,
      [&](uint64_t h) {
        return c->get_address_from_handle(static_cast<bip::managed_shared_memory::handle_t>(h));
      },
      [&](void *p) { c->deallocate(p); });
}

pthread_mutex_t *shared_mutex(bool robust) {
  void *mem = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  auto *m = static_cast<pthread_mutex_t *>(mem);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  if (robust) pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return m;
}

void run_pthread_mutex(benchmark::State &state, bool robust) {
  pthread_mutex_t *m = shared_mutex(robust);
  if (m == nullptr) return fail(state, "no shared mutex");
  uint64_t n = 0;
  for (auto _ : state) {
    if (pthread_mutex_lock(m) != 0) return fail(state, "pthread_mutex_lock");
    ++n;
    pthread_mutex_unlock(m);
  }
  if (n != state.iterations()) fail(state, "pthread mutex count");
  pthread_mutex_destroy(m);
  munmap(m, sizeof(pthread_mutex_t));
}

void BM_blk_lock_kivo(benchmark::State &state) {
  kivo_handle_t h = heaps().creator;
  auto *p = static_cast<uint64_t *>(kivo_shmx_blk_alloc(h, kBlock));
  if (p == nullptr) return fail(state, "no block");
  for (auto _ : state) {
    if (!kivo_shmx_blk_lock(p)) return fail(state, "kivo_shmx_blk_lock");
    ++*p;
    kivo_shmx_blk_unlock(p);
  }
  if (*p != state.iterations()) fail(state, "block lock count");
  kivo_shmx_blk_free(h, p);
}

void BM_blk_lock_pthread_robust(benchmark::State &state) { run_pthread_mutex(state, true); }

void BM_named_mutex_kivo(benchmark::State &state) {
  kivo_init();
  std::string name = unique("kivo_bench_mutex");
  kivo_handle_t m = kivo_mutex_create(false, name.c_str());
  if (m == nullptr) {
    kivo_uninit();
    return fail(state, "no named mutex");
  }
  for (auto _ : state) {
    if (kivo_mutex_lock(m) != 0) {
      kivo_close_handle(m);
      kivo_uninit();
      return fail(state, "kivo_mutex_lock");
    }
    kivo_mutex_unlock(m);
  }
  kivo_close_handle(m);
  kivo_uninit();
}

void BM_named_mutex_pthread(benchmark::State &state) { run_pthread_mutex(state, false); }
void BM_named_mutex_pthread_robust(benchmark::State &state) { run_pthread_mutex(state, true); }

}  // namespace

BENCHMARK(BM_alloc_kivo)->Name("shm_alloc_free/kivo")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_alloc_malloc)->Name("shm_alloc_free/malloc")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_alloc_boost)->Name("shm_alloc_free/boost")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_handover_kivo)->Name("shm_visitor_alloc_creator_free/kivo")->UseRealTime();
BENCHMARK(BM_handover_boost)->Name("shm_visitor_alloc_creator_free/boost")->UseRealTime();
BENCHMARK(BM_blk_lock_kivo)->Name("shm_blk_lock_unlock/kivo");
BENCHMARK(BM_blk_lock_pthread_robust)->Name("shm_blk_lock_unlock/pthread_robust");
BENCHMARK(BM_named_mutex_kivo)->Name("named_mutex_lock_unlock/kivo");
BENCHMARK(BM_named_mutex_pthread)->Name("named_mutex_lock_unlock/pthread_pshared");
BENCHMARK(BM_named_mutex_pthread_robust)->Name("named_mutex_lock_unlock/pthread_robust");
