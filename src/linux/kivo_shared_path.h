// Names in directories that other users may write (/tmp, /dev/shm).
//
// Anyone can plant a link or a directory of their own under a name we are
// about to use there, or swap one in between our check and our use. These
// helpers never follow a link at the last component, act on what they
// opened (modes and owners through the descriptor, never by name), and
// refuse what another user owns.
//
// Use:
//   if (shared_dir_make("/tmp/kivo") != 0) return fail;          // 01777
//   int fd = shared_file_open("/tmp/kivo/x.pid", O_RDWR | O_CREAT, 0644);
//   ... bind or mkfifo at a name, then:
//   shared_path_set_mode("/tmp/kivo/x.sock", S_IFSOCK, 0666);
//
// All return -1 with errno set on failure; refusals that point at another
// user's doing are logged at ERROR with the path and the reason.
#ifndef KIVO_SHARED_PATH_H_
#define KIVO_SHARED_PATH_H_

#include <sys/stat.h>
#include <sys/types.h>

namespace kivo::internal {

// Makes the directory `dir` (its last component only) with exactly `mode`,
// or checks the one that is there. An existing one is used only when lstat
// shows a real directory owned by root or by us, or a sticky directory of
// another owner (logged at WARN); anything else fails with an ERROR naming
// the problem (ENOTDIR for a link or a non-directory, EPERM for a foreign
// directory). A new directory is made 0700 and then given `mode` through
// its descriptor, so nobody can use it before it is checked. An existing
// directory of ours that lacks the sticky bit of `mode` gains it.
int shared_dir_make(const char *dir, mode_t mode = 01777);

// Opens `path` without following a link at its last component. `flags`
// holds the access mode and optionally O_CREAT, O_EXCL, O_TRUNC, O_APPEND,
// O_NONBLOCK; O_NOFOLLOW and O_CLOEXEC are always added. With O_CREAT a
// missing file is created exclusively and gets exactly `mode` through the
// descriptor (whatever the umask). An existing file (without O_EXCL) must be
// a regular file owned by us or by root, else EPERM (ELOOP for a link); it
// is checked through an O_PATH descriptor before it is opened for use (a
// planted FIFO cannot hang us) and truncated only after that check. `created`, when given, tells
// whether it is new.
int shared_file_open(const char *path, int flags, mode_t mode, bool *created = nullptr);

// A lock file that every user shares (only its advisory lock counts, its
// content is nothing): as shared_file_open with O_CREAT and without O_TRUNC,
// but an existing regular file of any owner is taken, read-only when it may
// not be written (flock works on either). Links, FIFOs, directories and
// devices are still refused. A new file gets exactly `mode`.
int shared_lock_file_open(const char *path, int flags, mode_t mode);

// Sets the mode of the entry at `path` that must be of `type` (S_IFSOCK,
// S_IFIFO, S_IFREG, S_IFDIR) and owned by us: through an O_PATH descriptor
// opened without following a link and checked with fstat, so a link renamed
// over the name is never followed. For sockets and FIFOs made by bind and
// mkfifo, which give no descriptor of the file itself.
int shared_path_set_mode(const char *path, mode_t type, mode_t mode);

// Opens the entry at `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are
// always added, so a link at its last component is never followed) and
// fills `st` through the descriptor, for the caller to check what it
// opened. -1 with errno when it cannot be opened or examined.
int shared_entry_open(const char *path, int flags, struct stat *st);

// Makes one directory `path` with exactly `mode`, setting the mode through
// a descriptor of the directory just made (checked to be a directory of
// ours), never by name. EEXIST is returned as is, for the caller to judge.
int dir_make_exact(const char *path, mode_t mode);

// Test seam: called by dir_make_exact between mkdir and the open that
// checks the new directory, where another user could swap it; null turns
// it off.
void testing_set_after_mkdir_hook(void (*hook)(const char *path));
// Test seam: called by shared_path_set_mode before it opens the entry, where
// another user could swap it; null turns it off.
void testing_set_before_set_mode_hook(void (*hook)(const char *path));

// True when `st` belongs to root or to the effective user.
bool owned_by_us_or_root(const struct stat &st);

}  // namespace kivo::internal

#endif  // KIVO_SHARED_PATH_H_
