/**
 * @file kivo_process.h
 * @brief Process control: the exit event set by the termination signals,
 * single instance, background mode, names and environment, the standard
 * command line with its usage and version texts, and the health monitor.
 */
#ifndef KIVO_PROCESS_H_
#define KIVO_PROCESS_H_

#include "kivo.h"
#include "kivo_cmdline.h"

KIVO_BEGIN_DECLS

/**
 * @brief Installs the signal handlers (SIGTERM, SIGINT, SIGQUIT; SIGPIPE
 * ignored; SIGUSR1/SIGUSR2 switch the serial traffic trace) and creates the
 * exit event. Called by kivo_init().
 * @return false when a handler or the event cannot be set up.
 */
KIVO_API bool kivo_process_init(void);
/** @brief Releases the application id and the exit event; termination
 * signals get their default action again. Called by kivo_uninit(). */
KIVO_API void kivo_process_uninit(void);

/**
 * @brief Hands the termination signals over to the library (from the first
 * call on) and waits for one.
 *
 * Until the first call a termination signal ends the process as usual.
 * From then on each of the first three sets the exit event; the fourth ends
 * the process. The signal handler itself only counts and wakes a thread of
 * the library, which sets the event.
 *
 * @param timeout_ms Milliseconds to wait; 0 only tests, KIVO_WAIT_FOREVER
 * waits without limit.
 * @return true once a termination signal has arrived (the event stays set);
 * false on time-out, or after sleeping the time-out when the library is not
 * initialised.
 */
KIVO_API bool kivo_process_is_terminated(uint32_t timeout_ms);

/**
 * @brief Takes the single-instance lock "/tmp/kivo_proc_NAME.pid".
 *
 * The file is shared by every user (mode 0666, never deleted): only its
 * advisory lock counts. It is opened without following links and never
 * truncated; one left by another user is taken as it is (read-only when it
 * may not be written), while a link, FIFO, directory or device at the name
 * is refused. It is locked with flock, which a daemon fork keeps. The
 * descriptor stays open for the life of the process.
 *
 * @param name The instance name: not null, no '/', not so long that the
 * path would be cut.
 * @return true when this process now holds the lock; false when another
 * process holds it (WARN "another instance is running with name %s"), or
 * the name or file is refused. On false errno tells which: EWOULDBLOCK
 * another process holds the lock, EINVAL an invalid name, ENAMETOOLONG a
 * name too long for the path, any other value why the file could not be
 * opened or locked (ELOOP a link, EPERM no regular file).
 */
KIVO_API bool kivo_process_is_first_instance(const char *name);

/**
 * @brief Turns the process into a daemon: a new session without terminal,
 * working directory "/", descriptors 0, 1 and 2 on the null device. The
 * calling process exits; its child returns. Log output goes to the system
 * log from then on. Warns when managed threads of the library already run:
 * they do not survive the fork.
 * @return true in the daemon; false when a step failed (the process may
 * have lost its terminal already).
 */
KIVO_API bool kivo_process_set_run_in_background(void);
/** @brief Whether the process has become a daemon.
 * @return true after a successful kivo_process_set_run_in_background(). Thread-safe. */
KIVO_API bool kivo_process_is_run_in_background(void);

/** @brief The program name as invoked.
 * @return argv[0] as the program was started; never null. */
KIVO_API const char *kivo_process_get_name(void);
/** @brief The program's short name.
 * @return The last path component of the program name; never null. */
KIVO_API const char *kivo_process_get_short_name(void);
/** @brief The process id.
 * @return getpid(). */
KIVO_API int32_t kivo_process_get_id(void);
/** @brief The application id.
 * @return The name taken by kivo_process_parse_cmdline() for its
 * single-instance check, else the short name. Never null; valid until
 * kivo_process_uninit(). */
KIVO_API const char *kivo_process_get_app_id(void);

/** @brief getenv(3).
 * @return The value, or null when unset or `name` is null. Not safe against concurrent setters. */
KIVO_API const char *kivo_process_get_env(const char *name);
/** @brief setenv(3); `overwrite` 0 keeps an existing value.
 * @return 0, or -1 (null or invalid name or value, no memory). */
KIVO_API int32_t kivo_process_set_env(const char *name, const char *value, int32_t overwrite);
/** @brief clearenv(3): removes every environment variable.
 * @return 0, or non-zero on failure. */
KIVO_API int32_t kivo_process_clear_env(void);

/**
 * @brief Parses the traditional command line: "-d" (daemon), "-f FILE",
 * "-log LEVEL", "-t" (serial traffic trace), "-v"/"--version"; other
 * arguments are ignored. Call before kivo_init(): a level is handed on
 * through the "KIVO_LOG_LEVEL" environment variable.
 *
 * @param single_instance When true, `app_id` names the single-instance lock
 * and becomes the application id.
 * @param config_file Null, or where a pointer into argv to the "-f" value
 * is stored.
 * @return 0 to go on; -1 another instance runs, -2 no app_id, -3 the
 * version was printed, -4 usage error (version and usage printed), -5 the
 * process could not become a daemon.
 */
KIVO_API int32_t kivo_process_parse_cmdline(int argc, char **argv, const char *app_id,
                                            const char *version, const char *revision,
                                            bool single_instance, const char **config_file);

/**
 * @brief Parses the command line with the built-in options (-d/--daemon,
 * -f/--config=FILE, --log-level=LEVEL, --help, -v/--version) followed by
 * the caller's `options` (may be null), as kivo_cmdline_option_parse() does.
 *
 * @param allow_positional Whether positional arguments are accepted; when
 * false they are listed in an "invalid options" text and the call fails.
 * @return The positional-argument mask (>= 0) to go on. Negative to end the
 * program: a parse error (version and usage printed), refused positional
 * arguments (also one at index 31, whose bit would be the sign), --help or
 * --version printed, another instance running, no daemon, an invalid
 * --log-level. A valid level takes effect at once.
 */
KIVO_API int32_t kivo_process_parse_cmdline_ex(int argc, char **argv, const char *app_id,
                                               const char *version, const char *revision,
                                               bool single_instance, const char **config_file,
                                               const kivo_cmdline_option_t *options,
                                               bool allow_positional);

/** @brief Prints the usage text of kivo_process_parse_cmdline() to
 * standard output; the "-f" line only when `with_config`. */
KIVO_API void kivo_process_print_usage(const char *name, bool with_config);
/** @brief Prints the usage text of kivo_process_parse_cmdline_ex(): the
 * built-in options followed by `options` (may be null). */
KIVO_API void kivo_process_print_usage_ex(const char *name, const kivo_cmdline_option_t *options);
/** @brief Prints "NAME VERSION rev REVISION\n", or "NAME VERSION\n" when
 * `revision` is null or empty. */
KIVO_API void kivo_process_print_version(const char *name, const char *version,
                                         const char *revision);

/**
 * @brief Starts the process watchdog with `timeout_ms` (kivo_wdt_set_timeout()).
 * @return 0, or a negative KIVO_ERRLN value when the watchdog refuses.
 */
KIVO_API int32_t kivo_process_health_monitor_start(uint32_t timeout_ms);
/** @brief Tells the watchdog the process is alive (kivo_wdt_kick()). */
KIVO_API void kivo_process_health_update(void);
/** @brief Stops the watchdog (a time-out of 0). */
KIVO_API void kivo_process_health_monitor_stop(void);

KIVO_END_DECLS

#endif /* KIVO_PROCESS_H_ */
