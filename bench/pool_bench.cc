// Thread-pool job dispatch: batches of tiny jobs on four workers, kivo's pool
// against GLib's GThreadPool and a plain pthread work queue.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>

#include "bench_check.h"
#include "kivo.h"
#include "kivo_thread_pool.h"
#include "../tools/kivo/thread_peers.h"

#ifdef KIVO_HAVE_GLIB
#include <glib.h>
#endif

namespace {

// Times batches of 256 tiny jobs, each of which adds one to the shared jobs_done counter, on pools
// of four workers. Every benchmark hands out a batch, raises its target by 256 and calls
// wait_batch, so an iteration covers both dispatch and execution. The counter is not reset between
// benchmarks, so each one reads it first and counts its target up from there.
constexpr int kWorkers = 4;
constexpr int kBatch = 256;

std::atomic<int> jobs_done{0};

// Waits until `target` jobs have run in all; false when some never ran
// (within 10 s) or more ran than were handed out.
bool wait_batch(int target) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The target is a running total: if 512 jobs ran earlier, the next batch waits for 768. The
  // acquire load pairs with the release increments in the jobs.
  while (jobs_done.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() > end) return false;
    sched_yield();
  }
  return jobs_done.load(std::memory_order_acquire) == target;
}

void *kivo_job(void *, void *) {
  jobs_done.fetch_add(1, std::memory_order_release);
  return nullptr;
}

void BM_kivo_pool(benchmark::State &state) {
  kivo_init();
  kivo_handle_t pool = kivo_thread_pool_create(kWorkers);
  int target = jobs_done.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      if (!kivo_thread_pool_start_thread_ex(pool, 0xFFFFFFFFu, kivo_job, nullptr, nullptr))
        state.SkipWithError("dispatch failed");
    target += kBatch;
    if (!KIVO_BENCH_CHECK(state, wait_batch(target))) break;
  }
  kivo_thread_pool_destroy(pool);
  kivo_uninit();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_raw_queue(benchmark::State &state) {
  kivo_thread_peers::RawQueue q(kWorkers);
  int target = jobs_done.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      q.push([](void *) { jobs_done.fetch_add(1, std::memory_order_release); }, nullptr);
    target += kBatch;
    if (!KIVO_BENCH_CHECK(state, wait_batch(target))) break;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

#ifdef KIVO_HAVE_GLIB
void glib_job(gpointer, gpointer) { jobs_done.fetch_add(1, std::memory_order_release); }

void BM_glib_pool(benchmark::State &state) {
  GThreadPool *pool = g_thread_pool_new(glib_job, nullptr, kWorkers, FALSE, nullptr);
  int target = jobs_done.load();
  // GLib's queue does not take a null item, so each push passes the address of this static;
  // glib_job ignores it.
  static int token;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) g_thread_pool_push(pool, &token, nullptr);
    target += kBatch;
    if (!KIVO_BENCH_CHECK(state, wait_batch(target))) break;
  }
  // FALSE lets queued jobs finish and TRUE blocks until they have, so no job touches the counter
  // after this benchmark returns.
  g_thread_pool_free(pool, FALSE, TRUE);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_glib_pool)->Name("pool_dispatch_256/glib")->UseRealTime();
#endif

BENCHMARK(BM_kivo_pool)->Name("pool_dispatch_256/kivo")->UseRealTime();
BENCHMARK(BM_raw_queue)->Name("pool_dispatch_256/pthread_queue")->UseRealTime();

}  // namespace
