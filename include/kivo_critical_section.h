/**
 * @file kivo_critical_section.h
 * @brief Critical sections: recursive in-process locks. The owner may enter again; the section
 * is free after as many leaves as enters.
 */
#ifndef KIVO_CRITICAL_SECTION_H_
#define KIVO_CRITICAL_SECTION_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the critical-section module; kivo_init() calls it. Only traces.
 * @return true. Not thread-safe: called once from kivo_init().
 */
KIVO_API bool kivo_critical_section_init(void);
/** @brief Stops the critical-section module; kivo_uninit() calls it. Only traces. */
KIVO_API void kivo_critical_section_uninit(void);

/**
 * @brief A new recursive in-process lock, free.
 * @return The handle, owned by the caller (kivo_critical_section_destroy() or
 * kivo_close_handle()); null when memory or the platform's lock is exhausted.
 */
KIVO_API kivo_handle_t kivo_critical_section_create(void);
/**
 * @brief Destroys a critical section; null is ignored. Also reached through kivo_close_handle().
 * @param handle The section; no thread may hold it or wait for it.
 */
KIVO_API void kivo_critical_section_destroy(kivo_handle_t handle);
/**
 * @brief Takes the section, waiting without limit; the owner may enter again (recursive).
 * @param handle The section; null is ignored. Each enter needs one kivo_critical_section_leave().
 * Thread-safe: this is what it is for.
 */
KIVO_API void kivo_critical_section_enter(kivo_handle_t handle);
/**
 * @brief Leaves the section once; it is free after as many leaves as enters.
 * @param handle The section, held by the calling thread; null is ignored.
 */
KIVO_API void kivo_critical_section_leave(kivo_handle_t handle);
/**
 * @brief Takes the section only when that needs no waiting.
 * @param handle The section.
 * @return true when taken (also when the caller already holds it, as a nested enter); false for a
 * null handle or when another thread holds it. Thread-safe.
 */
KIVO_API bool kivo_critical_section_try(kivo_handle_t handle);

/**
 * @brief kivo_critical_section_enter() with DEBUG lines before and after that name the caller.
 * Reached through KIVO_CRITICAL_SECTION_ENTER_DBG(), which passes the caller's position.
 * @param file   The caller's source file (may be null).
 * @param line   The caller's line.
 * @param func   The caller's function (may be null).
 * @param handle The section; null is ignored.
 */
KIVO_API void kivo_critical_section_enter_dbg(const char *file, int32_t line, const char *func,
                                              kivo_handle_t handle);
/**
 * @brief kivo_critical_section_leave() followed by a DEBUG line that names the caller.
 * Reached through KIVO_CRITICAL_SECTION_LEAVE_DBG().
 * @param file   The caller's source file (may be null).
 * @param line   The caller's line.
 * @param func   The caller's function (may be null).
 * @param handle The section; null is ignored.
 */
KIVO_API void kivo_critical_section_leave_dbg(const char *file, int32_t line, const char *func,
                                              kivo_handle_t handle);

#define KIVO_CRITICAL_SECTION_ENTER_DBG(h) \
  kivo_critical_section_enter_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h))
#define KIVO_CRITICAL_SECTION_LEAVE_DBG(h) \
  kivo_critical_section_leave_dbg(KIVO_FILE_NAME, __LINE__, __func__, (h))

KIVO_END_DECLS

#endif /* KIVO_CRITICAL_SECTION_H_ */
