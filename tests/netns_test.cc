// Root-only paths in a network namespace of the test's own: the raw UDP
// packet captured on a veth pair, device binding, interface addresses and the
// default gateway; and RPC calls and a file transfer across two namespaces
// joined by a veth pair while an nftables rule drops everything from the
// server's side (a silent partition), then healed. Skipped with a message
// when not root.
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
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "kivo_mem.h"
#include "kivo_rpc.h"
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

TEST_F(NetNs, RpcCallsAndAFileTransferGetThroughASilentPartition) {
  if (system("command -v nft > /dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  kivo_test::TempDir dir;
  auto r = kivo_test::run_program(
      {"/usr/bin/unshare", "-n", "-m", self_exe(), "--kivo-helper=netns_rpc_partition", dir.path()},
      {}, 240000);
  if (r.exit_code == kNoLinks) GTEST_SKIP() << "cannot make the namespaces here: " << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace

namespace {

constexpr const char *kServerAddr = "10.77.0.2";
constexpr const char *kServerPort = "7701";
constexpr uint32_t kEchoId = 1000;
constexpr uint32_t kCallTimeoutMs = 1000;

bool sh(const std::string &cmd) {
  if (system(cmd.c_str()) == 0) return true;
  fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
}

// Namespace B (kivo_part_b) holds the server end of a veth pair; this one
// (A) the client end.
bool make_pair_links() {
  const char *cmds[] = {
      "ip link set lo up",
      "ip netns add kivo_part_b",
      "ip link add kpa type veth peer name kpb",
      "ip link set kpb netns kivo_part_b",
      "ip addr add 10.77.0.1/24 dev kpa",
      "ip link set kpa up",
      "ip netns exec kivo_part_b ip link set lo up",
      "ip netns exec kivo_part_b ip addr add 10.77.0.2/24 dev kpb",
      "ip netns exec kivo_part_b ip link set kpb up",
  };
  for (const char *c : cmds)
    if (!sh(c)) return false;
  return true;
}

// Everything from the server's side is dropped on arrival here: requests
// still reach the server, nothing comes back.
bool partition() {
  // One transaction: the rule is there whole or not at all.
  return sh(
      "printf 'table inet kivo_part {\\n chain in {\\n type filter hook input priority 0; "
      "policy accept;\\n ip saddr 10.77.0.2 drop\\n }\\n}\\n' | nft -f -");
}
bool heal() { return sh("nft delete table inet kivo_part"); }

using Clock = std::chrono::steady_clock;
long ms_between(Clock::time_point a, Clock::time_point b) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The digest as md5sum prints it: a check independent of the library.
std::string file_md5(const std::string &path) {
  std::string cmd = "md5sum '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[64] = {0};
  size_t n = fread(buf, 1, 32, p);
  pclose(p);
  return n == 32 ? std::string(buf, 32) : std::string();
}

long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

int echo_on_msg(kivo_handle_t, uint32_t, uint32_t, kivo_rpc_msg_t *req, kivo_rpc_msg_t *rsp,
                void *) {
  void *p = nullptr;
  uint32_t len = 0;
  if (req != nullptr && rsp != nullptr &&
      kivo_rpc_msg_get_element_ptr(req, 1, MSG_ELM_TYPE_STRING, &p, &len) == 0)
    kivo_rpc_msg_write_element_value(rsp, 1, MSG_ELM_TYPE_STRING, p, len);
  return 3;
}

std::string g_recv_path;
int on_recv_begin(const char *, uint32_t, char **path, void *) {
  *path = g_recv_path.data();
  return 0;
}

struct Transfer {
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  std::atomic<uint32_t> percent{0};
};
void on_send_progress(kivo_rpc_file_send_t *, uint32_t percent, const char *error, void *user) {
  auto *t = static_cast<Transfer *>(user);
  t->percent = percent;
  if (error != nullptr || percent >= 100) {
    t->ok = error == nullptr && percent >= 100;
    t->done = true;
  }
}

}  // namespace

// The server, in namespace B: echoes element 1 with code 3 and receives
// files into the path given.
KIVO_TEST_HELPER(netns_rpc_server) {
  if (argc < 1 || !kivo_init()) return 2;
  g_recv_path = argv[0];
  KIVO_RPC_CALLBACK cb{};
  cb.size = sizeof(cb);
  cb.on_peer_connecting = [](kivo_handle_t, void *, const char *, kivo_handle_t,
                             KIVO_RPC_CALLBACK *ncb, void **) -> int {
    ncb->on_msg = echo_on_msg;
    ncb->on_connect = [](kivo_handle_t ep, void *) {
      if (kivo_rpc_loop_start(ep) != 0) fprintf(stderr, "no loop thread\n");
    };
    ncb->on_disconnect = [](kivo_handle_t ep, void *) { kivo_rpc_destroy(ep); };
    return 0;
  };
  kivo_handle_t svr = KIVO_INVALID_HANDLE;
  if (kivo_rpc_server_create(nullptr, kServerAddr, kServerPort, 500, 64, &cb, nullptr, &svr) != 0)
    return 3;
  kivo_rpc_file_recv_callback_set(svr, on_recv_begin, nullptr, nullptr, nullptr);
  if (kivo_rpc_loop_start(svr) != 0) return 4;
  printf("@@ ready\n");
  fflush(stdout);
  for (;;) pause();  // killed by the test
}

KIVO_TEST_HELPER(netns_rpc_partition) {
  if (argc < 1) return 2;
  const std::string dir = argv[0];
  if (!make_pair_links()) return 77;
  if (!kivo_init()) return 2;
  const std::string recv_path = dir + "/received.bin";
  kivo_test::ChildProcess server(kivo_test::ChildProcess::Program{},
                                 {"/usr/sbin/ip", "netns", "exec", "kivo_part_b", self_exe(),
                                  "--kivo-helper=netns_rpc_server", recv_path});
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    std::string l = server.line(100);
    if (l.find("ready") != std::string::npos) ready = true;
  }
  HCHECK(ready);
  if (!ready) return 1;

  struct Client {
    std::atomic<int> connects{0};
    Clock::time_point last_connect;
    std::mutex mu;
  } c;
  KIVO_RPC_CALLBACK cb{};
  cb.size = sizeof(cb);
  cb.on_connect = [](kivo_handle_t, void *ctx) {
    auto *cl = static_cast<Client *>(ctx);
    std::lock_guard<std::mutex> lock(cl->mu);
    cl->last_connect = Clock::now();
    cl->connects++;
  };
  kivo_handle_t cli = KIVO_INVALID_HANDLE;
  // Connect attempts give up after 500 ms: a partition swallows the SYN-ACK.
  HCHECK(kivo_rpc_client_create(nullptr, nullptr, nullptr, kServerAddr, kServerPort, 500, &cb, &c,
                                &cli) == 0);
  HCHECK(kivo_rpc_loop_start(cli) == 0);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!kivo_rpc_is_connected(cli) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HCHECK(kivo_rpc_is_connected(cli));

  // Calls without a pause, each timed against its time-out.
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, answered{0}, late{0}, worst_over{-100000};
  std::atomic<long> answered_after_heal{-1};
  std::atomic<bool> healed{false};
  Clock::time_point heal_at;
  std::thread caller([&] {
    uint32_t seq = 0;
    while (!stop.load()) {
      kivo_rpc_msg_t *rsp = nullptr;
      auto t0 = Clock::now();
      int32_t rc = kivo_rpc_msg_send_single(cli, ++seq, kEchoId, 1, MSG_ELM_TYPE_STRING, "ping", 0,
                                            &rsp, kCallTimeoutMs);
      long took = ms_between(t0, Clock::now());
      kivo_rpc_msg_release(rsp);
      calls++;
      long over = took - (long)kCallTimeoutMs;
      if (over > worst_over.load()) worst_over = over;
      if (over > 100) late++;
      if (rc == 3) {
        answered++;
        if (healed.load() && answered_after_heal.load() < 0)
          answered_after_heal = ms_between(heal_at, Clock::now());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  HCHECK(answered.load() > 0);
  HCHECK(partition());
  long before = answered.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  long during = answered.load() - before;
  heal_at = Clock::now();
  healed = true;
  HCHECK(heal());
  until = Clock::now() + std::chrono::seconds(10);
  while (answered_after_heal.load() < 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  caller.join();
  long reconnect_ms = -1;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.connects.load() >= 2) reconnect_ms = ms_between(heal_at, c.last_connect);
  }
  printf(
      "calls %ld, answered %ld (%ld during the partition), worst %ld ms past the time-out, "
      "reconnected %ld ms after the heal, first answer %ld ms after it\n",
      calls.load(), answered.load(), during, worst_over.load(), reconnect_ms,
      answered_after_heal.load());
  HCHECK(during <= 1);  // at most one reply already on its way
  HCHECK(late.load() == 0);
  HCHECK(reconnect_ms >= 0 && reconnect_ms <= 2000);
  HCHECK(answered_after_heal.load() >= 0 && answered_after_heal.load() <= 2500);

  // A file transfer cut by the partition, then sent again from what the
  // receiver holds.
  const std::string src = dir + "/source.bin";
  {
    std::vector<uint8_t> data(24u << 20);
    uint32_t x = 12345;
    for (auto &b : data) {
      x = x * 1103515245u + 12345u;
      b = (uint8_t)(x >> 16);
    }
    FILE *f = fopen(src.c_str(), "wb");
    HCHECK(f != nullptr && fwrite(data.data(), 1, data.size(), f) == data.size());
    if (f != nullptr) fclose(f);
  }
  Transfer first;
  kivo_rpc_file_send_t *t =
      kivo_rpc_file_send_begin(cli, src.c_str(), "received.bin", 0, 2000, on_send_progress, &first);
  HCHECK(t != nullptr);
  until = Clock::now() + std::chrono::seconds(30);
  while (first.percent.load() < 10 && !first.done.load() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  HCHECK(!first.done.load());
  HCHECK(partition());
  until = Clock::now() + std::chrono::seconds(20);
  while (!first.done.load() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  HCHECK(first.done.load() && !first.ok.load());
  kivo_rpc_file_send_end(t);
  heal_at = Clock::now();
  HCHECK(heal());
  until = Clock::now() + std::chrono::seconds(10);
  while (!kivo_rpc_is_connected(cli) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HCHECK(kivo_rpc_is_connected(cli));
  long held = file_size(recv_path);
  printf("transfer cut at %ld of %ld bytes, reconnected %ld ms after the heal\n", held,
         file_size(src), ms_between(heal_at, Clock::now()));
  HCHECK(held > 0 && held < file_size(src));
  Transfer second;
  t = kivo_rpc_file_send_begin(cli, src.c_str(), "received.bin", held > 0 ? (uint32_t)held : 0,
                               2000, on_send_progress, &second);
  HCHECK(t != nullptr);
  until = Clock::now() + std::chrono::seconds(60);
  while (!second.done.load() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  HCHECK(second.done.load() && second.ok.load());
  kivo_rpc_file_send_end(t);
  HCHECK(file_size(recv_path) == file_size(src));
  HCHECK(file_md5(recv_path) == file_md5(src) && !file_md5(src).empty());

  kivo_rpc_destroy(cli);
  server.kill_hard();
  sh("ip netns delete kivo_part_b");
  kivo_uninit();
  return g_failures ? 1 : 0;
}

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
