// Files the process module keeps in directories that every user may write
// (/tmp): the single-instance file, the level directory and level files.
//
// Another user may plant a link or a file of their own at any of these
// names. Nothing here follows a link at the last component, modes are set
// through the descriptor, and files another user owns are refused.
#ifndef KIVO_PROC_FILES_H_
#define KIVO_PROC_FILES_H_

#include <sys/types.h>

namespace kivo::internal::proc_files {

// Makes the directory `dir` with exactly `mode`, or checks the one there:
// used only when lstat shows a real directory owned by root or us, or a
// sticky one of another owner (then with a WARN). -1 with errno otherwise.
int make_dir(const char *dir, mode_t mode);

// Opens `path` (O_RDONLY, O_WRONLY or O_RDWR in `access`), creating it
// exclusively with exactly `mode` when `create` and it is missing. An
// existing entry must be a regular file owned by root or us: it is checked
// through an O_PATH descriptor before it is opened for use, so a planted
// FIFO cannot block us. Close-on-exec. -1 with errno on failure (ELOOP for
// a link, EPERM for a foreign or special file).
int open_file(const char *path, int access, bool create, mode_t mode, bool *created = nullptr);

}  // namespace kivo::internal::proc_files

#endif  // KIVO_PROC_FILES_H_
