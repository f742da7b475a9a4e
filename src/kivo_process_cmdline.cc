// Part of kivo_process.h: the standard command line of a product program, its usage and version.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kivo_cmdline_internal.h"
#include "kivo_internal.h"
#include "kivo_log.h"
#include "kivo_mem.h"
#include "kivo_process.h"
#include "kivo_process_internal.h"

namespace {

// Offers two ways to read a program's command line. The first walks argv by hand over a fixed set
// of short options; the second joins a built-in option table with the caller's and leaves the walk
// to cmdline_parse, which fills the opt_ variables. Both can refuse a second instance, move the
// process to the background and pass the log level on through the environment variable
// KIVO_LOG_LEVEL. The printing functions serve both parsers and can also be called directly. The
// opt_ variables are shared by the whole process, so each table-driven parse overwrites the
// results of the one before.
const char *const kLevels[] = {"DEBUG", "TRACE", "INFO", "WARN", "ERROR", "FATAL"};

// The match is exact and case-sensitive, so "info" is refused. The text must not be null.
bool is_level_name(const char *text) {
  for (const char *l : kLevels) {
    if (strcmp(text, l) == 0) return true;
  }
  return false;
}

// Values of the built-in options; they stay readable after the parse.
bool opt_daemon = false;
const char *opt_config = nullptr;
const char *opt_log_level = nullptr;
bool opt_help = false;
bool opt_version = false;

// Each record points at the variable that receives its value. The options -log and -t belong to
// the hand-written parser and have no record here.
const kivo_cmdline_option_t kBuiltin[] = {
    {"d", "daemon", nullptr, "run program as a daemon", KIVO_CMDLINE_OPTION_FLAG, &opt_daemon},
    {"f", "config", "FILE", "specify a config file", KIVO_CMDLINE_OPTION_STRING, &opt_config},
    {nullptr, "log-level", "<DEBUG|TRACE|INFO|WARN|ERROR|FATAL>", "set log level, default is INFO",
     KIVO_CMDLINE_OPTION_STRING, &opt_log_level},
    {nullptr, "help", nullptr, "display this help and exit", KIVO_CMDLINE_OPTION_FLAG, &opt_help},
    {"v", "version", nullptr, "output version information and exit", KIVO_CMDLINE_OPTION_FLAG,
     &opt_version},
};
constexpr uint32_t kBuiltinCount = sizeof(kBuiltin) / sizeof(kBuiltin[0]);

// The built-in records followed by the caller's, with one terminator; null
// when memory is exhausted. Freed with kivo_mem_free.
kivo_cmdline_option_t *merged_table(const kivo_cmdline_option_t *options) {
  uint32_t extra = kivo_cmdline_option_count(options);
  // Five built-in records and, say, three from the caller need 5 + 3 + 1 = 9 records.
  auto *table = static_cast<kivo_cmdline_option_t *>(
      kivo_mem_alloc(sizeof(kivo_cmdline_option_t) * (kBuiltinCount + extra + 1)));
  if (table == nullptr) return nullptr;
  memcpy(table, kBuiltin, sizeof(kBuiltin));
  if (extra > 0) memcpy(table + kBuiltinCount, options, sizeof(kivo_cmdline_option_t) * extra);
  return table;  // zero-filled: the last record is the terminator
}

// "/opt/bin/app" gives "app", and a path without a slash comes back whole. The result points into
// the path, so it must not be freed and lives only as long as the path does.
const char *base_name(const char *path) {
  if (path == nullptr) return kivo_process_get_short_name();
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void print_text(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

}  // namespace

extern "C" {

// Returns 0 on success, -1 when another instance runs, -2 when the app id it needs is null, -3
// after printing the version, -4 on a usage error and -5 when the switch to the background fails.
// The instance check precedes the arguments, so even --version gives -1 while another instance is
// running.
int32_t kivo_process_parse_cmdline(int argc, char **argv, const char *app_id, const char *version,
                                   const char *revision, bool single_instance,
                                   const char **config_file) {
  if (single_instance) {
    if (app_id == nullptr) return -2;
    if (!kivo_process_is_first_instance(app_id)) {
      KIVO_FATAL("an instance is already running!\n");
      return -1;
    }
    kivo::internal::process_set_app_id(app_id);
  }
  const char *name = base_name(argc > 0 && argv != nullptr ? argv[0] : nullptr);
  if (argc < 2 || argv == nullptr) return 0;
  bool daemon = false;
  const char *level = nullptr;
  bool usage_error = false;
  // Arguments that match no option are skipped without a message. The first usage error ends the
  // walk.
  for (int i = 1; i < argc && !usage_error; ++i) {
    const char *a = argv[i];
    if (a == nullptr) continue;
    if (strcmp(a, "--version") == 0 || strcmp(a, "-v") == 0) {
      kivo_process_print_version(name, version, revision);
      return -3;
    } else if (strcmp(a, "-d") == 0) {
      daemon = true;
    } else if (strcmp(a, "-f") == 0) {
      // A caller that passes no config_file does not support -f, so the option is then a usage
      // error, just like a missing file name. The name is stored at once, so it can be set even if
      // a later argument leads to -4.
      if (config_file == nullptr || i + 1 >= argc || argv[i + 1] == nullptr) {
        usage_error = true;
      } else {
        *config_file = argv[++i];
      }
    } else if (strcmp(a, "-log") == 0) {
      if (i + 1 >= argc || argv[i + 1] == nullptr || !is_level_name(argv[i + 1])) {
        usage_error = true;
      } else {
        level = argv[++i];
      }
    } else if (strcmp(a, "-t") == 0) {
      // The serial traffic trace; the serial module owns the switch.
      kivo::internal::switch_traffic_trace(true);
    }
  }
  if (usage_error) {
    kivo_process_print_version(name, version, revision);
    kivo_process_print_usage(name, config_file != nullptr);
    return -4;
  }
  // Done only after every argument was accepted, so a usage error is reported before the process
  // goes to the background.
  if (daemon && !kivo_process_set_run_in_background()) {
    KIVO_FATAL("cannot set process as a daemon!\n");
    return -5;
  }
  // The last argument makes the option win over a value already in the environment.
  if (level != nullptr) setenv("KIVO_LOG_LEVEL", level, 1);
  return 0;
}

// On success returns a bit mask of the positional arguments, bit i for argv[i]: positionals at 1
// and 3 give 2 + 8 = 10, and none gives 0. Help and version end with an error code as failures do,
// so the caller cannot take them for a normal start.
int32_t kivo_process_parse_cmdline_ex(int argc, char **argv, const char *app_id,
                                      const char *version, const char *revision,
                                      bool single_instance, const char **config_file,
                                      const kivo_cmdline_option_t *options, bool allow_positional) {
  const char *name = kivo_process_get_short_name();
  // Each parse starts from the defaults: a flag left from an earlier call
  // must not end the program.
  opt_daemon = opt_help = opt_version = false;
  opt_config = opt_log_level = nullptr;
  kivo_cmdline_option_t *table = merged_table(options);
  RVON(table, KIVO_ERRLN);
  kivo::internal::CmdlineResult r = kivo::internal::cmdline_parse(argc, argv, table, false);
  // The table is needed only during the parse; the values now sit in the opt_ variables.
  kivo_mem_free(table);
  if (!r.ok) {
    kivo_process_print_version(name, version, revision);
    // Takes the caller's options, not the merged table, because the listing adds the built-in
    // records itself.
    kivo_process_print_usage_ex(name, options);
    return r.error;
  }
  // The result is signed: bit 31 of the mask would read as a failure.
  if ((r.positional & 0x80000000u) != 0) {
    KIVO_ERROR("positional argument at index 31 is not supported");
    return KIVO_ERRLN;
  }
  if (r.positional != 0 && !allow_positional) {
    printf("%s: invalid options -- ", name);
    // The limit of 32 keeps the shift within the width of the mask.
    for (int i = 1; i < argc && i < 32; ++i) {
      if ((r.positional & (1u << i)) != 0) printf("'%s' ", argv[i]);
    }
    printf("\nTry '%s --help' for more information.\n", kivo_process_get_short_name());
    fflush(stdout);
    return KIVO_ERRLN;
  }
  // Help and version come before the instance and daemon steps, so they work while another
  // instance runs. A refused positional argument is reported ahead of them.
  if (opt_help) {
    kivo_process_print_usage_ex(name, options);
    return KIVO_ERRLN;
  }
  if (opt_version) {
    kivo_process_print_version(name, version, revision);
    return KIVO_ERRLN;
  }
  if (single_instance) {
    if (app_id == nullptr) return KIVO_ERRLN;
    if (!kivo_process_is_first_instance(app_id)) {
      KIVO_FATAL("another instance is already running!");
      return KIVO_ERRLN;
    }
  }
  if (opt_daemon && !kivo_process_set_run_in_background()) {
    KIVO_FATAL("cannot set process as a daemon!");
    return KIVO_ERRLN;
  }
  if (opt_log_level != nullptr) {
    if (!is_level_name(opt_log_level)) {
      KIVO_ERROR("invalid log-level %s", opt_log_level);
      return KIVO_ERRLN;
    }
    KIVO_DEBUG("set %s = %s", "KIVO_LOG_LEVEL", opt_log_level);
    // The environment variable is inherited by child processes; the call after it hands the level
    // to the log module directly.
    setenv("KIVO_LOG_LEVEL", opt_log_level, 1);
    kivo_log_level_set_as_str(opt_log_level);
  }
  // Written even when no config option was given: a default the caller stored there is replaced by
  // null. The hand-written parser leaves it untouched in that case.
  if (config_file != nullptr) *config_file = opt_config;
  return (int32_t)r.positional;
}

// Lists the options of the hand-written parser only. Its with_config argument must agree with
// whether -f is accepted, which is why that parser passes config_file != nullptr.
void kivo_process_print_usage(const char *name, bool with_config) {
  printf("usage: %s [OPTIONS]\n", name ? name : "");
  print_text(
      "\n"
      "Valid options:\n"
      "  -d                                        : run program as a daemon\n");
  if (with_config)
    print_text("  -f <config-file>                          : specify a config file\n");
  print_text(
      "  -log <DEBUG|TRACE|INFO|WARN|ERROR|FATAL>  : set log level, default is WARN\n"
      "  -t                                        : log serial port (if any) traffic\n"
      "  -v|--version                              : show program version information\n");
}

// Merges the tables afresh, so it can be called without a parse. When memory runs out, only the
// heading is printed.
void kivo_process_print_usage_ex(const char *name, const kivo_cmdline_option_t *options) {
  printf("Usage: %s [OPTIONS]...\n\nAvailable options:\n", name ? name : "");
  fflush(stdout);
  kivo_cmdline_option_t *table = merged_table(options);
  if (table == nullptr) {
    KIVO_ERROR("no memory for the usage listing");
    return;
  }
  kivo_cmdline_option_print(table);
  kivo_mem_free(table);
}

// A null or empty revision drops the "rev" part: "app 1.2 rev 7" becomes "app 1.2". A null name or
// version prints as empty text.
void kivo_process_print_version(const char *name, const char *version, const char *revision) {
  if (revision != nullptr && revision[0] != '\0') {
    printf("%s %s rev %s\n", name ? name : "", version ? version : "", revision);
  } else {
    printf("%s %s\n", name ? name : "", version ? version : "");
  }
  fflush(stdout);
}

}  // extern "C"
