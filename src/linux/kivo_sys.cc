// System information: the device's identity, gathered once at start-up, and
// the product's directories, computed on first use. One lock guards every
// cache, so two threads asking first at once compute a value once and both
// see the same text.
#include "kivo_sys.h"
#include "kivo_internal.h"

#include <cpuid.h>
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <string>

#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_str.h"
#include "kivo_sync_internal.h"
#include "kivo_sys_internal.h"
#include "kivo_time_internal.h"
#include "kivo_wdt_internal.h"

namespace ki = kivo::internal;

namespace {

constexpr char kZeroId[] = "00000000000000000000000000000000";
// The longest executable path read when looking for the process directory.
constexpr size_t kDirMax = 1023;

// One formatted address, cached by the separator it was asked for with. A null separator and an
// empty one produce the same text but are kept as separate entries, which the flag tells apart.
struct MacEntry {
  bool null_separator;
  std::string separator;
  std::string if_name;
  std::string text;
};

// Guards the state and every field in it.
ki::RecursiveMutex g_mu;

struct State {
  ki::SysProbe probe KIVO_GUARDED_BY(g_mu);
  std::string root KIVO_GUARDED_BY(g_mu);  // the probe's root, owned here
  std::string hostname_override KIVO_GUARDED_BY(g_mu);

  // Gathered by kivo_sys_init.
  bool gathered KIVO_GUARDED_BY(g_mu) = false;
  std::string model KIVO_GUARDED_BY(g_mu);
  std::string machine_name KIVO_GUARDED_BY(g_mu);
  std::string machine_id KIVO_GUARDED_BY(g_mu);
  std::string machine_id_legacy KIVO_GUARDED_BY(g_mu);

  // Filled on first use.
  int vm KIVO_GUARDED_BY(g_mu) = -1;
  int container KIVO_GUARDED_BY(g_mu) = -1;
  bool have_process_dir KIVO_GUARDED_BY(g_mu) = false;
  std::string process_dir KIVO_GUARDED_BY(g_mu);
  std::string fenmarsh_dir KIVO_GUARDED_BY(g_mu);
  bool have_project_dir KIVO_GUARDED_BY(g_mu) = false;
  std::string project_dir KIVO_GUARDED_BY(g_mu);
  bool have_ca_path KIVO_GUARDED_BY(g_mu) = false;
  std::string ca_path KIVO_GUARDED_BY(g_mu);
  std::string version KIVO_GUARDED_BY(g_mu);
  std::list<MacEntry> macs KIVO_GUARDED_BY(g_mu);  // newest first; entries never move
};

State *g_state KIVO_GUARDED_BY(g_mu) KIVO_PT_GUARDED_BY(g_mu) = nullptr;

State &state() KIVO_REQUIRES(g_mu) {
  // Never destroyed: callers keep the texts until the process ends.
  if (g_state == nullptr) g_state = new State();
  return *g_state;
}

std::string identity_path(const State &s, const char *path) KIVO_REQUIRES(g_mu) {
  return s.root + path;
}

// Up to `max` bytes of a file; false when it cannot be opened or read.
bool read_bounded(const std::string &path, size_t max, std::string *out) {
  // O_NONBLOCK keeps the open from waiting if the path turns out to be a pipe without a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  bool ok = true;
  // Reads until end of file or `max`, since one read may return less than asked. After a read
  // error the bytes so far stay in `out`, though the result is false.
  while (out->size() < max) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - out->size()));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // Text ends at a NUL byte, as it would for a C reader.
  size_t nul = out->find('\0');
  if (nul != std::string::npos) out->resize(nul);
  return ok;
}

// The casts matter because isspace is undefined for negative char values. A text of nothing but
// white space gives an empty string.
std::string trimmed(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool container_locked(State &s) KIVO_REQUIRES(g_mu) {
  if (s.container >= 0) return s.container == 1;
  bool yes = false;
  struct stat st;
  if (stat(identity_path(s, "/.dockerenv").c_str(), &st) == 0) {
    yes = true;
  } else {
    // The first cgroup line of the memory controller: a container's init
    // sits below the root of that hierarchy, so its path has more than one
    // "/".
    std::string cgroup;
    if (read_bounded(identity_path(s, "/proc/1/cgroup"), 1 << 20, &cgroup)) {
      size_t at = cgroup.find(":memory:");
      if (at != std::string::npos) {
        size_t begin = cgroup.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = cgroup.find_first_of("\r\n", at);
        std::string line = cgroup.substr(begin, end == std::string::npos ? end : end - begin);
        size_t slashes = 0;
        for (char c : line) slashes += c == '/';
        yes = slashes > 1;
      }
    }
  }
  s.container = yes ? 1 : 0;
  return yes;
}

bool cpu_reports_hypervisor(const State &s) KIVO_REQUIRES(g_mu) {
  if (s.probe.cpuid_hypervisor >= 0) return s.probe.cpuid_hypervisor == 1;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & (1u << 31)) != 0;
}

