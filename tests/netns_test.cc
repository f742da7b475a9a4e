// Root-only paths in a network namespace of the test's own: the raw UDP
// packet captured on a veth pair, device binding, interface addresses and the
// default gateway. Skipped with a message when not root.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_mem.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "test_support.h"

namespace {

// Runs the checks that need root in child processes. Each NetNs test starts this same program
// under unshare with the name of a helper, and the helper makes the links, starts the library,
// checks it and reports through its exit code: 0 passed, 1 failed checks, 2 no start of the
// library, 77 no links. Helpers count failures here instead of stopping at the first. The links
// have to exist before kivo_init, because the library keeps a snapshot of addresses from start-up.
int g_failures = 0;

// The parent test sees only the exit code and the output, so a failure is printed and counted.
// Execution goes on after it, so a later check cannot assume that an earlier one held. The
// do-while makes the macro a single statement.
#define HCHECK(c)                                                     \
  do {                                                                \
    if (!(c)) {                                                       \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #c); \
      ++g_failures;                                                   \
    }                                                                 \
  } while (0)

// Links of the namespace: a veth pair ev0/ev1 (virtual, though named e*), a
// second pair with an address and a default route, and a route to 10.0.0.0/8
// that is not a default one. Its own sysfs shows only these.
bool make_links() {
  const char *cmds[] = {
      "ip link set lo up",
      "ip link add ev0 type veth peer name ev1",
      "ip link set ev0 up",
      "ip link set ev1 up",
      "ip addr add 10.9.0.2/24 dev ev1",
      "ip link add gw0 type veth peer name gw1",
      "ip link set gw1 up",
      "ip link set gw0 address 02:00:00:00:00:42",
      "ip link set gw0 up",
      "ip addr add 10.1.0.2/24 dev gw0",
      "ip route add 10.0.0.0/8 dev ev0",
      "ip route add default via 10.1.0.1 dev gw0",
  };
  for (const char *c : cmds) {
    if (system(c) != 0) {
      fprintf(stderr, "failed: %s\n", c);
      return false;
    }
  }
  // A sysfs mount shows the interfaces of the namespace it was mounted from, so the inherited /sys
  // would still list those outside. The -m given to unshare keeps this mount out of the parent's
  // view.
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    fprintf(stderr, "mount sysfs: %s\n", strerror(errno));
    return false;
  }
  return true;
}

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink does not end the text with a null byte, so the string is made from the returned
  // length. A failure gives an empty string.
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

class NetNs : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running. The trial run of /bin/true tells a system that
  // forbids namespaces from a real failure in a helper.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    auto probe = kivo_test::run_program({"/usr/bin/unshare", "-n", "-m", "/bin/true"});
    if (probe.exit_code != 0)
      GTEST_SKIP() << "cannot make a network namespace here: " << probe.output;
  }
  kivo_test::ProcResult run(const std::string &helper) {
    return kivo_test::run_program(
        {"/usr/bin/unshare", "-n", "-m", self_exe(), "--kivo-helper=" + helper}, {}, 60000);
  }
  // The links could not be made: the kernel here lacks what the test needs.
  static const int kNoLinks = 77;
};

TEST_F(NetNs, RawUdpPacketIsSentByteForByte) {
  auto r = run("netns_raw_udp");
  if (r.exit_code == kNoLinks) GTEST_SKIP() << "cannot make veth links here: " << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(NetNs, InterfacesAddressesAndTheDefaultGateway) {
  auto r = run("netns_netif");
  if (r.exit_code == kNoLinks) GTEST_SKIP() << "cannot make veth links here: " << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The helper asks for the address of ev0, which has none, and this message must appear in its
  // output.
  EXPECT_NE(r.output.find("failed to call ioctl on ev0, error = "), std::string::npos) << r.output;
}

}  // namespace

