// kivo shmx info NAME: the usage report of a shared-memory heap and a walk
// over all its blocks. kivo shmx stress NAME [--procs N] [--seconds S]:
// creates the heap NAME, lets N visitor processes and the creator allocate,
// hand over and free random blocks, and checks the heap afterwards.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo.h"
#include "kivo_shm.h"
#include "kivo_shmx.h"
#include "kivo_shmx_layout.h"

// Examines a named heap, or puts one under load from several processes and then examines it.
// stress() creates the heap and starts this same executable again with the mode visit, so that
// each child opens the heap by name and runs the same churn() as the creator. The processes pass
// blocks to each other as offsets in atomic cells of the heap's meta zone. Each child prints its
// allocation count, which stress() reads through a pipe. Once the children are gone, stress()
// empties the cells and calls info() while its own handle still keeps the heap open.
extern char **environ;

namespace {

namespace ki = kivo::internal;
const char kName[] = "shmx";
// An offset of 0 marks an empty cell. stress() sizes the meta zone from this number, 4 bytes a
// cell, so 256 bytes.
constexpr int kMailbox = 64;  // cells of block offsets in the meta zone

using Clock = std::chrono::steady_clock;

// Walks the heap through its segment, without taking a user id: a snapshot
// that may be torn while others change it.
int print_check(const char *name, const char *report) {
  kivo_handle_t seg = kivo_shm_open(name);
  if (seg == nullptr) return kivo_tool::fail(kName, name, "no such heap");
  ki::ShmxView view;
  std::string why;
  // Stays 0 when the check finds problems: they appear in the output, not in the exit status.
  int rc = 0;
  if (!view.attach(kivo_shm_ptr(seg), kivo_shm_size(seg), &why)) {
    rc = kivo_tool::fail(kName, name, why);
  } else {
    ki::ShmxCheck c = ki::shmx_check(view);
    if (kivo_tool::json_mode()) {
      kivo_tool::Json j(kivo_tool::out());
      j.begin_object()
          .field("name", name)
          .field("report", report)
          .field("blocks", c.blocks)
          .field("held", c.held)
          .field("bytes_held", c.bytes_held)
          .field("listed", c.listed)
          .field("unlisted_free", c.unlisted_free)
          .field("held_by_gone", c.held_by_gone)
          .field("reserved_by_gone", c.reserved_by_gone)
          .key("problems")
          .begin_array();
      // Splits the text into one array entry a line: "a\nb\n" gives "a" and "b". Empty lines are
      // dropped, and a last line without a newline still counts.
      size_t from = 0;
      while (from < c.problems.size()) {
        size_t nl = c.problems.find('\n', from);
        if (nl == std::string::npos) nl = c.problems.size();
        if (nl > from) j.value(c.problems.substr(from, nl - from));
        from = nl + 1;
      }
      j.end_array().end_object();
      kivo_close_handle(seg);
      return 0;
    }
    fprintf(kivo_tool::out(),
            "blocks = %llu, held = %llu (%llu bytes), listed = %llu, unlisted free = %llu\n"
            "held by visitors that are gone = %llu (in their reserves %llu)\n%s",
            static_cast<unsigned long long>(c.blocks), static_cast<unsigned long long>(c.held),
            static_cast<unsigned long long>(c.bytes_held),
            static_cast<unsigned long long>(c.listed),
            static_cast<unsigned long long>(c.unlisted_free),
            static_cast<unsigned long long>(c.held_by_gone),
            static_cast<unsigned long long>(c.reserved_by_gone),
            c.problems.empty() ? "no problems\n" : c.problems.c_str());
  }
  kivo_close_handle(seg);
  return rc;
}

int info(const char *name) {
  // Failing to open is not final here: print_check() goes through the segment instead and can
  // still examine it or say what is wrong.
  kivo_handle_t h = kivo_shmx_open(name);
  char report[1024] = "";
  if (h != nullptr) {
    kivo_shmx_info_print(h, report, sizeof report);
    if (!kivo_tool::json_mode()) fprintf(kivo_tool::out(), "%s\n", report);
    kivo_close_handle(h);
  }
  // h is already closed and serves only as a flag for whether there is a report.
  return print_check(name, h != nullptr ? report : nullptr);
}

// The cells are shared between processes, so they must be accessed through this while others run.
// i is not checked and must be below kMailbox.
std::atomic_ref<uint32_t> cell(kivo_handle_t h, int i) {
  return std::atomic_ref<uint32_t>(static_cast<uint32_t *>(kivo_shmx_meta_zone_ptr(h))[i]);
}

// Random allocations, frees, hand-overs through the mailbox; the count of
// allocations.
long churn(kivo_handle_t h, double seconds, uint32_t seed) {
  // Visitors seed with their process id and the creator with 1, so they make different choices.
  std::mt19937 rng(seed);
  std::vector<void *> mine;
  long allocs = 0;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    // Of the 8 values, 0 to 2 allocate, 3 to 5 give up a block and 6 or 7 empty a cell. With no
    // block in hand it allocates whatever the value.
    uint32_t r = rng() % 8;
    if (r < 3 || mine.empty()) {
      if (void *p = kivo_shmx_blk_alloc(h, 1 + rng() % 400)) {
        mine.push_back(p);
        ++allocs;
      }
    } else if (r < 6) {
      size_t i = rng() % mine.size();
      void *p = mine[i];
      // Fills the gap with the last entry, which avoids shifting the rest; the order of mine does
      // not matter.
      mine[i] = mine.back();
      mine.pop_back();
      // One time in three the block is offered to a random cell. The exchange succeeds only if the
      // cell holds 0, and then whoever takes the offset out must free the block. If the cell is
      // occupied, the block is freed here, so it has one owner throughout.
      uint32_t expect = 0;
      if (rng() % 3 != 0 || !cell(h, rng() % kMailbox)
                                 .compare_exchange_strong(expect, kivo_shmx_offset_from_ptr(h, p)))
        kivo_shmx_blk_free(h, p);
    } else if (uint32_t off = cell(h, rng() % kMailbox).exchange(0)) {
      // exchange(0) gives the offset to a single taker. It is an offset because the heap may be
      // mapped at another address in the process that stored it.
      kivo_shmx_blk_free_offset(h, off);
    }
  }
  // Blocks left in the cells are not freed here, since another process may still take them.
  for (void *p : mine) kivo_shmx_blk_free(h, p);
  return allocs;
}

