// kivo shm ls|clean [--root DIR]: the named shared memory segments of this
// machine (name, data size, processes attached and holding the name file),
// and the removal of name files that no process holds.
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <string>

#include "command.h"
#include "json_out.h"
#include "kivo_shm_scan.h"

namespace {

namespace ki = kivo::internal;
const char kName[] = "shm";

// The library's own choice of directory for the name files.
const char *default_root() {
  struct stat st;
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

int list(const char *root) {
  bool json = kivo_tool::json_mode();
  kivo_tool::Json j(kivo_tool::out());
  if (json)
    j.begin_object().field("root", root).key("segments").begin_array();
  else
    fprintf(kivo_tool::out(), "%-40s %10s %8s %s\n", "NAME", "SIZE", "ATTACHED", "HOLDERS");
  for (const auto &f : ki::shm_scan(root)) {
    long long attached = -1;  // no segment behind the name file
    key_t key = ftok(f.path.c_str(), 'R');
    int id = key == -1 ? -1 : shmget(key, 0, 0);
    struct shmid_ds ds;
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) attached = static_cast<long long>(ds.shm_nattch);
    long long size = f.length >= 8 ? static_cast<long long>(f.length) - 8 : 0;
    if (json) {
      j.begin_object().field("name", f.name).field("path", f.path).field("size", size);
      j.key("attached");
      if (attached < 0)
        j.null();
      else
        j.value(attached);
      j.key("holders").begin_array();
      for (pid_t p : f.holders) j.value(static_cast<int>(p));
      j.end_array().end_object();
      continue;
    }
    std::string holders;
    for (pid_t p : f.holders) holders += (holders.empty() ? "" : ",") + std::to_string(p);
    fprintf(kivo_tool::out(), "%-40s %10lld %8s %s\n", f.name.c_str(), size,
            attached < 0 ? "-" : std::to_string(attached).c_str(),
            holders.empty() ? "-" : holders.c_str());
  }
  if (json) j.end_array().end_object();
  return 0;
}

int clean(const char *root) {
  // Segments of crashed creators that no name file reaches any more: the
  // machine's segments belong to the machine's root directory only.
  bool orphans = strcmp(root, default_root()) == 0;
  if (!kivo_tool::json_mode()) {
    ki::shm_clean_unheld(root, [](const std::string &path) {
      fprintf(kivo_tool::out(), "rm -f %s\n", path.c_str());
    });
    if (!orphans) return 0;
    ki::shm_remove_orphans(root, [](int id, size_t bytes) {
      fprintf(kivo_tool::out(), "ipcrm -m %d (%zu bytes)\n", id, bytes);
    });
    return 0;
  }
  kivo_tool::Json j(kivo_tool::out());
  j.begin_object().field("root", root).key("removed").begin_array();
  ki::shm_clean_unheld(root, [&j](const std::string &path) { j.value(path); });
  j.end_array().key("removed_segments").begin_array();
  if (orphans) {
    ki::shm_remove_orphans(root, [&j](int id, size_t bytes) {
      j.begin_object().field("id", id).field("bytes", bytes).end_object();
    });
  }
  j.end_array().end_object();
  return 0;
}

int run(int argc, char **argv) {
  const char *root = default_root();
  kivo_tool::ArgReader args(kName, argc, argv);
  while (args.next()) {
    if (args.is("--root")) {
      if (!(root = args.value())) return args.error();
    } else {
      return args.error();
    }
  }
  const auto &ops = args.operands();
  if (ops.size() != 1 || (strcmp(ops[0], "ls") != 0 && strcmp(ops[0], "clean") != 0))
    return kivo_tool::usage_error(kName, "takes one of ls, clean");
  struct stat st;
  if (stat(root, &st) != 0) return kivo_tool::fail_errno(kName, root);
  if (!S_ISDIR(st.st_mode)) return kivo_tool::fail(kName, root, "not a directory");
  return strcmp(ops[0], "ls") == 0 ? list(root) : clean(root);
}

}  // namespace

KIVO_TOOL_COMMAND("shm", "ls|clean [--root DIR]",
                  "list named shared memory segments, or remove name files nobody holds", run,
                  true);
