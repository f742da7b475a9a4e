/**
 * @file kivo_dll.h
 * @brief Dynamic libraries: a handle around the system's dynamic loader.
 */
#ifndef KIVO_DLL_H_
#define KIVO_DLL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the dynamic-library module; kivo_init() calls it. Does nothing.
 * @return true.
 */
KIVO_API bool kivo_dll_init(void);
/** @brief Stops the dynamic-library module; kivo_uninit() calls it. Does nothing. */
KIVO_API void kivo_dll_uninit(void);

/**
 * @brief Opens a shared object with every symbol bound at once (RTLD_NOW).
 * @param file_name A path, or a bare name searched for as the system loader does (the
 *                  executable's RUNPATH, LD_LIBRARY_PATH, the loader's cache); null fails.
 * @return The handle, owned by the caller (kivo_dll_close() or kivo_close_handle()); null for null,
 * when memory is exhausted, or when the loader refuses (an ERROR line with its message).
 * Thread-safe.
 */
KIVO_API kivo_handle_t kivo_dll_load(const char *file_name);
/**
 * @brief kivo_dll_load() after an INFO line naming the caller; reached through
 * KIVO_DLL_LOAD_DBG().
 * @param file_name   As for kivo_dll_load().
 * @param caller_file The caller's source file (may be null).
 * @param caller_line The caller's line.
 * @return As kivo_dll_load().
 */
KIVO_API kivo_handle_t kivo_dll_load_dbg(const char *file_name, const char *caller_file,
                                         int32_t caller_line);
/**
 * @brief The address of a symbol of the library.
 * @param handle      The library.
 * @param symbol_name The symbol; null fails.
 * @return The address; null for null arguments or when the library lacks the symbol (a TRACE
 * line). Thread-safe.
 */
KIVO_API void *kivo_dll_get_function(kivo_handle_t handle, const char *symbol_name);
/**
 * @brief Closes the library (its code may be unloaded) and frees the handle; null is ignored. Also
 * reached through kivo_close_handle(). No address from it may be used afterwards.
 * @param handle The library.
 */
KIVO_API void kivo_dll_close(kivo_handle_t handle);

KIVO_END_DECLS

#define KIVO_DLL_LOAD_DBG(name) kivo_dll_load_dbg((name), KIVO_FILE_NAME, __LINE__)

#endif /* KIVO_DLL_H_ */
