// Internal interface shared by the modules of the library. Not installed.
#ifndef KIVO_INTERNAL_H_
#define KIVO_INTERNAL_H_

#include <stdint.h>

#include <cxxabi.h>

#include "kivo.h"

namespace kivo::internal {

using CloseFn = void (*)(kivo_handle_t);

// Modules add their destroy operation to the close table at load time, so a
// module only touches its own file when it gains a handle type.
bool register_close(uint16_t handle_type, CloseFn fn);
CloseFn close_fn(uint16_t handle_type);

// Process state kept by the process module, read by the logger.
bool is_background();
void set_background(bool background);
const char *short_name();
// The event the termination signals set, or null while the process module
// has not made one.
kivo_handle_t process_exit_event();
void set_process_exit_event(kivo_handle_t event);

// Starts the log-level file monitor once the library runs in the background;
// returns a negative value on failure.
int log_level_monitor_start();

// The level named by `text` (blanks around it and case do not matter), or
// the current level when it names none; and the name of a level (clamped to
// FATAL..DEBUG).
int log_level_parse(const char *text);
const char *log_level_name(int level);

// The serial-port traffic trace switch. The serial module registers its
// setter here; the process module calls it for "-t" on the command line
// (on) and from the SIGUSR1 (on) and SIGUSR2 (off) handlers, so the setter
// must be async-signal-safe (an atomic store). Unregistered: nothing.
using TrafficTraceSwitch = void (*)(bool on);
void set_traffic_trace_switch(TrafficTraceSwitch fn);
void switch_traffic_trace(bool on);

// Processors of the process's mask counted when the thread module started
// (1 before), for code that decides whether busy waiting can pay.
int32_t process_cpu_count();

// Managed threads now running, read with one atomic load: safe in a signal
// handler, unlike kivo_thread_count.
uint32_t thread_count_signal_safe();

// Writes one message to the system log (our own datagram client).
void syslog_open(const char *ident);
void syslog_close();
void syslog_set_mask(int mask);
void syslog_send(int priority, const char *text);
// The socket path and identity messages go to, copied into the buffers (cut
// to fit), for code that must send without the client's lock (a signal
// handler); false when they do not fit.
bool syslog_target(char *path, size_t path_size, char *ident, size_t ident_size);

// Lowercase two-digit hex text of a byte, filled by kivo_log_init.
const char *hex_pair(uint8_t byte);

// Value of a hexadecimal digit, -1 for any other character.
int xdigit_value(unsigned char c);

// kivo_dll_load without the ERROR line for a library that is not there,
// for optional libraries probed at start-up.
kivo_handle_t dll_load_quiet(const char *file_name);

// Writes all `size` bytes to `fd`, retrying short writes and EINTR: 0, or
// the errno of the failure.
int write_all(int fd, const void *data, size_t size);

}  // namespace kivo::internal

namespace kivo::internal {
// Logs an exception that reached an exported function (see KIVO_CATCH_ALL).
void exception_escaped(const char *func) noexcept;
}  // namespace kivo::internal

// Exported functions that build C++ objects (strings, containers, locks) end
//   kivo_x_y(...) try { ... } KIVO_CATCH_ALL(failure result)
// so that no exception crosses the C interface: it is logged at ERROR and
// the call returns its failure result (nothing for a void function). The
// unwinding of a cancelled thread is not an error and goes on: swallowing it
// would end the process.
#define KIVO_CATCH_ALL(...)                        \
  catch (abi::__forced_unwind &) {                 \
    throw;                                         \
  }                                                \
  catch (...) {                                    \
    ::kivo::internal::exception_escaped(__func__); \
    return __VA_ARGS__;                            \
  }

#define KIVO_CONCAT_INNER_(a, b) a##b
#define KIVO_CONCAT_(a, b) KIVO_CONCAT_INNER_(a, b)

// KIVO_REGISTER_CLOSE(KIVO_HANDLE_TYPE_LIST, kivo_list_destroy);
// The wrapper accepts destroy functions with any pointer or handle argument.
#define KIVO_REGISTER_CLOSE(type, fn)                                \
  static const bool KIVO_CONCAT_(kivo_close_registered_, __LINE__) = \
      ::kivo::internal::register_close((type), [](kivo_handle_t h) { \
        (void)fn(static_cast<decltype(kivo_close_arg_(fn))>(h));     \
      })

// Deduces the argument type of a destroy function for the cast above.
template <typename R, typename A>
A kivo_close_arg_(R (*)(A));

#endif  // KIVO_INTERNAL_H_
