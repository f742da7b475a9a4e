/**
 * @file kivo_dll.h
 * @brief Dynamic libraries: a handle around the system's dynamic loader.
 */
#ifndef KIVO_DLL_H_
#define KIVO_DLL_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_dll_init(void);
KIVO_API void kivo_dll_uninit(void);

/* Opens a shared object with every symbol bound now; a bare name is searched
 * for as the system loader does. */
KIVO_API kivo_handle_t kivo_dll_load(const char *file_name);
KIVO_API kivo_handle_t kivo_dll_load_dbg(const char *file_name, const char *caller_file,
                                         int32_t caller_line);
/* Address of `symbol_name`, or null when the library lacks it. */
KIVO_API void *kivo_dll_get_function(kivo_handle_t handle, const char *symbol_name);
KIVO_API void kivo_dll_close(kivo_handle_t handle);

KIVO_END_DECLS

#define KIVO_DLL_LOAD_DBG(name) kivo_dll_load_dbg((name), KIVO_FILE_NAME, __LINE__)

#endif /* KIVO_DLL_H_ */
