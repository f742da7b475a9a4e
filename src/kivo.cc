// Library lifecycle, the close table and the per-thread last error.
#include <string.h>

#include <atomic>
#include <exception>
#include <new>

#include "kivo.h"
#include "kivo_algorithm.h"
#include "kivo_atomic.h"
#include "kivo_conn.h"
#include "kivo_critical_section.h"
#include "kivo_data.h"
#include "kivo_dir.h"
#include "kivo_dll.h"
#include "kivo_event.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "kivo_hash.h"
#include "kivo_internal.h"
#include "kivo_ipc.h"
#include "kivo_list.h"
#include "kivo_md5.h"
#include "kivo_mem.h"
#include "kivo_mhash.h"
#include "kivo_mutex.h"
#include "kivo_pipe.h"
#include "kivo_process.h"
#include "kivo_regex.h"
#include "kivo_ringbuf.h"
#include "kivo_rpc.h"
#include "kivo_rwlock.h"
#include "kivo_safe_zone.h"
#include "kivo_semaphore.h"
#include "kivo_serial.h"
#include "kivo_shm.h"
#include "kivo_shmx.h"
#include "kivo_socket.h"
#include "kivo_str.h"
#include "kivo_sys.h"
#include "kivo_testing.h"
#include "kivo_thread.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"
#include "kivo_util.h"

// The version text lives in a section that is not loaded, so it can be read
// from the file without running it.
__asm__(
    ".pushsection version_number,\"\",@progbits\n"
    ".ascii \"" KIVO_VERSION_TEXT
    "\\n\"\n"
    ".popsection\n");

