/*
 * Finds the name files of shared memory segments, and removes the files and System V segments that
 * nothing uses any more. shm_scan lists the prefixed regular files of a directory and joins them
 * by device and inode with what open_files reads from /proc. shm_clean_unheld deletes from that
 * list, while shm_remove_orphans uses it to learn which keys are still reachable and then walks
 * the kernel's segment table. A scan is only a snapshot, so both removers check the state again
 * just before they delete.
 */
#include "kivo_shm_scan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "kivo_shm_internal.h"

namespace kivo::internal {

namespace {

using FileId = std::pair<dev_t, ino_t>;

bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Every file any process we can see has open, with the processes.
std::map<FileId, std::vector<pid_t>> open_files() {
  std::map<FileId, std::vector<pid_t>> files;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return files;
  while (dirent *p = readdir(proc)) {
    if (!all_digits(p->d_name)) continue;
    std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    pid_t pid = static_cast<pid_t>(atol(p->d_name));
    while (dirent *f = readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      struct stat st;
      // Flags of 0 make fstatat follow the /proc link, so `st` describes the open file itself and
      // not the link.
      if (fstatat(dirfd(fds), f->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      auto &holders = files[FileId(st.st_dev, st.st_ino)];
      // One process's descriptors are read in a row, so comparing with the last entry is enough:
      // pid 41 holding the file as 3 and 7 is listed once.
      if (holders.empty() || holders.back() != pid) holders.push_back(pid);
    }
    closedir(fds);
  }
  closedir(proc);
  return files;
}

}  // namespace

std::vector<ShmNameFile> shm_scan(const char *root) {
  std::vector<ShmNameFile> out;
  DIR *dir = opendir(root);
  if (dir == nullptr) return out;
  const size_t prefix_len = strlen(kShmFilePrefix);
  while (dirent *e = readdir(dir)) {
    if (strncmp(e->d_name, kShmFilePrefix, prefix_len) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    ShmNameFile f;
    f.name = e->d_name + prefix_len;
    f.path = std::string(root) + "/" + e->d_name;
    f.length = st.st_size;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    out.push_back(std::move(f));
  }
  closedir(dir);
  if (out.empty()) return out;
  auto files = open_files();
  for (auto &f : out) {
    auto it = files.find(FileId(f.dev, f.ino));
    if (it != files.end()) f.holders = it->second;
  }
  std::sort(out.begin(), out.end(),
            [](const ShmNameFile &a, const ShmNameFile &b) { return a.name < b.name; });
  return out;
}

int shm_clean_unheld(const char *root, const std::function<void(const std::string &)> &report) {
  int removed = 0;
  for (const auto &f : shm_scan(root)) {
    if (!f.holders.empty()) continue;
    // A creator may have made the file since the scan: it holds its lock from
    // the start, so a file we cannot lock is in use. Only the very file we
    // looked at goes.
    int fd = open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    bool same = fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
    if (same && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now;
      // The name may have been pointed at another file between the open and the lock, so it is
      // looked up again before unlink, which goes by name.
      if (lstat(f.path.c_str(), &now) == 0 && now.st_dev == f.dev && now.st_ino == f.ino &&
          unlink(f.path.c_str()) == 0) {
        ++removed;
        if (report) report(f.path);
      }
    }
    close(fd);
  }
  return removed;
}

int shm_remove_orphans(const char *root, const std::function<void(int id, size_t bytes)> &report) {
  std::set<key_t> named;
  for (const auto &f : shm_scan(root)) {
    // The project id must equal kProjectId in kivo_shm.cc; with another one the keys would not
    // match and segments that still have a name file would look orphaned.
    key_t k = ftok(f.path.c_str(), 'R');
    if (k != -1) named.insert(k);
  }
  struct shm_info info;
  // SHM_INFO returns the highest used table index; on failure it is -1 and the loop does not run.
  int top = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
  int removed = 0;
  for (int i = 0; i <= top; ++i) {
    struct shmid_ds ds;
    // SHM_STAT takes a table index, not an id, and returns the id; unused slots fail and are
    // skipped.
    int id = shmctl(i, SHM_STAT, &ds);
    if (id < 0 || ds.shm_nattch != 0 || ds.shm_segsz < 8) continue;
    if (named.count(ds.shm_perm.__key) != 0) continue;
    // Signal 0 only probes: EPERM means the process exists but belongs to another user.
    if (kill(ds.shm_cpid, 0) == 0 || errno == EPERM) continue;  // its maker lives
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) continue;
    uint32_t tag = std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(at)).load();
    shmdt(at);
    if (tag != kShmTag) continue;  // not one of ours
    // Someone may have attached since the first look; our own attach is already gone from the
    // count.
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 0) continue;
    if (shmctl(id, IPC_RMID, nullptr) == 0) {
      ++removed;
      if (report) report(id, static_cast<size_t>(ds.shm_segsz));
    }
  }
  return removed;
}

}  // namespace kivo::internal
