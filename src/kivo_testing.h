// Seams for the test suite. Present in the objects the tests link, never
// exported from the shared library.
#ifndef KIVO_TESTING_H_
#define KIVO_TESTING_H_

#include <stdbool.h>

#include "kivo.h"

KIVO_BEGIN_DECLS

// Makes the init function at index `index` of the start-up order fail on the
// next kivo_init calls; -1 turns it off.
void kivo_testing_fail_init_at(int index);

// Called for every module init ("init") or uninit ("uninit") run by
// kivo_init / kivo_uninit; null turns it off.
typedef void (*kivo_testing_module_hook_t)(const char *module, bool init);
void kivo_testing_set_module_hook(kivo_testing_module_hook_t hook);

// The allocation seams below count only from the first call of any of them,
// so the library pays nothing for them unless a test uses one.

// Fails the `n`-th allocation from now (1 = the next one) of kivo_mem_alloc
// and kivo_mem_realloc; 0 turns it off. Every later allocation succeeds.
void kivo_testing_fail_alloc_nth(long n);
// Number of kivo_mem_alloc / kivo_mem_realloc calls counted so far.
long kivo_testing_alloc_count(void);
// Blocks allocated by kivo_mem_alloc (or kivo_mem_realloc of null) minus
// blocks released by kivo_mem_free, counted so far. Compare two readings.
long kivo_testing_live_blocks(void);

// Sends system-log datagrams to `path` in place of "/dev/log"; null restores.
void kivo_testing_set_syslog_path(const char *path);

// Puts the process into (or out of) the background mode seen by the logger.
void kivo_testing_set_background(bool background);

// Sets the calendar clock in place of clock_settime (0 for success, -1
// with errno); null restores the real one. Tests never set the real clock.
typedef int (*kivo_testing_clock_set_t)(int64_t sec, int64_t nsec);
void kivo_testing_set_clock_setter(kivo_testing_clock_set_t fn);
// Runs a shell command of the library (the hardware-clock write) in place
// of /bin/sh; null restores.
typedef void (*kivo_testing_command_t)(const char *command);
void kivo_testing_set_command_runner(kivo_testing_command_t fn);
// The time-change monitor's next look reports a change, as a real setting
// of the clock would.
void kivo_testing_time_changed(void);

// The directory of the log-level files in place of "/tmp/kivo_log_level";
// null restores. Read when the level monitor starts.
void kivo_testing_set_log_level_dir(const char *dir);

KIVO_END_DECLS

#endif  // KIVO_TESTING_H_
