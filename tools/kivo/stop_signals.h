// Long-running subcommands end on SIGINT, SIGTERM or SIGHUP. The signals are
// blocked before the library starts threads (which inherit the mask), so only
// the subcommand's own wait sees them.
#ifndef KIVO_TOOL_STOP_SIGNALS_H_
#define KIVO_TOOL_STOP_SIGNALS_H_

#include <pthread.h>
#include <signal.h>

namespace kivo_tool {

inline sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace kivo_tool

#endif  // KIVO_TOOL_STOP_SIGNALS_H_
