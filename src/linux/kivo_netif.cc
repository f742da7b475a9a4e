// Part of kivo_socket.h: network interfaces by name (interface requests), the physical-interface
// list from "/sys/class/net" and the default gateway from a route dump.
#include <dirent.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include "kivo_internal.h"
#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "kivo_str.h"
#include "kivo_sync_internal.h"

namespace {

const char kSysClassNet[] = "/sys/class/net";

using kivo::internal::PosixMutex;
using kivo::internal::PosixMutexLock;

// The physical-interface list: built once at a time, then only read. Fixed
// buffers and a plain mutex, so the exported calls that read it cannot throw.
struct PhysicalList {
  PosixMutex mutex;
  char dir[PATH_MAX] KIVO_GUARDED_BY(mutex) = "/sys/class/net";
  char **names KIVO_GUARDED_BY(mutex) = nullptr;
  int count KIVO_GUARDED_BY(mutex) = 0;
  int capacity KIVO_GUARDED_BY(mutex) = 0;
};

constinit PhysicalList physical_list;

PhysicalList &physical() { return physical_list; }

void list_free(PhysicalList &l) KIVO_REQUIRES(l.mutex) {
  for (int i = 0; i < l.count; ++i) kivo_mem_free(l.names[i]);
  kivo_mem_free(l.names);
  l.names = nullptr;
  l.count = l.capacity = 0;
}

bool list_add(PhysicalList &l, const char *name) KIVO_REQUIRES(l.mutex) {
  if (l.count == l.capacity) {
    void *grown = kivo_mem_realloc(l.names, sizeof(char *) * (size_t)(l.capacity + 10));
    if (grown == nullptr) return false;
    l.names = static_cast<char **>(grown);
    l.capacity += 10;
  }
  size_t n = strlen(name);
  char *copy = static_cast<char *>(kivo_mem_alloc(n + 1));
  if (copy == nullptr) return false;
  memcpy(copy, name, n + 1);
  l.names[l.count++] = copy;
  return true;
}

// Called while the list is empty.
void physical_if_array_init(PhysicalList &l) KIVO_REQUIRES(l.mutex) {
  const char *path = l.dir;
  DIR *d = opendir(path);
  if (d == nullptr) {
    KIVO_DEBUG("failed to open dir [%s], error = [%d]", path, errno);
    return;
  }
  bool exhausted = false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != 'e') continue;
    char link[PATH_MAX + NAME_MAX + 2];
    char target[1024];
    snprintf(link, sizeof(link), "%s/%s", path, e->d_name);
    struct stat st;
    if (e->d_type != DT_LNK &&
        !(e->d_type == DT_UNKNOWN && lstat(link, &st) == 0 && S_ISLNK(st.st_mode)))
      continue;
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n < 0) {
      KIVO_ERROR("failed to readlink [%s], error = [%d]", link, errno);
      continue;
    }
    target[n] = '\0';
    if (strstr(target, "devices/virtual") == nullptr && !list_add(l, e->d_name)) {
      exhausted = true;
      break;
    }
  }
  closedir(d);
  // A part of the list would give a wrong "first" interface for good: keep
  // none, so the next call builds it again.
  if (exhausted) {
    list_free(l);
    return;
  }
  if (l.count > 1)
    qsort(l.names, (size_t)l.count, sizeof(char *), [](const void *a, const void *b) {
      return kivo_str_cmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
    });
}

// Copies entry `index` of the physical list into `name` (a directory entry
// name always fits); false when there is none.
bool physical_name(int index, char (&name)[NAME_MAX + 1]) {
  PhysicalList &l = physical();
  PosixMutexLock lock(&l.mutex);
  if (l.count == 0) physical_if_array_init(l);
  if (index < 0 || index >= l.count) return false;
  snprintf(name, sizeof(name), "%s", l.names[index]);
  return true;
}

// Interface names go into a 16-byte field; a longer one would be cut to the
// name of another interface.
bool fits_ifreq(const char *ifname) { return ifname != nullptr && strlen(ifname) < IFNAMSIZ; }

// SIOCGIFADDR or SIOCGIFNETMASK on a temporary socket.
uint32_t if_ipv4_request(const char *ifname, unsigned long request) {
  if (!fits_ifreq(ifname)) return 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KIVO_FATAL("failed to call socket on %s, error = %d", ifname, errno);
    return 0;
  }
  ifreq req;
  memset(&req, 0, sizeof(req));
  memcpy(req.ifr_name, ifname, strlen(ifname));
  uint32_t result = 0;
  if (ioctl(fd, request, &req) != 0) {
    KIVO_TRACE("failed to call ioctl on %s, error = %d", ifname, errno);
  } else if (req.ifr_addr.sa_family != AF_INET) {
    KIVO_TRACE("%s sa_family != AF_INET", ifname);
  } else {
    result = reinterpret_cast<sockaddr_in *>(&req.ifr_addr)->sin_addr.s_addr;
  }
  close(fd);
  return result;
}

