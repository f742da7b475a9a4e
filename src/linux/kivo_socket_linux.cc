// The Linux side of the socket module: waiting on descriptors, the
// interface-address snapshot, interface requests and the raw IPv4/UDP sender.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "kivo_algorithm.h"
#include "kivo_internal.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "kivo_systick.h"

using kivo::internal::Socket;

namespace kivo::internal {

namespace {

// Read-only between start-up and shut-down.
std::atomic<ifaddrs *> g_snapshot{nullptr};

// The sender's packet buffer holds 540 bytes: these 512 of data, 20 of IPv4 header and 8 of UDP
// header. The two sizes must change together.
const uint32_t kRawUdpMax = 512;

// The first snapshot entry with the IPv4 address `addr`, or null.
const ifaddrs *find_ipv4(uint32_t addr) {
  // The acquire load pairs with the exchange that publishes the list. Nothing pins the list during
  // the walk, so a lookup must not overlap a reload or the final free. With no snapshot the loop
  // does not run.
  for (const ifaddrs *i = g_snapshot.load(std::memory_order_acquire); i; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == addr) return i;
  }
  return nullptr;
}

// Copies bytes, so `p` needs no alignment; the value must already be in network order.
void put16(uint8_t *p, uint16_t network_order) { memcpy(p, &network_order, 2); }

}  // namespace

// Returns a positive count when the descriptor is ready, 0 when the deadline passes and -1 with
// errno set on failure. Errors and hang-ups that poll reports on an open descriptor count as
// ready.
int poll_fd(int fd, short events, const Deadline &deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = poll(&p, 1, deadline.poll_ms());
    if (n < 0 && errno == EINTR) continue;  // go on with the time that remains
    // poll reports a descriptor that is not open as an event and not as a failure, so it is turned
    // into an error here.
    if (n > 0 && (p.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    return n;
  }
}

void if_snapshot_load() {
  ifaddrs *list = nullptr;
  // On failure an empty snapshot replaces the old one, and lookups then find no address.
  if (getifaddrs(&list) != 0) list = nullptr;
  ifaddrs *old = g_snapshot.exchange(list, std::memory_order_acq_rel);
  if (old) freeifaddrs(old);
}

void if_snapshot_free() {
  ifaddrs *old = g_snapshot.exchange(nullptr, std::memory_order_acq_rel);
  if (old) freeifaddrs(old);
}

// `packet` must have room for 28 + `len` bytes. Addresses and ports come in network order, `len`
// in host order. The UDP checksum is computed first, over a header laid out for that purpose, and
// the real IPv4 fields are filled in afterwards.
size_t build_raw_udp(uint8_t *packet, uint32_t dst_ip, uint16_t dst_port, uint32_t src_ip,
                     uint16_t src_port, const void *data, uint32_t len) {
  const size_t total = 28 + (size_t)len;
  memset(packet, 0, total);
  if (len) memcpy(packet + 28, data, len);
  // With the rest of the IPv4 header still zero, these fields sum as the
  // UDP pseudo-header does.
  packet[9] = 17;
  memcpy(packet + 12, &src_ip, 4);
  memcpy(packet + 16, &dst_ip, 4);
  // This place holds the UDP length only while the checksum is formed. With 4 bytes of data it is
  // 12 here and at offset 24, and becomes the total of 32 below.
  put16(packet + 2, htons((uint16_t)(len + 8)));
  put16(packet + 20, src_port);
  put16(packet + 22, dst_port);
  put16(packet + 24, htons((uint16_t)(len + 8)));
  uint16_t udp_sum = kivo_algorithm_inet_chksum(packet, (int)total);
  // A zero checksum means "none" in UDP; the same sum is sent as all ones.
  if (udp_sum == 0) udp_sum = 0xFFFF;
  put16(packet + 26, udp_sum);
  put16(packet + 2, htons((uint16_t)total));
  packet[0] = 0x45;
  put16(packet + 6, htons(0x4000));
  packet[8] = 64;
  // The header checksum comes last: it covers the finished 20 bytes, with its own field still
  // zero.
  put16(packet + 10, kivo_algorithm_inet_chksum(packet, 20));
  return total;
}

}  // namespace kivo::internal

