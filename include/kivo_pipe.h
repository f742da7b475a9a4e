/**
 * @file kivo_pipe.h
 * @brief Named pipes: a two-way byte channel between two processes made of two FIFOs,
 * "/tmp/kivo_pipe_NAME_rd" and "/tmp/kivo_pipe_NAME_wr".
 */
#ifndef KIVO_PIPE_H_
#define KIVO_PIPE_H_

#include "kivo.h"

KIVO_BEGIN_DECLS

/* Results of kivo_pipe_read and kivo_pipe_write besides 0. */
#define KIVO_PIPE_ERROR (-1) /* error, or nothing can be done now */
#define KIVO_PIPE_END (-2)   /* read: no writer; write: nothing written */
#define KIVO_PIPE_BAD_HANDLE (-3)

/**
 * @brief Starts the named-pipe module; kivo_init() calls it. Only traces.
 * @return true.
 */
KIVO_API bool kivo_pipe_init(void);
/** @brief Module table entry; logs only. */
KIVO_API void kivo_pipe_uninit(void);

/**
 * @brief Makes (or reuses) the two FIFOs of `name` and opens the creator's
 * side: it reads "_rd" and writes "_wr".
 * @param name non-empty, without '/', short enough that both paths fit in
 * 108 bytes.
 * @return a pipe handle (type 20), or KIVO_INVALID_HANDLE on a bad name, a
 * path that is not a FIFO owned by us or root (links are not followed), or a
 * system error. The write end opens as soon as the peer's read end exists,
 * at the latest on the first write.
 */
KIVO_API kivo_handle_t kivo_pipe_create(const char *name);
/**
 * @brief The opener's side of `name`: reads "_wr", writes "_rd"; either
 * side may come first.
 * @return a pipe handle (type 20), or KIVO_INVALID_HANDLE as for
 * kivo_pipe_create.
 */
KIVO_API kivo_handle_t kivo_pipe_open(const char *name);

/**
 * @brief One non-blocking read.
 * @return 0 with the count in *read_count (when given); -1 on an error or
 * when no data are there yet; -2 when no writer holds the other end; -3 for
 * a null handle.
 */
KIVO_API int kivo_pipe_read(kivo_handle_t handle, void *buffer, uint32_t size,
                            uint32_t *read_count);
/**
 * @brief One non-blocking write.
 * @return 0 with the count in *written_count (when given); -1 on an error, a
 * full FIFO, a reader that went away (no signal is raised), or a peer that
 * has not opened its side yet; -2 when nothing was written; -3 for a null
 * handle.
 */
KIVO_API int kivo_pipe_write(kivo_handle_t handle, const void *buffer, uint32_t size,
                             uint32_t *written_count);
/** @brief Closes both ends and removes the FIFOs this handle made; null is
 * ignored. Also reached through kivo_close_handle. */
KIVO_API void kivo_pipe_destroy(kivo_handle_t handle);

KIVO_END_DECLS

#endif /* KIVO_PIPE_H_ */
