// Name files of shared memory segments as the whole machine sees them: who
// has each open, and the removal of those nobody holds. Shared by the
// library's clean-up on a full /dev/shm and by the kivo tool, so both remove
// exactly the same files. Plain POSIX: no library state.
#ifndef KIVO_SHM_SCAN_H_
#define KIVO_SHM_SCAN_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kivo::internal {

// The prefix of every name file in the root directory.
inline constexpr char kShmFilePrefix[] = "KIVO_SHM_";

struct ShmNameFile {
  std::string name;  // the segment's name, without the prefix
  std::string path;
  off_t length = 0;  // the segment length the file records
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<pid_t> holders;  // processes that have the file open
};

// The regular name files in `root` (links and other kinds are passed over),
// sorted by name, with the processes that hold each open (as far as /proc
// lets us see them).
std::vector<ShmNameFile> shm_scan(const char *root);

// Removes every name file in `root` that no process holds open and calls
// `report` with each removed path. Returns the number removed.
int shm_clean_unheld(const char *root, const std::function<void(const std::string &)> &report);

// Removes the System V segments that crashed creators left behind: tagged
// as ours, attached by nobody, made by a process that no longer exists, and
// reached by no name file in `root`. Calls `report` with each segment's id
// and size; returns the number removed.
int shm_remove_orphans(const char *root, const std::function<void(int id, size_t bytes)> &report);

}  // namespace kivo::internal

#endif  // KIVO_SHM_SCAN_H_