namespace {

// One library module's start and stop pair. Only init can report failure; uninit returns nothing,
// so a shut-down runs through to its end.
struct Module {
  const char *name;
  bool (*init)();
  void (*uninit)();
};

// Builds the name and both function names from one token, so the text handed to the module hook
// always matches the functions called.
#define KIVO_MODULE_(m) \
  { #m, kivo_##m##_init, kivo_##m##_uninit }

// Start-up order; index k is the number reported when init k fails.
constexpr Module kModules[] = {
    KIVO_MODULE_(mem),       KIVO_MODULE_(critical_section),
    KIVO_MODULE_(log),       KIVO_MODULE_(ringbuf),
    KIVO_MODULE_(event),     KIVO_MODULE_(file),
    KIVO_MODULE_(dir),       KIVO_MODULE_(list),
    KIVO_MODULE_(shm),       KIVO_MODULE_(shmx),
    KIVO_MODULE_(mutex),     KIVO_MODULE_(rwlock),
    KIVO_MODULE_(semaphore), KIVO_MODULE_(serial),
    KIVO_MODULE_(socket),    KIVO_MODULE_(sys),
    KIVO_MODULE_(thread),    KIVO_MODULE_(thread_pool),
    KIVO_MODULE_(process),   KIVO_MODULE_(timer),
    KIVO_MODULE_(str),       KIVO_MODULE_(data),
    KIVO_MODULE_(ipc),       KIVO_MODULE_(algorithm),
    KIVO_MODULE_(atomic),    KIVO_MODULE_(regex),
    KIVO_MODULE_(hash),      KIVO_MODULE_(mhash),
    KIVO_MODULE_(dll),       KIVO_MODULE_(pipe),
    KIVO_MODULE_(util),      KIVO_MODULE_(conn),
    KIVO_MODULE_(rpc),       KIVO_MODULE_(md5),
    KIVO_MODULE_(safe_zone),
};
constexpr int kModuleCount = sizeof(kModules) / sizeof(kModules[0]);
// The count is pinned because kShutdown holds plain indices into this table: adding, removing or
// moving a module means renumbering that list as well.
static_assert(kModuleCount == 35);

// Shut-down order, by index into kModules. Not the plain reverse: sys stops
// before the thread modules and critical_section before log.
constexpr int kShutdown[] = {34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 15,
                             17, 16, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  1,  2,  0};
// Compares lengths only. A repeated or missing index would still compile, so check by hand that
// each index from 0 to 34 appears once.
static_assert(sizeof(kShutdown) / sizeof(kShutdown[0]) == kModuleCount);

// Number of kivo_init calls not yet matched by kivo_uninit. It is a plain integer with no lock, so
// callers must not run those two functions at the same time.
uint32_t init_count = 0;
thread_local uint32_t last_error = 0;

// Index of the module whose start is made to fail; -1 matches no index, so nothing fails by
// default.
std::atomic<int> fail_init_at{-1};
std::atomic<kivo_testing_module_hook_t> module_hook{nullptr};

// Zero-initialised before any registration runs.
std::atomic<kivo::internal::CloseFn> close_table[KIVO_HANDLE_TYPE_COUNT];

bool run_init(int k) {
  // The hook runs before the forced failure is tested, so it also sees the name of the module that
  // is about to fail.
  if (auto hook = module_hook.load()) hook(kModules[k].name, true);
  if (fail_init_at.load() == k) return false;
  return kModules[k].init();
}

void run_uninit(int k) {
  if (auto hook = module_hook.load()) hook(kModules[k].name, false);
  kModules[k].uninit();
}

}  // namespace

namespace kivo::internal {

// Must be called from inside a catch block: the bare throw raises the current exception again to
// find its type, and with none active it would end the process.
void exception_escaped(const char *func) noexcept {
  // Only fixed texts here: the failure may be that memory ran out.
  const char *what = "an exception";
  try {
    throw;
  } catch (const std::bad_alloc &) {
    // bad_alloc derives from std::exception, so its handler has to come first to be reached.
    what = "out of memory";
  } catch (const std::exception &e) {
    // The text stays valid after this inner handler ends, because the caller's catch block still
    // holds the same exception object.
    what = e.what();
  } catch (...) {
  }
  KIVO_ERROR("%s failed: %s", func, what);
}

// Type 0 and the B-tree type are refused, so their slots stay null and kivo_close_handle does
// nothing for them. Registering a type twice keeps the later function.
bool register_close(uint16_t handle_type, CloseFn fn) {
  if (handle_type == 0 || handle_type >= KIVO_HANDLE_TYPE_COUNT ||
      handle_type == KIVO_HANDLE_TYPE_BTREE)
    return false;
  close_table[handle_type].store(fn);
  return true;
}

CloseFn close_fn(uint16_t handle_type) {
  if (handle_type >= KIVO_HANDLE_TYPE_COUNT) return nullptr;
  return close_table[handle_type].load();
}

// Logs why a handle was rejected, at DEBUG only. A non-null handle is read through to show its
// actual type, so it must point at a readable header.
void handle_check_failed(const void *handle, uint16_t want, const char *file, int line,
                         const char *func) {
  if (KIVO_LOG_LEVEL_NOW() < KIVO_LOG_LEVEL_DEBUG) return;
  // Log lines name the base name of the source file.
  if (const char *slash = strrchr(file, '/')) file = slash + 1;
  if (handle == nullptr) {
    kivo_log(_kivo_default_logger_, KIVO_LOG_LEVEL_DEBUG, file, line, func,
             "null handle, expected handle_type %u", (unsigned)want);
  } else {
    kivo_log(_kivo_default_logger_, KIVO_LOG_LEVEL_DEBUG, file, line, func,
             "handle [%p] has handle_type %u, expected %u", handle,
             (unsigned)static_cast<const kivo_handle_header_t *>(handle)->handle_type,
             (unsigned)want);
  }
}

}  // namespace kivo::internal

extern "C" {

// Only the first call starts the modules; later ones just raise the count. After two successful
// calls, the first kivo_uninit leaves everything running and the second stops it.
bool kivo_init(void) {
  if (init_count == 0) {
    for (int k = 0; k < kModuleCount; ++k) {
      if (!run_init(k)) {
        KIVO_FATAL("failed at %d", k);
        // Undoes the modules already started, in plain reverse rather than kShutdown order. If
        // module 4 fails, 3, 2, 1 and 0 are stopped, but not 4 itself. The count stays 0, so a
        // later call starts afresh.
        for (int j = k - 1; j >= 0; --j) run_uninit(j);
        return false;
      }
    }
    // Done once all modules are up, and only on the first start. The result is dropped, so a
    // monitor that fails to start does not fail kivo_init.
    if (kivo::internal::is_background()) (void)kivo::internal::log_level_monitor_start();
  }
  ++init_count;
  KIVO_TRACE("init_count = %d", (int)init_count);
  return true;
}

void kivo_uninit(void) {
  KIVO_TRACE("init_count = %d", (int)init_count);
  // An unpaired call must not wrap the count and stop the library again later.
  if (init_count == 0) return;
  if (init_count == 1) {
    for (int k : kShutdown) run_uninit(k);
  }
  // Lowered only after the modules have stopped, so the count is still 1 while their uninit
  // functions run.
  --init_count;
}

void kivo_close_handle(kivo_handle_t handle) {
  if (handle == KIVO_INVALID_HANDLE) return;
  // Relies on the common header sitting at the very start of the object, since the type is read
  // before the real type is known.
  auto *header = static_cast<kivo_handle_header_t *>(handle);
  if (auto fn = kivo::internal::close_fn(header->handle_type)) fn(handle);
}

void kivo_close_handle_dbg(kivo_handle_t handle, const char *file, const char *func, int32_t line) {
  KIVO_INFO("from [%s:%d:%s] obj_h = [%p]", file, (int)line, func, handle);
  kivo_close_handle(handle);
}

uint32_t kivo_get_last_error(void) { return last_error; }

void kivo_set_last_error(uint32_t code) { last_error = code; }

void kivo_testing_fail_init_at(int index) { fail_init_at.store(index); }

void kivo_testing_set_module_hook(kivo_testing_module_hook_t hook) { module_hook.store(hook); }

}  // extern "C"
