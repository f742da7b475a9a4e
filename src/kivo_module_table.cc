// The module table: every module's start and stop functions.
#include "kivo_module_table.h"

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
#include "kivo_hash.h"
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
#include "kivo_thread.h"
#include "kivo_thread_pool.h"
#include "kivo_timer.h"
#include "kivo_util.h"

namespace kivo::internal {

// Builds two constant tables: the modules in start-up order, each with its name and its init and
// uninit functions, and the stop order as indexes into the first table. KIVO_MODULE_(mem) expands
// to the name "mem" with kivo_mem_init and kivo_mem_uninit. The two orders are written by hand, so
// compile-time checks tie them together. A new module needs a row, a higher kModuleCount and its
// index in kShutdown, or the build fails.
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
static_assert(sizeof(kModules) / sizeof(kModules[0]) == kModuleCount);

// Shut-down order, by index into kModules. Not the plain reverse: sys stops
// before the thread modules and critical_section before log.
constexpr int kShutdown[] = {34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 15,
                             17, 16, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  1,  2,  0};

// Every module stops exactly once.
constexpr bool stops_each_once() {
  bool seen[kModuleCount] = {};
  for (int k : kShutdown) {
    // The range test runs first, so seen[k] is not read out of bounds. A second 15 in the list
    // would find seen[15] set and fail here.
    if (k < 0 || k >= kModuleCount || seen[k]) return false;
    seen[k] = true;
  }
  return true;
}
static_assert(sizeof(kShutdown) / sizeof(kShutdown[0]) == kModuleCount);
// With the length check, 35 different indexes within 0 to 34 leave no module out. The order itself
// is not checked: a row inserted in the middle of kModules shifts the later indexes, so kShutdown
// must be renumbered by hand.
static_assert(stops_each_once());

}  // namespace kivo::internal
