// Internals of the shared memory segments shared with the named locks, the
// block allocator and the tests. Not installed.
#ifndef KIVO_SHM_INTERNAL_H_
#define KIVO_SHM_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace kivo::internal {

// The segment record's tag at offset 0 and the record's length.
inline constexpr uint32_t kShmTag = 0x80106513u;
inline constexpr uint32_t kShmRecordSize = 8;

// The directory of the name files: "/dev/shm" when it exists, else "/tmp".
const char *shm_root();
// Test seam: name files go to `dir` from now on; null restores the default.
void shm_set_root_for_testing(const char *dir);

// Test seam: the call that reserves a name file's length (posix_fallocate);
// null restores it.
using FallocateFn = int (*)(int fd, off_t offset, off_t length);
void shm_set_fallocate_for_testing(FallocateFn fn);

// The name file's path of segment `name` into `buf`; false when the name is
// null, empty, holds a "/" or the path does not fit.
bool shm_name_path(const char *name, char *buf, size_t size);

// True when `shm` is an opener's handle and the segment's creator is gone:
// the creator holds an exclusive lock on the name file while it lives, so a
// shared lock that is had without waiting tells. Two system calls.
bool shm_creator_gone(void *shm);

}  // namespace kivo::internal

#endif  // KIVO_SHM_INTERNAL_H_
