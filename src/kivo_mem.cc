// Thin wrappers over the C heap: no header, no pool, so blocks may be freed
// by either side.
#include "kivo_mem.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kivo_internal.h"
#include "kivo_testing.h"

namespace {
// The seams cost one relaxed load of a flag that stays false unless a test
// has called one of them: no shared counter is written on the fast path.
std::atomic<bool> seams_on{false};
std::atomic<long> alloc_calls{0};
std::atomic<long> fail_at{0};  // absolute call number that fails, 0 = none
std::atomic<long> live_blocks{0};

void seams_enable() { seams_on.store(true, std::memory_order_relaxed); }

bool seams_active() { return __builtin_expect(seams_on.load(std::memory_order_relaxed), 0); }

bool count_call_and_fail() {
  long n = alloc_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  long f = fail_at.load(std::memory_order_relaxed);
  return f != 0 && n == f;
}

void count_live(long delta) { live_blocks.fetch_add(delta, std::memory_order_relaxed); }

__attribute__((noinline)) void *alloc_seam(size_t size) {
  if (count_call_and_fail()) return nullptr;
  void *p = calloc(1, size);
  if (p != nullptr) count_live(1);
  return p;
}

__attribute__((noinline)) void *realloc_seam(void *ptr, size_t size) {
  if (count_call_and_fail()) return nullptr;
  void *p = realloc(ptr, size);
  if (ptr == nullptr && p != nullptr) count_live(1);
  if (ptr != nullptr && p == nullptr && size == 0) count_live(-1);  // freed
  return p;
}

}  // namespace

extern "C" {

void *kivo_mem_alloc(size_t size) {
  if (seams_active()) return alloc_seam(size);
  return calloc(1, size);
}

void *kivo_mem_realloc(void *ptr, size_t size) {
  if (seams_active()) return realloc_seam(ptr, size);
  return realloc(ptr, size);
}

void kivo_mem_free(void *ptr) {
  if (ptr != nullptr && seams_active()) count_live(-1);
  free(ptr);
}

void kivo_mem_set(void *dst, int value, size_t length) { memset(dst, value & 0xFF, length); }

void kivo_mem_clear(void *dst, size_t length) { memset(dst, 0, length); }

void kivo_mem_copy(void *dst, const void *src, size_t length) { memcpy(dst, src, length); }

void kivo_mem_move(void *dst, const void *src, size_t length) { memmove(dst, src, length); }

int kivo_mem_cmp(const void *first, const void *second, size_t length) {
  return memcmp(first, second, length);
}

void kivo_mem_usage_print(void) {
  char path[64];
  char text[256] = {0};
  int pid = (int)getpid();
  snprintf(path, sizeof(path), "/proc/%d/statm", pid);
  ssize_t got = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One byte stays zero so the text is always terminated.
    got = read(fd, text, sizeof(text) - 1);
    close(fd);
  }
  if (got > 0) {
    KIVO_DEBUG("[%d] statm = %s--", pid, text);
  } else {
    KIVO_ERROR("[%d] read statm failed!", pid);
  }
}

bool kivo_mem_init(void) try { return true; }
KIVO_CATCH_ALL(false)

void kivo_mem_uninit(void) try { KIVO_TRACE(""); }
KIVO_CATCH_ALL()

void kivo_testing_fail_alloc_nth(long n) {
  seams_enable();
  fail_at.store(n > 0 ? alloc_calls.load() + n : 0);
}

long kivo_testing_alloc_count(void) {
  seams_enable();
  return alloc_calls.load();
}

long kivo_testing_live_blocks(void) {
  seams_enable();
  return live_blocks.load();
}

}  // extern "C"
