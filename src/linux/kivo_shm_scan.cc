/*
 * Finds the regular files in a directory whose names carry the segment prefix, and pairs each with
 * the processes that have it open by walking the descriptor directories under /proc. Device and
 * inode numbers join the two halves, so a holder counts whatever path it used. The scan is a
 * snapshot taken without locks. The removal therefore treats it as a list of candidates and checks
 * each one again under a file lock before it unlinks.
 */
#include "kivo_shm_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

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
    // A process that has ended, or whose descriptors we may not read, is passed over, so its open
    // files show no holder from it.
    if (fds == nullptr) continue;
    pid_t pid = static_cast<pid_t>(atol(p->d_name));
    while (dirent *f = readdir(fds)) {
      if (!all_digits(f->d_name)) continue;
      struct stat st;
      // With flags 0 the link is followed, so this identifies the open file itself and not the
      // /proc entry.
      if (fstatat(dirfd(fds), f->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      auto &holders = files[FileId(st.st_dev, st.st_ino)];
      // One process's descriptors are read in a row, so comparing with the last entry is enough to
      // list it once.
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
      // The lock belongs to the opened inode but unlink goes by path, so the path must still lead
      // to that inode.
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

}  // namespace kivo::internal