extern "C" {

bool kivo_socket_get_broadcast_addr(kivo_handle_t handle, uint32_t *bcast) {
  Socket *p = kivo::internal::as_socket(handle);
  if (p == nullptr) return false;
  sockaddr_in self{};
  socklen_t len = sizeof(self);
  if (getsockname(p->handle, reinterpret_cast<sockaddr *>(&self), &len) != 0) return false;
  if (self.sin_family != AF_INET) return false;
  const ifaddrs *i = kivo::internal::find_ipv4(self.sin_addr.s_addr);
  if (i == nullptr) return false;
  uint32_t mask = 0;
  if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET)
    mask = reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
  if (bcast) *bcast = self.sin_addr.s_addr | ~mask;
  return true;
}

// Answers from the snapshot, so an address added after it was loaded is not known. `addr` is in
// network order.
bool kivo_socket_is_this_site_addr(uint32_t addr) {
  return kivo::internal::find_ipv4(addr) != nullptr;
}

uint32_t kivo_socket_get_sock_addr(kivo_handle_t handle) {
  Socket *p = kivo::internal::as_socket(handle);
  RVON(p, 0);
  sockaddr_storage self{};
  socklen_t len = sizeof(self);
  if (getsockname(p->handle, reinterpret_cast<sockaddr *>(&self), &len) != 0) {
    KIVO_TRACE("getsockname failed, error = [%d]", errno);
    return 0;
  }
  // Only an IPv4 socket has an address of this form.
  if (self.ss_family != AF_INET) return 0;
  return reinterpret_cast<sockaddr_in *>(&self)->sin_addr.s_addr;
}

uint32_t kivo_socket_get_if_addr(const char *ifname) {
  // A longer name would be cut to that of another interface.
  if (ifname == nullptr || strlen(ifname) >= IFNAMSIZ) return 0;
  // The socket only gives the ioctl something to act on; nothing is sent through it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req;
  memset(&req, 0, sizeof(req));
  memcpy(req.ifr_name, ifname, strlen(ifname));
  uint32_t addr = 0;
  if (ioctl(fd, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET)
    addr = reinterpret_cast<sockaddr_in *>(&req.ifr_addr)->sin_addr.s_addr;
  close(fd);
  return addr;
}

// Returns the bytes sent including the 28 of headers, so 4 bytes of data give 32, or -1 on
// failure.
int32_t kivo_socket_send_raw_udp(uint32_t if_index, const uint8_t dst_mac[6], uint32_t dst_ip,
                                 uint16_t dst_port, uint32_t src_ip, uint16_t src_port,
                                 const void *data, uint32_t len) {
  KIVO_TRACE("if_index = %d", (int)if_index);
  if (len > kivo::internal::kRawUdpMax) {
    KIVO_TRACE("sizeof packet.data = %d, len = %d", (int)kivo::internal::kRawUdpMax, (int)len);
    return -1;
  }
  RVON(dst_mac, -1);
  if (len > 0 && data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A datagram packet socket leaves the link header to the kernel, which builds it from the
  // address below; the IPv4 header is ours.
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(0x0800));
  if (fd < 0) {
    KIVO_TRACE("failed to create socket, error = %d", errno);
    return -1;
  }
  sockaddr_ll ll;
  memset(&ll, 0, sizeof(ll));
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(0x0800);
  ll.sll_ifindex = (int)if_index;
  ll.sll_halen = 6;
  memcpy(ll.sll_addr, dst_mac, 6);
  if (bind(fd, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) != 0) {
    // Tracing and close may change errno, so the caller's value is kept across them.
    int e = errno;
    KIVO_TRACE("failed to bind, error = %d", e);
    close(fd);
    errno = e;
    return -1;
  }
  uint8_t packet[540];
  size_t total =
      kivo::internal::build_raw_udp(packet, dst_ip, dst_port, src_ip, src_port, data, len);
  ssize_t r = sendto(fd, packet, total, 0, reinterpret_cast<sockaddr *>(&ll), sizeof(ll));
  int e = errno;
  if (r < 0) KIVO_TRACE("failed to send, error = %d", e);
  close(fd);
  errno = e;
  return (int32_t)r;
}

}  // extern "C"
