// Internal pieces of the process module shared by its files.
#ifndef KIVO_PROCESS_INTERNAL_H_
#define KIVO_PROCESS_INTERNAL_H_

namespace kivo::internal {

// Stores a copy of the application id (the single-instance name).
void process_set_app_id(const char *id);

// Called in the daemon child right after its fork.
void process_after_daemon_fork();

}  // namespace kivo::internal

#endif  // KIVO_PROCESS_INTERNAL_H_
