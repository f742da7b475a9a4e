/**
 * @file kivo_sys.h
 * @brief System information and directories: the device's identity, the
 * product's directories, and a runner for shell commands. Values gathered at
 * start-up and cached values are owned by the library and live until the
 * process ends; callers never free them. Every function is thread-safe.
 */
#ifndef KIVO_SYS_H_
#define KIVO_SYS_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/** @brief Directory kinds of kivo_sys_get_directory. */
#define KIVO_SYS_DIR_PROCESS 1
#define KIVO_SYS_DIR_FENMARSH_BIN 31
#define KIVO_SYS_DIR_FENMARSH_PROJECT 32
#define KIVO_SYS_DIR_STUDIO 51
#define KIVO_SYS_DIR_STUDIO_VAR 52

/**
 * @brief Gathers the device identity (model, host name, machine ids), turns
 *        core dumps off and reads "KIVO_WDT_DISABLED"; called by kivo_init.
 * @return true.
 */
KIVO_API bool kivo_sys_init(void);
/** @brief Releases the watchdog binding; cached values stay. */
KIVO_API void kivo_sys_uninit(void);

/**
 * @brief The device's model.
 * @return "CONTAINER", "VirtualMachine", the firmware's product name or
 *         "UNKNOWN_MODEL"; never null.
 */
KIVO_API const char *kivo_sys_get_model_name(void);
/**
 * @brief The host name as it was at start-up.
 * @return the name, or "NONAME"; never null.
 */
KIVO_API const char *kivo_sys_get_machine_name(void);
/**
 * @brief The machine id, stable across restarts.
 * @return 32 lowercase hexadecimal digits (32 zeros when it cannot be
 *         formed); never null.
 */
KIVO_API const char *kivo_sys_get_machine_id(void);
/**
 * @brief The older form of the machine id.
 * @return 32 lowercase hexadecimal digits; never null.
 */
KIVO_API const char *kivo_sys_get_machine_id_legacy(void);
/**
 * @brief The platform's name.
 * @return the constant "x86_64-pc-linux-gnu".
 */
KIVO_API const char *kivo_sys_get_platform_name(void);
/**
 * @brief The node id.
 * @return -1 (all bits set).
 */
KIVO_API int32_t kivo_sys_get_node_id(void);
/**
 * @brief Byte order of the platform.
 * @return true.
 */
KIVO_API bool kivo_sys_is_little_endian(void);
/**
 * @brief Byte order of the platform.
 * @return false.
 */
KIVO_API bool kivo_sys_is_big_endian(void);
/**
 * @brief The calling process's id.
 * @return the id.
 */
KIVO_API int32_t kivo_sys_get_process_id(void);

/**
 * @brief Copies the executable's file name (without directory).
 * @return its length; -1 null buffer, -2 `length` below 2, -3 the
 *         executable's path cannot be read, -4 the path has no directory
 *         part, -5 the buffer cannot hold name and terminator.
 */
KIVO_API int32_t kivo_sys_get_process_name(char *buffer, uint32_t length);

/**
 * @brief The directory of a kind (KIVO_SYS_DIR_*).
 * @return the text, or null for any other kind (or no process directory).
 */
KIVO_API const char *kivo_sys_get_directory(int32_t kind);

/**
 * @brief Copies the running executable's directory.
 * @return its length, or a negative value: null buffer, `length` below 2, no
 *         directory, or a buffer too small for directory and terminator.
 */
KIVO_API int32_t kivo_sys_get_process_directory(char *buffer, uint32_t length);

/**
 * @brief The product directory: "FENMARSH_PATH", else "CORVALE_PATH", else
 *        "/opt/fenmarsh", trimmed; fixed once read.
 * @return the directory; never null.
 */
KIVO_API const char *kivo_sys_get_fenmarsh_directory(void);
/**
 * @brief The project directory.
 * @return "<product directory>/project"; never null.
 */
KIVO_API const char *kivo_sys_get_project_directory(void);
/**
 * @brief The temporary directory, read from the environment on every call.
 * @return "TMPDIR" when set and not empty, else "/tmp".
 */
KIVO_API const char *kivo_sys_get_temp_directory(void);
/**
 * @brief The safe zone's directory.
 * @return "/opt/safezone", or null on devices that keep it elsewhere.
 */
KIVO_API const char *kivo_sys_get_safezone_directory(void);
/**
 * @brief The default bundle of CA certificates.
 * @return "<project directory>/default-ca-certificates.crt"; never null.
 */
KIVO_API const char *kivo_sys_get_default_ca_file_path(void);
/**
 * @brief The product version from "<product directory>/.version", at most
 *        255 characters; fixed once read.
 * @return the version, or "" while the file cannot be read (tried again on
 *         the next call).
 */
KIVO_API const char *kivo_sys_get_fenmarsh_version(void);

/**
 * @brief The MAC address of the first physical network interface as
 *        lowercase hexadecimal pairs joined by `separator` (null or "" joins
 *        nothing). Cached per separator; thread-safe.
 * @return the text, or null when there is no such interface.
 */
KIVO_API const char *kivo_sys_get_unique_mac_addr(const char *separator);

/**
 * @brief The device's serial number, kept in the safe zone as the item ".SERIAL_NUMBER"
 *        (kivo_safe_zone_read()). Read once and cached for the process's lifetime; while the
 *        item is missing or unreadable every call tries again. Thread-safe.
 * @return the text (up to its first zero byte; owned by the library), or null while it cannot be
 *         read.
 */
KIVO_API const char *kivo_sys_get_serial_number(void);

/**
 * @brief What follows.
 * @return Whether the process runs in a virtual machine (a container counts).
 */
KIVO_API bool kivo_sys_is_virtual_machine(void);
/**
 * @brief What follows.
 * @return Whether the process runs in a container.
 */
KIVO_API bool kivo_sys_is_container(void);

/**
 * @brief Runs `command` through the shell, with default signal dispositions
 *        and none of the caller's descriptors but standard input and error.
 * @param output null, or the address of a string pointer that holds null; it
 *        receives the captured standard output (free with kivo_mem_free),
 *        or "fail to run [...]" when the command cannot be started.
 * @param timeout_ms bounds the capture (0xFFFFFFFF: none); output after it is
 *        read and discarded. The call always waits for the command to end,
 *        and never kills it.
 * @return the exit code (0 to 255), or negative: `*output` not null, the
 *         command cannot be started, killed by a signal, other ends.
 */
KIVO_API int32_t kivo_sys_command_run(const char *command, char **output, uint32_t timeout_ms);

KIVO_END_DECLS

#endif /* KIVO_SYS_H_ */