bool vm_locked(State &s) KIVO_REQUIRES(g_mu) {
  if (s.vm >= 0) return s.vm == 1;
  bool yes = cpu_reports_hypervisor(s) || container_locked(s);
  if (!yes) {
    // /proc files report no size: read to the end instead of trusting it.
    std::string cpuinfo;
    if (read_bounded(identity_path(s, "/proc/cpuinfo"), 4 << 20, &cpuinfo))
      yes = cpuinfo.find("hypervisor") != std::string::npos;
  }
  s.vm = yes ? 1 : 0;
  return yes;
}

bool hwaddr_of(const State &s, int index, uint8_t out[6]) KIVO_REQUIRES(g_mu) {
  if (s.probe.hwaddr != nullptr) return s.probe.hwaddr(index, out);
  return kivo_if_get_hwaddr_of_physical_if(index, out);
}

// Two lower-case digits for each byte, high half first, so the byte 10 becomes "0a".
std::string hex_of(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Trimmed, without "{", "}" and "-", lower case; 32 zeros when not formed.
std::string normalised_id(const std::string &raw) {
  // For example " {AB-12}" becomes "ab12". The length is not checked, so a short source gives a
  // short id.
  std::string out;
  for (char c : trimmed(raw))
    if (c != '{' && c != '}' && c != '-')
      out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out.empty() ? kZeroId : out;
}

void gather_locked(State &s) KIVO_REQUIRES(g_mu) {
  // Model.
  if (container_locked(s)) {
    s.model = "CONTAINER";
  } else if (vm_locked(s)) {
    s.model = "VirtualMachine";
  } else {
    s.model.clear();
    for (const char *f :
         {"/sys/class/dmi/id/product_name", "/sys/devices/virtual/dmi/id/product_name"}) {
      std::string text;
      if (read_bounded(identity_path(s, f), 255, &text) && !trimmed(text).empty()) {
        s.model = trimmed(text);
        break;
      }
    }
    if (s.model.empty()) s.model = "UNKNOWN_MODEL";
  }

  // Machine name.
  char host[4097] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  s.machine_name = host[0] != '\0' ? host : "NONAME";

  // Machine ids.
  std::string id, legacy;
  if (vm_locked(s)) {
    std::string uuid;
    if (read_bounded(identity_path(s, "/sys/class/dmi/id/product_uuid"), 255, &uuid)) {
      id = uuid;
      legacy = uuid;
    }
  } else {
    uint8_t if0[6], if1[6];
    if (hwaddr_of(s, 0, if0)) {
      uint8_t bytes[16] = {0};
      memcpy(bytes, s.model.data(), std::min<size_t>(s.model.size(), 10));
      memcpy(bytes + 10, if0, 6);
      id = hex_of(bytes, 16);
      uint8_t old[16] = {0};
      if (hwaddr_of(s, 1, if1)) {
        memcpy(old, s.model.data(), std::min<size_t>(s.model.size(), 4));
        memcpy(old + 4, if1, 6);
      } else {
        memcpy(old, s.model.data(), std::min<size_t>(s.model.size(), 10));
      }
      memcpy(old + 10, if0, 6);
      legacy = hex_of(old, 16);
    }
  }
  s.machine_id = normalised_id(id);
  s.machine_id_legacy = normalised_id(legacy);
  s.gathered = true;
  KIVO_DEBUG("model_name = [%s], machine_name = [%s] machine_id = [%s] machine_id_legacy = [%s]",
             s.model.c_str(), s.machine_name.c_str(), s.machine_id.c_str(),
             s.machine_id_legacy.c_str());
}

// The executable's path, terminated, from a link of at most `max` bytes.
bool exe_path(size_t max, std::string *out) {
  // readlink writes no terminator and returns the count, so the buffer is cut to that length
  // afterwards.
  std::string buf(max + 1, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), max);
  if (n <= 0) return false;
  buf.resize(static_cast<size_t>(n));
  *out = buf;
  return true;
}

