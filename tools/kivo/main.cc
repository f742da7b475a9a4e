// kivo: a developer's command-line tool over libKIVO.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <map>
#include <string>

#include "command.h"
#include "kivo.h"

namespace kivo_tool {

namespace {

// The map is built on first use, so register_command() also works from the static initialisers of
// other files, in whatever order those run. Being sorted, it lists the commands by name in the
// usage text.
std::map<std::string, Command> &commands() {
  static std::map<std::string, Command> m;
  return m;
}

FILE *g_out = nullptr;
int g_out_errno = 0;  // first failure of the data stream
int g_level = -1;     // threshold asked for on the command line, -1 if none
bool g_json = false;  // -j / --json
// Without a choice only the library's FATAL lines are shown: the tool says
// itself what went wrong, each -v shows one level more of the library's
// account (ERROR, WARN, INFO, TRACE, DEBUG).
constexpr int kDefaultLevel = KIVO_LOG_LEVEL_FATAL;

const Command *find_command(const char *name) {
  auto it = commands().find(name);
  return it == commands().end() ? nullptr : &it->second;
}

void print_usage(FILE *fp, const Command &c) {
  fprintf(fp, "usage: kivo %s %s\n%s%s\n", c.name, c.args, c.summary,
          c.json ? " (-j, --json: as one JSON document)" : "");
}

bool is_json_option(const char *a) { return strcmp(a, "-j") == 0 || strcmp(a, "--json") == 0; }

void print_tool_usage(FILE *fp) {
  fprintf(fp,
          "usage: kivo [-v | --log-level NAME] [-j] COMMAND [ARGS...]\n"
          "       kivo COMMAND --help\n"
          "       kivo --version\n\n"
          "A developer's tool over libKIVO. Data go to standard output; messages and\n"
          "the library's log lines go to standard error. The library's lines are\n"
          "shown from FATAL only; each -v shows one level more (ERROR, WARN, INFO,\n"
          "TRACE, DEBUG), --log-level NAME picks the level (KIVO_LOG_LEVEL when\n"
          "neither is given). -j (--json) gives the output of a listing or report\n"
          "as one JSON document. Options go before or after COMMAND; -- ends them.\n"
          "Commands:\n");
  for (auto &[name, c] : commands()) fprintf(fp, "  %-12s %s\n", name.c_str(), c.summary);
}

// The index is added to the FATAL code, so kNames must keep the order of the library's level codes
// and those must be consecutive: "warn" is index 2 and gives FATAL + 2. Case is ignored; an
// unknown name gives -1.
int level_from_name(const char *text) {
  static const char *const kNames[] = {"FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};
  for (int i = 0; i < 6; ++i)
    if (strcasecmp(text, kNames[i]) == 0) return KIVO_LOG_LEVEL_FATAL + i;
  return -1;
}

// A level from the command line wins; next comes KIVO_LOG_LEVEL, which is left to the library by
// setting nothing here; the tool's default applies only when neither is present.
void apply_log_level() {
  if (g_level >= 0)
    kivo_log_level_set(g_level);
  else if (getenv("KIVO_LOG_LEVEL") == nullptr)
    kivo_log_level_set(kDefaultLevel);
}

// Duplicate of the original standard output, or -1 when that was closed at start-up or the data
// stream has been closed.
int g_data_fd = -1;

// Writes of the data stream; the first failure's errno is kept for the
// report at exit (stdio itself only keeps an error flag).
ssize_t data_write(void *, const char *buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(g_data_fd, buf + done, size - done);
    // A signal arrived before any byte was written, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only the first errno is kept, since later failures tend to be consequences of it. A write
      // of zero bytes counts as EIO, which also keeps the loop from spinning.
      if (g_out_errno == 0) g_out_errno = n < 0 ? errno : EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

int data_close(void *) {
  if (g_data_fd < 0) return 0;
  int rc = close(g_data_fd);
  if (rc != 0 && errno != EINTR && g_out_errno == 0) g_out_errno = errno;
  g_data_fd = -1;
  return rc;
}

// Data to a duplicate of the original standard output; descriptor 1 and
// stdout to standard error, where the library's lines then land. A closed
// standard output stays closed: the first write fails and is reported.
void split_streams() {
  // Asking for 3 or above keeps the copy out of slots 0 to 2, which could be free if the caller
  // closed one. Close-on-exec keeps it from programs the process may start.
  g_data_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  cookie_io_functions_t io = {nullptr, data_write, nullptr, data_close};
  g_out = fopencookie(nullptr, "w", io);
  if (g_out == nullptr) abort();  // no memory at start-up
  if (g_data_fd >= 0 && isatty(g_data_fd)) setvbuf(g_out, nullptr, _IOLBF, 0);
  // Anything already buffered must leave before descriptor 1 is redirected, or it would end up on
  // standard error. The copy above must likewise be taken before the dup2.
  fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  setvbuf(stdout, nullptr, _IOLBF, 0);
}

// Flushes and closes the data stream; a failure is reported and turns a
// success into exit 1.
int finish(const char *name, int rc) {
  // The order matters: the error flag must be read while the stream still exists, and g_out_errno
  // only after fclose(), because data_close() may record a failure of its own. Afterwards out()
  // returns null, so nothing may print data any more.
  fflush(g_out);
  bool had_error = ferror(g_out) != 0;
  fclose(g_out);
  g_out = nullptr;
  int err = g_out_errno;
  if (err == 0 && had_error) err = EIO;
  if (err == 0) return rc;
  fprintf(stderr, "kivo%s%s: standard output: %s\n", name ? " " : "", name ? name : "",
          strerror(err));
  return rc != 0 ? rc : 1;
}

// Looks only at the first character after the minus: "-5" counts as a number, "-.5" and "-x" do
// not.
bool is_negative_number(const char *a) { return a[0] == '-' && a[1] >= '0' && a[1] <= '9'; }

}  // namespace

// A second registration under the same name replaces the first. The constant result lets a call
// serve as the initialiser of a variable.
bool register_command(const Command &c) {
  commands()[c.name] = c;
  return true;
}

FILE *out() { return g_out; }

bool json_mode() { return g_json; }

// The flush pushes buffered data through data_write(), so a failed output shows up now and not
// only in finish().
bool out_ok() {
  fflush(g_out);
  return g_out_errno == 0 && !ferror(g_out);
}

// Points descriptor 1 at the data output while fn runs, then puts it back. The two flushes keep
// the order: earlier stdout text still goes to standard error, and earlier data come out ahead of
// the lines fn prints. The switch affects the whole process, so other threads writing to stdout
// meanwhile land in the data too.
void with_log_to_out(void (*fn)(void *), void *arg) {
  fflush(stdout);
  fflush(g_out);
  if (g_data_fd < 0) {
    // Standard output was closed: the lines have nowhere to go.
    if (g_out_errno == 0) g_out_errno = EBADF;
    return;
  }
  int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(g_data_fd, STDOUT_FILENO);
  // Cleared so that a value found after fn comes from fn and not from an earlier call.
  errno = 0;
  fn(arg);
  int err = errno;
  // Must happen before descriptor 1 is restored, or lines still in the buffer would go to standard
  // error.
  if (fflush(stdout) != 0) err = errno;
  if (ferror(stdout)) {
    // The library's own writes failed: report them as ours.
    if (g_out_errno == 0) g_out_errno = err != 0 ? err : EIO;
    clearerr(stdout);
  }
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
}

// Exit code 2 stands for a wrong command line; fail() and failure() return 1 for things that go
// wrong while running. All return the code so that a caller can report and return in one
// statement.
int usage_error(const char *name, const std::string &message) {
  fprintf(stderr, "kivo %s: %s\n", name, message.c_str());
  if (const Command *c = find_command(name)) print_usage(stderr, *c);
  return 2;
}

int fail(const char *name, const std::string &culprit, const std::string &cause) {
  fprintf(stderr, "kivo %s: %s: %s\n", name, culprit.c_str(), cause.c_str());
  return 1;
}

int fail_errno(const char *name, const std::string &culprit, int err) {
  return fail(name, culprit, strerror(err));
}

int failure(const char *name, const std::string &message) {
  fprintf(stderr, "kivo %s: %s\n", name, message.c_str());
  return 1;
}

bool parse_u32(const char *text, uint32_t *out, int base) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
  // text must start with a digit. This holds for every base: with base 16, "ff" is refused and
  // "0xff" is accepted.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool set_log_level_name(const char *text) {
  int level = level_from_name(text);
  if (level < 0) return false;
  g_level = level;
  kivo_log_level_set(g_level);  // at once: subcommands read options after start-up
  return true;
}

// Counts up from the level chosen so far, or from FATAL: one -v gives ERROR, and --log-level WARN
// followed by -v gives INFO. It stops at DEBUG.
void log_more_verbose() {
  int base = g_level >= 0 ? g_level : kDefaultLevel;
  g_level = base < KIVO_LOG_LEVEL_DEBUG ? base + 1 : KIVO_LOG_LEVEL_DEBUG;
  kivo_log_level_set(g_level);
}

ArgReader::ArgReader(const char *name, int argc, char **argv)
    : name_(name), argc_(argc), argv_(argv) {}

// -v, -vv, --verbose, --log-level NAME, --log-level=NAME.
bool ArgReader::take_global() {
  // True means the option is used up and next() moves on. False hands it to the command, either
  // because it is not a shared option or because error() has something to report.
  const char *a = current_;
  // strspn makes sure that the rest is nothing but v's, so -vvv raises the level three times while
  // -vx is left to the command.
  if (strcmp(a, "--verbose") == 0 || (a[1] == 'v' && strspn(a + 1, "v") == strlen(a + 1))) {
    for (size_t n = a[1] == '-' ? 1 : strlen(a + 1); n > 0; --n) log_more_verbose();
    return true;
  }
  if (is_json_option(a)) {
    const Command *c = find_command(name_);
    if (c == nullptr || !c->json) return false;  // the command's own "unknown option"
    g_json = true;
    return true;
  }
  if (!is("--log-level")) return false;
  const char *level = value();
  if (level == nullptr) return false;  // error() says the value is missing
  if (!set_log_level_name(level)) {
    // The message is printed here and its exit code kept in rc_, which error() then returns
    // without printing a second one.
    rc_ = usage_error(name_, std::string("--log-level: unknown level '") + level +
                                 "' (FATAL, ERROR, WARN, INFO, TRACE, DEBUG)");
    return false;
  }
  return true;
}

// Stops only at options the command itself must handle. Operands met on the way are collected, so
// they may be mixed with options; a lone "-" and negative numbers count as operands, and so does
// everything after "--".
bool ArgReader::next() {
  while (i_ < argc_) {
    char *a = argv_[i_++];
    if (ended_ || a[0] != '-' || a[1] == '\0' || is_negative_number(a)) {
      operands_.push_back(a);
      continue;
    }
    if (strcmp(a, "--") == 0) {
      ended_ = true;
      continue;
    }
    current_ = a;
    missing_value_ = false;
    // Only long options are split at "=": "--ca=f" gets length 4 and the inline value "f", while
    // "-x=1" stays whole.
    const char *eq = a[1] == '-' ? strchr(a, '=') : nullptr;
    current_len_ = eq ? static_cast<size_t>(eq - a) : strlen(a);
    inline_value_ = eq ? eq + 1 : nullptr;
    if (take_global()) continue;
    return true;
  }
  current_ = nullptr;
  return false;
}

// current_ is not cut at "=", so the length is compared as well; this also keeps a mere prefix of
// an option from matching.
bool ArgReader::is(const char *option) const {
  return current_ != nullptr && strlen(option) == current_len_ &&
         strncmp(current_, option, current_len_) == 0;
}

// The inline value is handed out once and cleared, so a second call takes the next word and
// error() does not see it as left over. The next word is taken even when it starts with "-".
const char *ArgReader::value() {
  if (inline_value_ != nullptr) {
    const char *v = inline_value_;
    inline_value_ = nullptr;
    return v;
  }
  if (i_ < argc_) return argv_[i_++];
  missing_value_ = true;
  return nullptr;
}

// Unlike value(), this leaves a following word that starts with "-" for next(), unless it is a
// negative number, and a missing value is no error.
const char *ArgReader::optional_value() {
  if (inline_value_ != nullptr) return value();
  if (i_ < argc_ && !ended_ && (argv_[i_][0] != '-' || is_negative_number(argv_[i_])))
    return argv_[i_++];
  return nullptr;
}

int ArgReader::error() {
  // An error already reported comes first. After that, an inline value still set means that nobody
  // asked for it.
  if (rc_ != 0) return rc_;
  std::string opt(current_ ? current_ : "", current_len_);
  if (missing_value_) return usage_error(name_, "option " + opt + " needs a value");
  if (inline_value_ != nullptr) return usage_error(name_, "option " + opt + " takes no value");
  return usage_error(name_, "unknown option " + opt);
}

int ArgReader::bad_value(const char *what) {
  std::string opt(current_ ? current_ : "", current_len_);
  return usage_error(name_, opt + ": " + what);
}

}  // namespace kivo_tool

int main(int argc, char **argv) {
  using namespace kivo_tool;
  // A closed pipe becomes a write error that is reported, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  // Must run before anything prints data, since out() is null until then. From here on each return
  // goes through finish(), so that output failures reach the exit code.
  split_streams();

  // Options of the tool itself, before the command.
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      print_tool_usage(out());
      return finish(nullptr, 0);
    }
    if (strcmp(a, "--version") == 0 || strcmp(a, "-V") == 0) {
      fprintf(out(), "%s\n", KIVO_VERSION_TEXT);
      return finish(nullptr, 0);
    }
    if (strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (is_json_option(a)) {
      g_json = true;
      continue;
    }
    if (strcmp(a, "--verbose") == 0 || (a[1] == 'v' && strspn(a + 1, "v") == strlen(a + 1))) {
      for (size_t n = a[1] == '-' ? 1 : strlen(a + 1); n > 0; --n) log_more_verbose();
      continue;
    }
    const char *level = nullptr;
    if (strcmp(a, "--log-level") == 0 && i + 1 < argc)
      level = argv[++i];
    else if (strncmp(a, "--log-level=", 12) == 0)
      level = a + 12;
    // An unknown level does not continue the loop but falls through to the message, the usage text
    // and exit code 2.
    if (level != nullptr && set_log_level_name(level)) continue;
    if (level != nullptr)
      fprintf(stderr,
              "kivo: --log-level: unknown level '%s' (FATAL, ERROR, WARN, INFO, TRACE, DEBUG)\n",
              level);
    else
      fprintf(stderr, "kivo: unknown option %s\n", a);
    print_tool_usage(stderr);
    return finish(nullptr, 2);
  }
  if (i >= argc) {
    print_tool_usage(stderr);
    return finish(nullptr, 2);
  }
  if (strcmp(argv[i], "help") == 0) {
    const Command *c = i + 1 < argc ? find_command(argv[i + 1]) : nullptr;
    if (c != nullptr)
      print_usage(out(), *c);
    else
      print_tool_usage(out());
    return finish(nullptr, 0);
  }
  const Command *c = find_command(argv[i]);
  if (c == nullptr) {
    fprintf(stderr, "kivo: unknown command '%s'\n", argv[i]);
    print_tool_usage(stderr);
    return finish(nullptr, 2);
  }
  // A -j before the command can be checked only once the command is known; one after it is checked
  // by ArgReader::take_global().
  if (g_json && !c->json) {
    fprintf(stderr, "kivo %s: unknown option --json\n", c->name);
    print_usage(stderr, *c);
    return finish(c->name, 2);
  }
  // Help is answered before the library starts, so it works even when kivo_init() would fail.
  // Words after "--" are operands and are not searched.
  for (int j = i + 1; j < argc && strcmp(argv[j], "--") != 0; ++j) {
    if (strcmp(argv[j], "--help") == 0 || strcmp(argv[j], "-h") == 0) {
      print_usage(out(), *c);
      return finish(c->name, 0);
    }
  }
  // Set before kivo_init() as well, so that the level already applies to lines logged during
  // start-up.
  apply_log_level();
  if (!kivo_init()) {
    fprintf(stderr, "kivo %s: the library failed to start\n", c->name);
    return finish(c->name, 1);
  }
  apply_log_level();  // again: the library's start-up reads KIVO_LOG_LEVEL
  // The command receives its own name as argv[0], followed by its arguments.
  int rc = c->run(argc - i, argv + i);
  kivo_uninit();
  return finish(c->name, rc);
}
