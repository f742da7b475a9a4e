// Internals of the system module shared with other modules and the tests.
// Not installed.
#ifndef KIVO_SYS_INTERNAL_H_
#define KIVO_SYS_INTERNAL_H_

#include <stdint.h>

namespace kivo::internal {

// Runs the program argv[0] (a path, no shell) with the arguments that follow
// (null-terminated), as kivo_sys_command_run does. `shown` is the text for
// the log lines and the failure text. Internal callers use this with names
// as separate arguments, never a shell command built from them.
int32_t command_run_argv(const char *const argv[], char **output, uint32_t timeout_ms,
                         const char *shown);

// Where the system module looks for its identity files and interfaces.
struct SysProbe {
  // Prefix of every identity file ("/sys/class/dmi/...", "/proc/cpuinfo",
  // "/proc/1/cgroup", "/.dockerenv"); "" for the real ones.
  const char *root = "";
  // -1 asks the processor; 0 or 1 stands for its hypervisor bit.
  int cpuid_hypervisor = -1;
  // The hardware address of physical interface `index`; null asks the
  // network interfaces.
  bool (*hwaddr)(int index, uint8_t out[6]) = nullptr;
  // The first physical interface's name for the MAC cache; null asks the
  // network interfaces.
  const char *first_if_name = nullptr;
};

// Test seam: forgets every cached value, takes `probe` (null: the real
// machine) and gathers the identity again as kivo_sys_init does.
void sys_reset_for_testing(const SysProbe *probe);

}  // namespace kivo::internal

#endif  // KIVO_SYS_INTERNAL_H_