int visit(const char *name, double seconds) {
  kivo_handle_t h = kivo_shmx_open(name);
  if (h == nullptr) return kivo_tool::fail(kName, name, "cannot open the heap");
  long n = churn(h, seconds, static_cast<uint32_t>(getpid()));
  // stress() parses this number from the pipe, so nothing else may be printed before it.
  fprintf(kivo_tool::out(), "%ld\n", n);
  kivo_close_handle(h);
  return 0;
}

int stress(const char *name, long procs, double seconds) {
  kivo_handle_t h = kivo_shmx_create(name, 32u << 20, kMailbox * 4, static_cast<uint32_t>(procs));
  if (h == nullptr) return kivo_tool::fail(kName, name, "cannot create the heap");
  char self[4096];
  // readlink() does not terminate the string; the spare byte is for the '\0' below.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    kivo_close_handle(h);
    return kivo_tool::fail_errno(kName, "/proc/self/exe");
  }
  self[len] = '\0';
  std::string secs = std::to_string(seconds);
  struct Child {
    pid_t pid;
    FILE *out;
  };
  std::vector<Child> children;
  for (long i = 0; i < procs; ++i) {
    int fds[2];
    // A failed pipe or spawn only stops further starts. The children already running are still
    // used and waited for, and the count is compared at the end.
    if (pipe(fds) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char *argv[] = {self, "shmx", "visit", name, "--seconds", secs.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self, &fa, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the write end left open here, reading from a child that died without printing would
    // never reach the end of the file.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      break;
    }
    children.push_back({pid, fdopen(fds[0], "r")});
  }
  auto start = Clock::now();
  long total = churn(h, seconds, 1);
  int failed = 0;
  for (auto &c : children) {
    long n = 0;
    // Waits until the child has printed its count. One child can add 2 to failed, which does no
    // harm as it is only compared with 0.
    if (c.out == nullptr || fscanf(c.out, "%ld", &n) != 1) ++failed;
    total += n;
    if (c.out != nullptr) fclose(c.out);
    int st = 0;
    waitpid(c.pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Only after the children have exited can no new offset appear. Blocks left in the cells would
  // otherwise show as held in the check.
  for (int i = 0; i < kMailbox; ++i)
    if (uint32_t off = cell(h, i).exchange(0)) kivo_shmx_blk_free_offset(h, off);
  fprintf(kivo_tool::out(), "processes = %zu + creator, allocations = %ld, %.0f per second\n",
          children.size(), total, took > 0 ? total / took : 0.0);
  int rc = info(name);
  kivo_close_handle(h);
  // A failed or unstarted visitor outweighs the result of the check, which has been printed by
  // then.
  if (failed != 0 || children.size() != static_cast<size_t>(procs))
    return kivo_tool::failure(kName, "a visitor failed");
  return rc;
}

int run(int argc, char **argv) {
  long procs = 4;
  double seconds = 2;
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    const char *v = nullptr;
    if (args.is("--procs")) {
      if (!(v = args.value())) return args.error();
      char *end = nullptr;
      procs = strtol(v, &end, 10);
      // An empty value parses as 0 and fails the lower limit.
      if (*end != '\0' || procs < 1 || procs > 64) return args.error();
    } else if (args.is("--seconds")) {
      if (!(v = args.value())) return args.error();
      char *end = nullptr;
      seconds = strtod(v, &end);
      // Written as a negated range so that "nan", which strtod() accepts, is refused too.
      if (*end != '\0' || !(seconds > 0 && seconds <= 3600)) return args.error();
    } else {
      return args.error();
    }
  }
  const auto &ops = args.operands();
  if (ops.size() != 2) return kivo_tool::usage_error(kName, "takes info NAME or stress NAME");
  if (strcmp(ops[0], "info") == 0) return info(ops[1]);
  // info has already been handled above, so this stops --json for the other modes.
  if (kivo_tool::json_mode()) return kivo_tool::usage_error(kName, "--json is an option of info");
  if (strcmp(ops[0], "stress") == 0) return stress(ops[1], procs, seconds);
  if (strcmp(ops[0], "visit") == 0) return visit(ops[1], seconds);  // stress's own helpers
  return kivo_tool::usage_error(kName, "takes info NAME or stress NAME");
}

}  // namespace

KIVO_TOOL_COMMAND("shmx", "info NAME | stress NAME [--procs N] [--seconds S]",
                  "report on a shared-memory heap, or stress one with N visitor processes", run,
                  true);
