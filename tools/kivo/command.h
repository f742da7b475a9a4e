// Subcommands of the kivo tool register themselves; main dispatches by name.
#ifndef KIVO_TOOL_COMMAND_H_
#define KIVO_TOOL_COMMAND_H_

namespace kivo_tool {

struct Command {
  const char *name;
  const char *args;                   // argument synopsis for the usage text
  const char *summary;                // one line
  int (*run)(int argc, char **argv);  // argv[0] is the subcommand name
};

bool register_command(const Command &c);

// Prints "kivo NAME: message" to standard error and returns 2 (bad usage)
// or 1 (failure), for use as `return fail(...)`.
int usage_error(const char *name, const char *message);
int failure(const char *name, const char *message);

}  // namespace kivo_tool

#define KIVO_TOOL_CONCAT_INNER_(a, b) a##b
#define KIVO_TOOL_CONCAT_(a, b) KIVO_TOOL_CONCAT_INNER_(a, b)
#define KIVO_TOOL_COMMAND(...)                                           \
  static const bool KIVO_TOOL_CONCAT_(kivo_tool_registered_, __LINE__) = \
      ::kivo_tool::register_command(::kivo_tool::Command{__VA_ARGS__})

#endif  // KIVO_TOOL_COMMAND_H_