const char *process_dir_locked(State &s) KIVO_REQUIRES(g_mu) {
  if (s.have_process_dir) return s.process_dir.c_str();
  std::string path;
  if (!exe_path(kDirMax, &path)) return nullptr;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return nullptr;
  s.process_dir = path.substr(0, slash);
  s.have_process_dir = true;
  return s.process_dir.c_str();
}

const char *fenmarsh_dir_locked(State &s) KIVO_REQUIRES(g_mu) {
  if (!s.fenmarsh_dir.empty()) return s.fenmarsh_dir.c_str();
  std::string dir;
  for (const char *var : {"FENMARSH_PATH", "CORVALE_PATH"}) {
    const char *v = getenv(var);
    if (v != nullptr && !trimmed(std::string(v).substr(0, 1024)).empty()) {
      dir = trimmed(std::string(v).substr(0, 1024));
      break;
    }
  }
  s.fenmarsh_dir = dir.empty() ? "/opt/fenmarsh" : dir;
  return s.fenmarsh_dir.c_str();
}

const char *project_dir_locked(State &s) KIVO_REQUIRES(g_mu) {
  if (!s.have_project_dir) {
    s.project_dir = std::string(fenmarsh_dir_locked(s)) + "/project";
    s.have_project_dir = true;
  }
  return s.project_dir.c_str();
}

}  // namespace

namespace kivo::internal {

void sys_reset_for_testing(const SysProbe *probe) {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  s = State();
  if (probe != nullptr) {
    s.probe = *probe;
    s.root = probe->root != nullptr ? probe->root : "";
  }
  gather_locked(s);
}

}  // namespace kivo::internal

