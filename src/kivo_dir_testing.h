// Test seam of directory iteration: not exported.
#ifndef KIVO_DIR_TESTING_H_
#define KIVO_DIR_TESTING_H_

namespace kivo::internal {

// Makes iteration treat every entry's type as unreported (DT_UNKNOWN), as
// some file systems deliver them, so the fallback classification runs.
void testing_dir_ignore_entry_types(bool ignore);

}  // namespace kivo::internal

#endif  // KIVO_DIR_TESTING_H_
