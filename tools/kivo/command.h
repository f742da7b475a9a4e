// Subcommands of the kivo tool register themselves; main dispatches by name.
//
// Rules every subcommand follows (main and these helpers do most of it):
// - Data goes to out() only. Descriptor 1 and stdout point at standard
//   error, so the library's own log lines (which it writes to standard
//   output) never mix into the data. The user picks their level with
//   "kivo -v CMD" / "--log-level NAME", before or after CMD.
// - Options are read with ArgReader: unknown options are usage errors, "--"
//   ends the options, "-" and negative numbers are operands.
// - Messages name the program, the culprit and the cause:
//     return kivo_tool::fail_errno(kName, path);          // errno's text
//     return kivo_tool::fail(kName, pattern, "unbalanced ( at offset 1");
//   Bad usage: return kivo_tool::usage_error(kName, "takes one FILE");
//   (exit 2, the usage on standard error). Failures exit 1.
// - main flushes and closes out(); a failed write or close (a full disk, a
//   closed pipe) is reported and exits 1. Long-running output loops call
//   out_ok() after each record and stop when it returns false.
#ifndef KIVO_TOOL_COMMAND_H_
#define KIVO_TOOL_COMMAND_H_

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace kivo_tool {

struct Command {
  const char *name;
  const char *args;                   // argument synopsis for the usage text
  const char *summary;                // one line
  int (*run)(int argc, char **argv);  // argv[0] is the subcommand name
  // Takes -j/--json: writes its listing or report as one JSON document
  // (json_out.h) when json_mode() is true. Other commands refuse the option.
  bool json = false;
};

bool register_command(const Command &c);

// The data stream: a duplicate of the original standard output.
FILE *out();
// Flushes out(); false once a write has failed (the failure is reported at
// exit by main).
bool out_ok();
// Runs `fn` with descriptor 1 and stdout on the data stream, for commands
// whose data are the library's own log lines (log-demo).
void with_log_to_out(void (*fn)(void *), void *arg);

// "kivo NAME: MESSAGE" and the usage of NAME on standard error; returns 2.
int usage_error(const char *name, const std::string &message);
// "kivo NAME: CULPRIT: CAUSE" on standard error; returns 1.
int fail(const char *name, const std::string &culprit, const std::string &cause);
// The same with the text of `err` as the cause.
int fail_errno(const char *name, const std::string &culprit, int err = errno);
// "kivo NAME: MESSAGE" on standard error; returns 1. For failures that
// have no single culprit.
int failure(const char *name, const std::string &message);

// Walks the arguments of a subcommand (argv[0] is its name):
//   kivo_tool::ArgReader args(kName, argc, argv);
//   while (args.next()) {
//     if (args.is("--once")) once = true;
//     else if (args.is("--bind")) { if (!(bind = args.value())) return args.error(); }
//     else return args.error();      // unknown option: usage error, exit 2
//   }
//   const std::vector<char *> &files = args.operands();
// "-v", "--verbose" and "--log-level NAME" are taken here for the whole tool,
// and "-j"/"--json" for the commands registered with json = true.
class ArgReader {
 public:
  ArgReader(const char *name, int argc, char **argv);
  // Moves to the next option; false when none is left. Operands met on the
  // way are collected.
  bool next();
  bool is(const char *option) const;
  const char *option() const { return current_; }
  // The value of the current option (the next argument, or the text after
  // "=" in "--opt=value"); null when it is missing, and error() then says so.
  const char *value();
  // An optional value: the text after "=", or the next argument unless it
  // looks like an option; null when there is none.
  const char *optional_value();
  // The usage error for the current option (unknown, missing or bad value).
  int error();
  // The usage error with a message about the current option's value.
  int bad_value(const char *what);
  const std::vector<char *> &operands() const { return operands_; }
  // A usage error is pending from the tool-wide options (bad level name).
  bool failed() const { return rc_ != 0; }
  int status() const { return rc_; }

 private:
  bool take_global();

  const char *name_;
  int argc_;
  char **argv_;
  int i_ = 1;
  bool ended_ = false;
  const char *current_ = nullptr;
  const char *inline_value_ = nullptr;
  size_t current_len_ = 0;
  bool missing_value_ = false;
  int rc_ = 0;
  std::vector<char *> operands_;
};

// A 32-bit unsigned number with nothing around it: decimal, or with base 0
// also 0x-hexadecimal; no sign, no blanks. False for anything else and for
// values above 4294967295.
bool parse_u32(const char *text, uint32_t *out, int base = 10);

// Sets the library's log threshold for the tool from a name ("FATAL" ...
// "DEBUG", any case); false for any other text.
bool set_log_level_name(const char *text);
// One step more verbose (each -v).
void log_more_verbose();

}  // namespace kivo_tool

#define KIVO_TOOL_CONCAT_INNER_(a, b) a##b
#define KIVO_TOOL_CONCAT_(a, b) KIVO_TOOL_CONCAT_INNER_(a, b)
#define KIVO_TOOL_COMMAND(...)                                           \
  static const bool KIVO_TOOL_CONCAT_(kivo_tool_registered_, __LINE__) = \
      ::kivo_tool::register_command(::kivo_tool::Command{__VA_ARGS__})

#endif  // KIVO_TOOL_COMMAND_H_