extern "C" {

bool kivo_sys_init(void) try {
  KIVO_TRACE("");
  struct rlimit none = {0, 0};
  int rc = setrlimit(RLIMIT_CORE, &none);
  KIVO_TRACE("RLIMIT_CORE returned %d", rc);
  {
    ki::RecursiveMutexLock lock(&g_mu);
    State &s = state();
    if (!s.gathered) gather_locked(s);
  }
  if (ki::wdt_setup())
    KIVO_WARN("watch dog function disabled by environment variable KIVO_WDT_DISABLED");
  return true;
}
KIVO_CATCH_ALL(false)

void kivo_sys_uninit(void) try {
  KIVO_TRACE("");
  // The cached identity and directories are left alone, because callers may still hold their
  // texts.
  ki::time_monitor_release();
  ki::wdt_release();
}
KIVO_CATCH_ALL()

const char *kivo_sys_get_model_name(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  if (!s.gathered) gather_locked(s);
  return s.model.c_str();
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_machine_name(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  if (!s.gathered) gather_locked(s);
  return s.machine_name.c_str();
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_machine_id(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  if (!s.gathered) gather_locked(s);
  return s.machine_id.c_str();
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_machine_id_legacy(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  if (!s.gathered) gather_locked(s);
  return s.machine_id_legacy.c_str();
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_platform_name(void) try { return "x86_64-pc-linux-gnu"; }
KIVO_CATCH_ALL(nullptr)

int32_t kivo_sys_get_node_id(void) try { return -1; }
KIVO_CATCH_ALL(-1)

bool kivo_sys_is_little_endian(void) try { return true; }
KIVO_CATCH_ALL(false)

bool kivo_sys_is_big_endian(void) try { return false; }
KIVO_CATCH_ALL(false)

int32_t kivo_sys_get_process_id(void) try { return static_cast<int32_t>(getpid()); }
KIVO_CATCH_ALL(-1)

int32_t kivo_sys_get_process_name(char *buffer, uint32_t length) try {
  char *buf = buffer;
  uint32_t len = length;
  RVON(buf, -1);
  RVOF(len > 1, -2);
  std::string path;
  if (!exe_path(4096, &path)) return -3;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return -4;
  std::string name = path.substr(slash + 1);
  if (length < name.size() + 1) return -5;
  memcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<int32_t>(name.size());
}
KIVO_CATCH_ALL(-1)

const char *kivo_sys_get_directory(int32_t kind) try {
  switch (kind) {
    case KIVO_SYS_DIR_PROCESS: {
      ki::RecursiveMutexLock lock(&g_mu);
      return process_dir_locked(state());
    }
    case KIVO_SYS_DIR_FENMARSH_BIN:
      return "/opt/fenmarsh/bin";
    case KIVO_SYS_DIR_FENMARSH_PROJECT:
      return "/opt/fenmarsh/project";
    case KIVO_SYS_DIR_STUDIO:
      return "/opt/Brantholm/FenmarshStudio";
    case KIVO_SYS_DIR_STUDIO_VAR:
      return "/var/opt/Brantholm/FenmarshStudio";
    default:
      return nullptr;
  }
}
KIVO_CATCH_ALL(nullptr)

int32_t kivo_sys_get_process_directory(char *buffer, uint32_t length) try {
  char *buf = buffer;
  uint32_t len = length;
  RVON(buf, KIVO_ERRLN);
  RVOF(len > 1, KIVO_ERRLN);
  ki::RecursiveMutexLock lock(&g_mu);
  const char *dir = process_dir_locked(state());
  RVON(dir, KIVO_ERRLN);
  size_t path_len = strlen(dir);
  RVOF(path_len + 1 <= len, KIVO_ERRLN);
  memcpy(buffer, dir, path_len + 1);
  return static_cast<int32_t>(path_len);
}
KIVO_CATCH_ALL(-1)

const char *kivo_sys_get_fenmarsh_directory(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  return fenmarsh_dir_locked(state());
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_project_directory(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  return project_dir_locked(state());
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_temp_directory(void) try {
  // Read afresh on each call and not copied. The text belongs to the environment, so a later
  // change of TMPDIR may invalidate the pointer.
  const char *dir = getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_safezone_directory(void) try {
  return strcmp(kivo_sys_get_model_name(), "GWX7736") == 0 ? nullptr : "/opt/safezone";
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_default_ca_file_path(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  if (!s.have_ca_path) {
    s.ca_path = trimmed(std::string(project_dir_locked(s)) + "/default-ca-certificates.crt");
    s.have_ca_path = true;
  }
  return s.ca_path.c_str();
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_fenmarsh_version(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  if (!s.version.empty()) return s.version.c_str();
  std::string content;
  if (!read_bounded(std::string(fenmarsh_dir_locked(s)) + "/.version", 4096, &content)) return "";
  static const char kPrefix[] = "VOLK-2200-R7TQ5B3F";
  std::string v;
  if (content.size() > 17 && content.compare(0, 18, kPrefix) == 0)
    v = "VOLK-2200-R7TQ5 " + (content.size() > 19 ? content.substr(19) : std::string());
  else
    v = content;
  s.version = v.substr(0, 255);
  return s.version.c_str();
}
KIVO_CATCH_ALL(nullptr)

const char *kivo_sys_get_unique_mac_addr(const char *separator) try {
  ki::RecursiveMutexLock lock(&g_mu);
  State &s = state();
  for (const MacEntry &e : s.macs) {
    if (separator == nullptr ? e.null_separator : !e.null_separator && e.separator == separator)
      return e.text.c_str();
  }
  std::string if_name;
  if (s.probe.first_if_name != nullptr) {
    if_name = s.probe.first_if_name;
  } else {
    char *name = nullptr;
    if (kivo_if_first_physical_name_get(&name) != 0 || name == nullptr) return nullptr;
    if_name = name;
    kivo_mem_free(name);
  }
  KIVO_DEBUG("if_name = %s", if_name.c_str());
  uint8_t hw_addr[6];
  bool ok = s.probe.hwaddr != nullptr ? s.probe.hwaddr(0, hw_addr)
                                      : kivo_if_get_hwaddr(if_name.c_str(), hw_addr);
  if (!ok) {
    KIVO_DEBUG("RVOF(kivo_if_get_hwaddr( if_name, hw_addr ),NULL) failed");
    return nullptr;
  }
  std::string text;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && separator != nullptr) text += separator;
    text += hex_of(&hw_addr[i], 1);
  }
  s.macs.push_front(
      MacEntry{separator == nullptr, separator != nullptr ? separator : "", if_name, text});
  return s.macs.front().text.c_str();
}
KIVO_CATCH_ALL(nullptr)

bool kivo_sys_is_virtual_machine(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  return vm_locked(state());
}
KIVO_CATCH_ALL(false)

bool kivo_sys_is_container(void) try {
  ki::RecursiveMutexLock lock(&g_mu);
  return container_locked(state());
}
KIVO_CATCH_ALL(false)

}  // extern "C"
