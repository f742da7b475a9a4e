/**
 * @file kivo_shmx.h
 * @brief Shared-memory block allocator: one named segment made a heap that
 * several processes use at once. The creator owns the heap; up to
 * `max_user_count` visitors open it by name. Blocks are named across
 * processes by 32-bit offsets from the start of the data area (0 stands for
 * null), since each process maps the segment at its own address.
 */
#ifndef KIVO_SHMX_H_
#define KIVO_SHMX_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/**
 * @brief Starts the module; kivo_init() calls it.
 * @return true.
 */
KIVO_API bool kivo_shmx_init(void);
/** @brief Stops the module; kivo_uninit() calls it. */
KIVO_API void kivo_shmx_uninit(void);

/**
 * @brief Creates the heap `name` (a shared memory segment and a named
 *        semaphore of that name) and starts its service thread
 *        "shmx_blk_alloc_proc"; the caller is its creator, user id 0.
 * @param name 1 to 107 characters.
 * @param size bytes available to blocks.
 * @param meta_zone_size bytes of a zeroed zone for the application.
 * @param max_user_count how many visitors may have it open at once.
 * @return the handle (type 24), or null: a bad name, sizes whose sum does not
 *         fit 32 bits, a heap of that name a live creator holds, or a system
 *         failure (logged). Thread-safe.
 */
KIVO_API kivo_handle_t kivo_shmx_create(const char *name, uint32_t size, uint32_t meta_zone_size,
                                        uint32_t max_user_count);
/**
 * @brief Opens the heap `name` as a visitor and claims a user id (that of a
 *        visitor that died is taken over).
 * @return the handle, or null: no such heap, a header that does not fit its
 *         segment, no user id free (all logged).
 */
KIVO_API kivo_handle_t kivo_shmx_open(const char *name);
/**
 * @brief Closes a heap handle; also reached through kivo_close_handle(). The
 *        creator stops its service thread and removes the heap (mappings of
 *        others live on); a visitor gives its reserved blocks back to the
 *        creator and frees its user id.
 * @return false for null or a handle of another kind.
 */
KIVO_API bool kivo_shmx_destroy(kivo_handle_t shmx);

/**
 * @brief Allocates a block of `size` zeroed data bytes. The creator takes it
 *        from the heap directly; a visitor reuses one of its freed blocks or
 *        asks the creator (waiting at most 10 s). Thread-safe.
 * @return the data, or null: the heap is exhausted, all request slots are
 *         busy, or the creator does not answer.
 */
KIVO_API void *kivo_shmx_blk_alloc(kivo_handle_t shmx, uint32_t size);
/**
 * @brief kivo_shmx_blk_alloc() that logs the result at `level` with the
 *        caller's position.
 * @return as kivo_shmx_blk_alloc().
 */
KIVO_API void *kivo_shmx_blk_alloc_dbg(kivo_handle_t shmx, uint32_t size, int32_t level,
                                       const char *file, int32_t line, const char *func);
/**
 * @brief Frees a block of this heap, whoever allocated it. A block freed
 *        twice, or a pointer into no block, is logged and left alone. A
 *        visitor keeps its own blocks for reuse and sends others' to the
 *        creator. Null is ignored.
 */
KIVO_API void kivo_shmx_blk_free(kivo_handle_t shmx, void *ptr);
/** @brief Frees the block whose data lie at `offset`; 0 is ignored. */
KIVO_API void kivo_shmx_blk_free_offset(kivo_handle_t shmx, uint32_t offset);
/** @brief kivo_shmx_blk_free() that logs at `level` with the caller's position. */
KIVO_API void kivo_shmx_blk_free_dbg(kivo_handle_t shmx, void *ptr, int32_t level, const char *file,
                                     int32_t line, const char *func);
/**
 * @brief The size last requested for the block holding `ptr`.
 * @return the size; 0 for null.
 */
KIVO_API uint32_t kivo_shmx_blk_data_size(const void *ptr);

/**
 * @brief The offset of `ptr` from the data area.
 * @return the offset; 0 for null or a pointer outside the heap.
 */
KIVO_API uint32_t kivo_shmx_offset_from_ptr(kivo_handle_t shmx, const void *ptr);
/**
 * @brief The pointer at `offset` in this process's mapping.
 * @return the pointer; null for 0 or an offset outside the heap.
 */
KIVO_API void *kivo_shmx_offset_to_ptr(kivo_handle_t shmx, uint32_t offset);

