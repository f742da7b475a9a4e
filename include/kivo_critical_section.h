/**
 * @file kivo_critical_section.h
 * @brief Critical sections: recursive in-process locks. The owner may enter again; the section
 * is free after as many leaves as enters.
 */
#ifndef KIVO_CRITICAL_SECTION_H_
#define KIVO_CRITICAL_SECTION_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

KIVO_API bool kivo_critical_section_init(void);
KIVO_API void kivo_critical_section_uninit(void);

/* A new critical section, or null when memory is exhausted. */
KIVO_API kivo_handle_t kivo_critical_section_create(void);
/* Null is ignored. Also reached through kivo_close_handle. */
KIVO_API void kivo_critical_section_destroy(kivo_handle_t handle);
/* Null is ignored. */
KIVO_API void kivo_critical_section_enter(kivo_handle_t handle);
KIVO_API void kivo_critical_section_leave(kivo_handle_t handle);
/* True when taken without waiting; false for null or when another thread
 * holds it. */
KIVO_API bool kivo_critical_section_try(kivo_handle_t handle);

/* Debug twins: log the caller's position around the operation. */
KIVO_API void kivo_critical_section_enter_dbg(const char *file, int32_t line, const char *func,
                                              kivo_handle_t handle);
KIVO_API void kivo_critical_section_leave_dbg(const char *file, int32_t line, const char *func,
                                              kivo_handle_t handle);

#define KIVO_CRITICAL_SECTION_ENTER_DBG(h) \
  kivo_critical_section_enter_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h))
#define KIVO_CRITICAL_SECTION_LEAVE_DBG(h) \
  kivo_critical_section_leave_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h))

KIVO_END_DECLS

#endif /* KIVO_CRITICAL_SECTION_H_ */