// Receives the dump datagram by datagram until the first answer or its end.
// Returns false on a failure of the socket or of the data.
bool read_nl_sock(int fd, uint32_t if_index, uint32_t *gateway) {
  // Big enough for the largest datagram the kernel builds for a dump; a cut
  // one is reported as an error rather than parsed in part.
  static const size_t kBuf = 32768;
  uint8_t *buf = static_cast<uint8_t *>(kivo_mem_alloc(kBuf));
  if (buf == nullptr) return false;
  bool ok = false;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, kBuf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KIVO_ERROR("socket read error!");
      break;
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    bool done = false;
    int r = (msg.msg_flags & MSG_TRUNC)
                ? -1
                : kivo::internal::route_dump_scan(buf, (size_t)n, if_index, gateway, &done);
    if (r < 0) {
      KIVO_ERROR("error in received packet!");
      break;
    }
    if (r > 0 || done) {
      ok = true;
      break;
    }
  }
  kivo_mem_free(buf);
  return ok;
}

}  // namespace

namespace kivo::internal {

void set_sys_class_net_dir(const char *dir) {
  PhysicalList &l = physical();
  PosixMutexLock lock(&l.mutex);
  snprintf(l.dir, sizeof(l.dir), "%s", dir ? dir : kSysClassNet);
}

void reset_physical_if_list() {
  PhysicalList &l = physical();
  PosixMutexLock lock(&l.mutex);
  list_free(l);
}

}  // namespace kivo::internal

extern "C" {

bool kivo_if_get_hwaddr(const char *ifname, uint8_t hwaddr[6]) {
  if (!fits_ifreq(ifname) || hwaddr == nullptr) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KIVO_FATAL("failed to call socket on [%s], error = [%d]", ifname, errno);
    return false;
  }
  ifreq req;
  memset(&req, 0, sizeof(req));
  memcpy(req.ifr_name, ifname, strlen(ifname));
  bool ok = false;
  if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
    KIVO_DEBUG("failed to call ioctl on [%s], error = [%d]", ifname, errno);
  } else if (req.ifr_hwaddr.sa_family != 1) {
    KIVO_DEBUG("sa_family of %s is [%d], expect [%d]", ifname, req.ifr_hwaddr.sa_family, 1);
  } else {
    memcpy(hwaddr, req.ifr_hwaddr.sa_data, 6);
    ok = true;
  }
  close(fd);
  return ok;
}

bool kivo_if_get_hwaddr_of_physical_if(int index, uint8_t hwaddr[6]) {
  char name[NAME_MAX + 1];
  return physical_name(index, name) && kivo_if_get_hwaddr(name, hwaddr);
}

uint32_t kivo_if_get_ip(const char *ifname) { return if_ipv4_request(ifname, SIOCGIFADDR); }

uint32_t kivo_if_get_netmask(const char *ifname) { return if_ipv4_request(ifname, SIOCGIFNETMASK); }

uint32_t kivo_if_get_gateway(const char *ifname) {
  if (ifname == nullptr) return 0;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    KIVO_ERROR("failed to create socket! error = %d", errno);
    return 0;
  }
  struct {
    nlmsghdr hdr;
    rtmsg rt;
  } req;
  memset(&req, 0, sizeof(req));
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.hdr.nlmsg_type = RTM_GETROUTE;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 0;
  req.hdr.nlmsg_pid = (uint32_t)getpid();
  uint32_t gateway = 0;
  // Routes name their interface by index: compare with the index of ours.
  uint32_t index = if_nametoindex(ifname);
  if (send(fd, &req, req.hdr.nlmsg_len, 0) < 0) {
    KIVO_ERROR("write to socket failed, error = %d", errno);
  } else if (!read_nl_sock(fd, index, &gateway)) {
    KIVO_ERROR("read from socket failed, error = %d", errno);
    gateway = 0;
  } else if (index == 0) {
    gateway = 0;
  }
  close(fd);
  return gateway;
}

uint32_t kivo_if_nametoindex(const char *ifname) {
  if (ifname == nullptr) return 0;
  return if_nametoindex(ifname);
}

char *kivo_if_indextoname(uint32_t index, char *ifname) {
  if (ifname == nullptr) return nullptr;
  return if_indextoname(index, ifname);
}

bool kivo_if_is_physical(const char *ifname) {
  if (ifname == nullptr) return false;
  // A name that cannot be an interface has no entry; no path is built from it.
  if (ifname[0] == '\0' || strchr(ifname, '/') != nullptr || strcmp(ifname, ".") == 0 ||
      strcmp(ifname, "..") == 0 || strlen(ifname) >= IFNAMSIZ)
    return true;
  char path[PATH_MAX + IFNAMSIZ + 1];
  {
    PhysicalList &l = physical();
    PosixMutexLock lock(&l.mutex);
    snprintf(path, sizeof(path), "%s/%s", l.dir, ifname);
  }
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISLNK(st.st_mode)) return true;
  char target[1024];
  ssize_t n = readlink(path, target, sizeof(target) - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return strstr(target, "virtual") == nullptr;
}

int32_t kivo_if_first_physical_name_get(char **if_name) {
  RVON(if_name, KIVO_ERRLN);
  if (*if_name != nullptr) {
    kivo_mem_free(*if_name);
    *if_name = nullptr;
  }
  char name[NAME_MAX + 1];
  if (!physical_name(0, name) || name[0] == '\0') return KIVO_ERRLN;
  size_t n = strlen(name);
  char *copy = static_cast<char *>(kivo_mem_alloc(n + 1));
  if (copy == nullptr) return KIVO_ERRLN;
  memcpy(copy, name, n + 1);
  *if_name = copy;
  return 0;
}

}  // extern "C"