/**
 * @brief Takes the lock of the block holding `ptr`, shared by all processes;
 *        a lock whose holder died is taken over.
 * @return true when taken; false for null or a failure (logged).
 */
KIVO_API bool kivo_shmx_blk_lock(void *ptr);
/** @brief Releases the block lock the calling thread holds. */
KIVO_API void kivo_shmx_blk_unlock(void *ptr);
/**
 * @brief kivo_shmx_blk_lock() logged at `level` around the call.
 * @return as kivo_shmx_blk_lock().
 */
KIVO_API bool kivo_shmx_blk_lock_dbg(void *ptr, int32_t level, const char *file, int32_t line,
                                     const char *func);
/** @brief kivo_shmx_blk_unlock() logged at `level` around the call. */
KIVO_API void kivo_shmx_blk_unlock_dbg(void *ptr, int32_t level, const char *file, int32_t line,
                                       const char *func);

/**
 * @brief The caller's user id.
 * @return 0 for the creator (and for null), 1 to max_user_count for a visitor.
 */
KIVO_API uint32_t kivo_shmx_user_id(kivo_handle_t shmx);
/**
 * @brief The meta zone.
 * @return its start in this process's mapping; null for null.
 */
KIVO_API void *kivo_shmx_meta_zone_ptr(kivo_handle_t shmx);
/**
 * @brief The bytes of the data area available to blocks.
 * @return the size; 0 for null.
 */
KIVO_API uint32_t kivo_shmx_size(kivo_handle_t shmx);
/**
 * @brief The meta zone's size.
 * @return the size; 0 for null.
 */
KIVO_API uint32_t kivo_shmx_meta_zone_size(kivo_handle_t shmx);

/**
 * @brief Creates an event in the heap that every process of it can set and
 *        wait for; its mutex is robust (a holder that dies does not block
 *        the others). Waiters sleep on a futex word in bytes 4-7 of the
 *        event's record, not on the record's condition variable, so a
 *        waiter that dies holds nothing; every process of one heap must run
 *        a library that waits this way, since a process waiting on the
 *        condition variable is not woken by a set.
 * @return its offset, 0 when no block could be had.
 */
KIVO_API uint32_t kivo_shmx_event_create(kivo_handle_t shmx, bool manual_reset, bool initial_state);
/** @brief Destroys an event; nobody may wait on it. */
KIVO_API void kivo_shmx_event_destroy(kivo_handle_t shmx, uint32_t offset);
/**
 * @brief Signals the event: all waiters of a manual-reset event, one of an
 *        auto-reset one.
 * @return false for a bad offset or a failure (logged).
 */
KIVO_API bool kivo_shmx_event_set(kivo_handle_t shmx, uint32_t offset);
/**
 * @brief Clears the event's signal.
 * @return false for a bad offset or a failure (logged).
 */
KIVO_API bool kivo_shmx_event_reset(kivo_handle_t shmx, uint32_t offset);
/**
 * @brief Waits for the event, at most `timeout_ms` (KIVO_WAIT_FOREVER: no
 *        limit, 0: a single try); an auto-reset event is cleared by the wait
 *        that sees it.
 * @return true when it was signalled.
 */
KIVO_API bool kivo_shmx_event_wait(kivo_handle_t shmx, uint32_t offset, uint32_t timeout_ms);

/**
 * @brief Writes a usage report ("total = ..., usage = ...%, [counts of the
 *        16 class lists]"), thousands grouped as the environment's locale
 *        says.
 * @return the characters written (without the terminator); 0 for null.
 */
KIVO_API int32_t kivo_shmx_info_print(kivo_handle_t shmx, char *buffer, uint32_t buffer_size);

#define KIVO_SHMX_BLK_ALLOC_DBG(h, size, level) \
  kivo_shmx_blk_alloc_dbg((h), (size), (level), KIVO_FILE_NAME, __LINE__, __func__)
#define KIVO_SHMX_BLK_FREE_DBG(h, ptr, level) \
  kivo_shmx_blk_free_dbg((h), (ptr), (level), KIVO_FILE_NAME, __LINE__, __func__)
#define KIVO_SHMX_BLK_LOCK_DBG(ptr, level) \
  kivo_shmx_blk_lock_dbg((ptr), (level), KIVO_FILE_NAME, __LINE__, __func__)
#define KIVO_SHMX_BLK_UNLOCK_DBG(ptr, level) \
  kivo_shmx_blk_unlock_dbg((ptr), (level), KIVO_FILE_NAME, __LINE__, __func__)

KIVO_END_DECLS

#endif /* KIVO_SHMX_H_ */