KIVO_TEST_HELPER(netns_raw_udp) {
  if (!make_links()) return 77;
  if (!kivo_init()) return 2;
  uint8_t mac[6];
  // ev1 is the far end of the pair, so its address is the destination of the frame sent through
  // ev0.
  HCHECK(kivo_if_get_hwaddr("ev1", mac));
  // SOCK_DGRAM removes the link-layer header, so a captured packet starts at the IP header, as the
  // expected bytes do.
  int cap = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = (int)if_nametoindex("ev1");
  // The capture is bound before anything is sent; a packet that arrived earlier would be missed.
  HCHECK(cap >= 0 && bind(cap, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) == 0);
  // The kernel's own UDP stack checks both checksums on the way in.
  kivo_handle_t rx = kivo_socket_create_udp();
  HCHECK(kivo_socket_bind(rx, inet_addr("10.9.0.2"), htons(5000)) == 0);
  HCHECK(kivo_socket_setopt_bind_to_device(rx, "ev1") == 0);
  HCHECK(kivo_socket_setopt_bind_to_device(rx, "nosuch0") == -1);
  // Binds to ev1 once more after the refused name, so that the socket is on the right device for
  // the receive below.
  HCHECK(kivo_socket_setopt_bind_to_device(rx, "ev1") == 0);

  std::vector<uint8_t> data(512);
  // The bytes run 1, 8, 15 and so on, and repeat only after 256, so shifted or lost data shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7 + 1);
  int sent = kivo_socket_send_raw_udp(if_nametoindex("ev0"), mac, inet_addr("10.9.0.2"),
                                      htons(5000), inet_addr("10.9.0.77"), htons(4000), data.data(),
                                      (uint32_t)data.size());
  // 20 bytes of IP header, 8 of UDP header and 512 of data.
  HCHECK(sent == 540);
  uint8_t expect[540];
  kivo::internal::build_raw_udp(expect, inet_addr("10.9.0.2"), htons(5000), inet_addr("10.9.0.77"),
                                htons(4000), data.data(), (uint32_t)data.size());
  bool seen = false;
  // Waits at most 50 times 200 ms. Other IPv4 packets on ev1 are read and passed over until the
  // exact one comes.
  for (int i = 0; i < 50 && !seen; ++i) {
    pollfd p{cap, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t got[2048];
    ssize_t n = recv(cap, got, sizeof(got), 0);
    if (n == 540 && memcmp(got, expect, 540) == 0) seen = true;
  }
  HCHECK(seen);
  uint8_t buf[1024];
  uint32_t from = 0;
  uint16_t port = 0;
  int n = kivo_socket_recvfrom(rx, buf, sizeof(buf), &from, &port, 5000);
  HCHECK(n == 512);
  // The length is tested again because HCHECK does not stop, and a short receive would leave part
  // of buf unset.
  HCHECK(n == 512 && memcmp(buf, data.data(), 512) == 0);
  HCHECK(from == inet_addr("10.9.0.77") && port == htons(4000));
  // Sending needs a real interface.
  HCHECK(kivo_socket_send_raw_udp(9999, mac, 0, 0, 0, 0, buf, 4) == -1);
  kivo_close_handle(rx);
  close(cap);
  kivo_uninit();
  // Any number of failures becomes 1, so the count cannot be mistaken for 2 or 77.
  return g_failures ? 1 : 0;
}

KIVO_TEST_HELPER(netns_netif) {
  if (!make_links()) return 77;
  if (!kivo_init()) return 2;
  kivo_log_level_set(KIVO_LOG_LEVEL_TRACE);
  // The route's next hop is returned, not the address of gw0 itself, which is 10.1.0.2.
  HCHECK(kivo_if_get_gateway("gw0") == inet_addr("10.1.0.1"));
  HCHECK(kivo_if_get_gateway("ev0") == 0);  // only a route to 10.0.0.0/8
  HCHECK(kivo_if_get_gateway("lo") == 0);
  HCHECK(kivo_if_get_gateway("nosuch0") == 0);
  HCHECK(kivo_if_get_ip("gw0") == inet_addr("10.1.0.2"));
  HCHECK(kivo_if_get_netmask("gw0") == inet_addr("255.255.255.0"));
  HCHECK(kivo_socket_get_if_addr("gw0") == inet_addr("10.1.0.2"));
  // ev0 is up but has no address, so the request fails and gives 0.
  HCHECK(kivo_if_get_ip("ev0") == 0);
  uint8_t mac[6];
  const uint8_t want[6] = {0x02, 0, 0, 0, 0, 0x42};
  HCHECK(kivo_if_get_hwaddr("gw0", mac) && memcmp(mac, want, 6) == 0);
  HCHECK(!kivo_if_get_hwaddr("lo", mac));
  // Only virtual links here, so no physical list.
  HCHECK(!kivo_if_is_physical("ev0"));
  HCHECK(!kivo_if_is_physical("gw0"));
  HCHECK(!kivo_if_is_physical("lo"));
  char *name = nullptr;
  HCHECK(kivo_if_first_physical_name_get(&name) < 0);
  HCHECK(!kivo_if_get_hwaddr_of_physical_if(0, mac));
  // The start-up snapshot knows gw0's address and mask.
  kivo_handle_t u = kivo_socket_create_udp();
  // Port 0 lets the kernel choose one; the address is what ties the socket to gw0's entry.
  HCHECK(kivo_socket_bind(u, inet_addr("10.1.0.2"), 0) == 0);
  uint32_t bcast = 0;
  HCHECK(kivo_socket_get_broadcast_addr(u, &bcast) && bcast == inet_addr("10.1.0.255"));
  HCHECK(kivo_socket_is_this_site_addr(inet_addr("10.1.0.2")));
  kivo_close_handle(u);
  kivo_uninit();
  return g_failures ? 1 : 0;
}
