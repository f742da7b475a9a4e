// Network interfaces: the physical list from an interface directory of the
// test's own, the physical test, requests on loopback, and the route-dump
// parser fed with hand-built datagrams.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_mem.h"
#include "kivo_testing.h"
#include "kivo_socket.h"
#include "kivo_socket_internal.h"
#include "test_support.h"

namespace {

// An interface directory laid out as the kernel does: links into devices/.
class FakeSysNet : public ::testing::Test {
 protected:
  // Builds the links, then points the library at them, then drops its cached list so that the next
  // call reads this directory. The targets need not exist, since symlink does not check them. eth1
  // is made before eth0, so creation order alone would not put eth0 first.
  void SetUp() override {
    struct Entry {
      const char *name;
      const char *target;
    } entries[] = {
        {"eth1", "../../devices/pci0000:00/0000:00:03.0/net/eth1"},
        {"eth0", "../../devices/pci0000:00/0000:00:02.0/net/eth0"},
        {"lo", "../../devices/virtual/net/lo"},
        {"br0", "../../devices/virtual/net/br0"},
        {"eveth", "../../devices/virtual/net/eveth"},
    };
    for (auto &e : entries) ASSERT_EQ(symlink(e.target, dir_.file(e.name).c_str()), 0);
    ASSERT_EQ(mkdir(dir_.file("ethdir").c_str(), 0755), 0);  // not a link
    kivo::internal::set_sys_class_net_dir(dir_.path().c_str());
    kivo::internal::reset_physical_if_list();
  }
  // Drops the cached list as well as the directory setting; otherwise later tests would get names
  // read from this fixture.
  void TearDown() override {
    kivo::internal::set_sys_class_net_dir(nullptr);
    kivo::internal::reset_physical_if_list();
  }
  kivo_test::TempDir dir_;
};

TEST_F(FakeSysNet, ExhaustedMemoryIsReportedAndLeavesNothingBehind) {
  // Each allocation of building the list and copying the name fails in turn;
  // every failure is a negative result, never an exception or a leak.
  for (long n = 1;; ++n) {
    // Ends the loop should the call never succeed.
    ASSERT_LT(n, 50);
    // A list left from the round before would be reused, and its allocations would not be made
    // again.
    kivo::internal::reset_physical_if_list();
    // Taken after the reset, so the count holds no blocks of an earlier list.
    long live = kivo_testing_live_blocks();
    char *name = nullptr;
    kivo_testing_fail_alloc_nth(n);
    int32_t rc = kivo_if_first_physical_name_get(&name);
    // Disarms before the checks: in the successful round the nth allocation was never reached and
    // the hook is still waiting.
    kivo_testing_fail_alloc_nth(0);
    // Success means the call needs fewer than n allocations, so each of them has failed once in an
    // earlier round.
    if (rc == 0) {
      EXPECT_STREQ(name, "eth0");
      kivo_mem_free(name);
      break;
    }
    EXPECT_EQ(name, nullptr);
    // A list may have been built before the copy of the name failed; it is dropped so that only
    // real leaks show in the count.
    kivo::internal::reset_physical_if_list();
    EXPECT_EQ(kivo_testing_live_blocks(), live) << "after failing allocation " << n;
  }
}

TEST_F(FakeSysNet, PhysicalListIsSortedAndLeavesOutVirtualLinks) {
  char *name = static_cast<char *>(kivo_mem_alloc(8));  // a previous value is freed
  ASSERT_EQ(kivo_if_first_physical_name_get(&name), 0);
  EXPECT_STREQ(name, "eth0");
  kivo_mem_free(name);
  EXPECT_LT(kivo_if_first_physical_name_get(nullptr), 0);
  uint8_t mac[6];
  // Two entries: index 2 is beyond, -1 before; eth0 itself is not on this
  // machine, so its address cannot be read either.
  EXPECT_FALSE(kivo_if_get_hwaddr_of_physical_if(-1, mac));
  EXPECT_FALSE(kivo_if_get_hwaddr_of_physical_if(2, mac));
}

TEST_F(FakeSysNet, ConcurrentFirstCallsBuildOneList) {
  std::vector<std::thread> threads;
  // One slot per thread, so the writes need no lock. A slot stays empty if its call fails, and the
  // comparison then reports it.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      char *name = nullptr;
      if (kivo_if_first_physical_name_get(&name) == 0) seen[i] = name;
      kivo_mem_free(name);
    });
  }
  for (auto &t : threads) t.join();
  for (auto &s : seen) EXPECT_EQ(s, "eth0");
}

TEST_F(FakeSysNet, PhysicalTestReadsTheEntryItself) {
  // The answer is false only for links that lead into devices/virtual. A directory, a missing
  // entry, a path with dots and an empty name have no such link and count as physical; only the
  // null name, checked apart, gives false.
  struct Case {
    const char *name;
    bool physical;
  } cases[] = {{"eth0", true},    {"eth1", true}, {"lo", false}, {"eveth", false}, {"ethdir", true},
               {"missing", true}, {"../x", true}, {"..", true},  {"", true}};
  for (auto &c : cases) EXPECT_EQ(kivo_if_is_physical(c.name), c.physical) << c.name;
  EXPECT_FALSE(kivo_if_is_physical(nullptr));
}

TEST(NetifList, MissingDirectoryLeavesTheListEmpty) {
  kivo::internal::set_sys_class_net_dir("/nonexistent/sys/class/net");
  kivo::internal::reset_physical_if_list();
  char *name = nullptr;
  EXPECT_LT(kivo_if_first_physical_name_get(&name), 0);
  EXPECT_EQ(name, nullptr);
  uint8_t mac[6];
  // Even index 0 is out of range when the list is empty.
  EXPECT_FALSE(kivo_if_get_hwaddr_of_physical_if(0, mac));
  // This test has no fixture to clean up after it, so it restores the directory and the list
  // itself.
  kivo::internal::set_sys_class_net_dir(nullptr);
  kivo::internal::reset_physical_if_list();
}

TEST(NetifLoopback, RequestsByName) {
  // Addresses are compared in network byte order, the form inet_addr returns.
  EXPECT_EQ(kivo_if_get_ip("lo"), inet_addr("127.0.0.1"));
  EXPECT_EQ(kivo_if_get_netmask("lo"), inet_addr("255.0.0.0"));
  uint8_t mac[6];
  EXPECT_FALSE(kivo_if_get_hwaddr("lo", mac)) << "loopback is not Ethernet";
  // The second name has 24 characters, too many for an IF_NAMESIZE buffer of 16, and must not be
  // taken for "lo" or any other interface.
  for (const char *bad : {"no_such_if0", "lo_plus_a_very_long_name", ""}) {
    EXPECT_EQ(kivo_if_get_ip(bad), 0u) << bad;
    EXPECT_EQ(kivo_if_get_netmask(bad), 0u) << bad;
    EXPECT_FALSE(kivo_if_get_hwaddr(bad, mac)) << bad;
  }
  EXPECT_EQ(kivo_if_get_ip(nullptr), 0u);
  uint32_t index = kivo_if_nametoindex("lo");
  ASSERT_NE(index, 0u);
  char name[IF_NAMESIZE];
  EXPECT_STREQ(kivo_if_indextoname(index, name), "lo");
  EXPECT_EQ(kivo_if_nametoindex("no_such_if0"), 0u);
  EXPECT_EQ(kivo_if_indextoname(0x7FFFFFFF, name), nullptr);
  EXPECT_FALSE(kivo_if_is_physical("lo"));
  EXPECT_EQ(kivo_if_get_gateway("lo"), 0u);
  EXPECT_EQ(kivo_if_get_gateway("no_such_if0"), 0u);
}

// A route dump datagram built message by message.
class Dump {
 public:
  // A zero dst or gw leaves its attribute out, and a route without RTA_DST is a default route. The
  // attributes start at offset 28, after the 16-byte header and the 12-byte rtmsg, and RTA_OIF
  // comes last; the length tests below rely on both.
  Dump &route(uint32_t oif, uint32_t dst, uint32_t gw, uint8_t table = RT_TABLE_MAIN,
              uint8_t family = AF_INET, uint16_t flags = NLM_F_MULTI) {
    size_t start = begin(RTM_NEWROUTE, flags);
    rtmsg rt{};
    rt.rtm_family = family;
    rt.rtm_table = table;
    put(&rt, sizeof(rt));
    if (dst) attr(RTA_DST, dst);
    if (gw) attr(RTA_GATEWAY, gw);
    attr(RTA_OIF, oif);
    end(start);
    return *this;
  }
  Dump &done() {
    size_t start = begin(NLMSG_DONE, NLM_F_MULTI);
    uint32_t zero = 0;
    put(&zero, 4);
    end(start);
    return *this;
  }
  // The payload is a zero error code and an empty header, 4 + 16 bytes. The scan is expected to
  // return -1 for it all the same.
  Dump &error() {
    size_t start = begin(NLMSG_ERROR, 0);
    uint8_t e[20] = {0};
    put(e, sizeof(e));
    end(start);
    return *this;
  }
  std::vector<uint8_t> bytes;

 private:
  // Writes the header with a zero length and returns its offset, which end uses to fill the length
  // in. An offset stays valid when the vector grows, where a pointer might not.
  size_t begin(uint16_t type, uint16_t flags) {
    size_t start = bytes.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    put(&h, sizeof(h));
    return start;
  }
  // The length is the header's first field. It is taken before the padding is added, because
  // netlink lengths do not include padding.
  void end(size_t start) {
    uint32_t len = (uint32_t)(bytes.size() - start);
    memcpy(bytes.data() + start, &len, 4);
    while (bytes.size() % 4) bytes.push_back(0);
  }
  // The length 8 is the 4-byte attribute header plus a 4-byte value, so the next attribute is
  // aligned without padding.
  void attr(uint16_t type, uint32_t value) {
    uint16_t hdr[2] = {8, type};
    put(hdr, 4);
    put(&value, 4);
  }
  void put(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

int scan(const std::vector<uint8_t> &b, uint32_t index, uint32_t *gw, bool *done) {
  return kivo::internal::route_dump_scan(b.data(), b.size(), index, gw, done);
}

TEST(RouteDump, FindsTheDefaultRouteOfTheInterface) {
  const uint32_t gw_a = inet_addr("10.1.0.1"), gw_b = inet_addr("10.2.0.1");
  // All cases ask for interface 3. The result is 1 for a default route found, even one without a
  // gateway, 0 for none and -1 for an error. done tells whether the dump has ended, either by an
  // end message or because a message lacks NLM_F_MULTI.
  struct Case {
    const char *what;
    Dump dump;
    int result;
    uint32_t gateway;
    bool done;
  } cases[] = {
      {"default route of 3", Dump().route(2, 0, gw_b).route(3, 0, gw_a), 1, gw_a, false},
      {"network route only", Dump().route(3, inet_addr("10.0.0.0"), gw_a), 0, 0, false},
      {"other table", Dump().route(3, 0, gw_a, 255), 0, 0, false},
      {"IPv6 route", Dump().route(3, 0, gw_a, RT_TABLE_MAIN, AF_INET6), 0, 0, false},
      {"default without gateway", Dump().route(3, 0, 0), 1, 0, false},
      // The end may follow the last routes in the same datagram.
      {"end after routes", Dump().route(2, 0, gw_b).done(), 0, 0, true},
      {"end alone", Dump().done(), 0, 0, true},
      {"single part", Dump().route(2, 0, gw_b, RT_TABLE_MAIN, AF_INET, 0), 0, 0, true},
      {"error", Dump().error(), -1, 0, false},
  };
  for (auto &c : cases) {
    // Fresh values for each case, so a gateway or end mark from the case before cannot make a
    // check pass.
    uint32_t gw = 0;
    bool done = false;
    EXPECT_EQ(scan(c.dump.bytes, 3, &gw, &done), c.result) << c.what;
    EXPECT_EQ(gw, c.gateway) << c.what;
    EXPECT_EQ(done, c.done) << c.what;
  }
}

TEST(RouteDump, LengthsAreCheckedBeforeValues) {
  uint32_t gw = 0;
  bool done = false;
  // Ten bytes cannot hold the 16-byte message header.
  std::vector<uint8_t> tiny(10, 0);
  EXPECT_EQ(scan(tiny, 3, &gw, &done), -1);
  // A header claiming more than the datagram holds.
  auto b = Dump().route(3, 0, inet_addr("10.1.0.1")).bytes;
  // Overwrites the message length, the first four bytes, with 4096 where the message has 44.
  uint32_t huge = 4096;
  memcpy(b.data(), &huge, 4);
  EXPECT_EQ(scan(b, 3, &gw, &done), -1);
  // An attribute running past its message ends the walk of that message:
  // the output interface after it is never read.
  b = Dump().route(3, 0, inet_addr("10.1.0.1")).bytes;
  uint16_t long_attr = 200;
  // Offset 28 is the length of the first attribute, here the gateway: 200 bytes in a message of
  // 44.
  memcpy(b.data() + 28, &long_attr, 2);
  gw = 0;
  EXPECT_EQ(scan(b, 3, &gw, &done), 0);
  EXPECT_EQ(gw, 0u);
  // A gateway attribute too short for an address is skipped.
  b = Dump().route(3, 0, inet_addr("10.1.0.1")).bytes;
  // Six bytes are the attribute header and two bytes of value. Rounded up to 8, the length still
  // leads to RTA_OIF, so the route can match but must bring no gateway.
  uint16_t short_attr = 6;
  memcpy(b.data() + 28, &short_attr, 2);
  gw = 0;
  scan(b, 3, &gw, &done);
  EXPECT_EQ(gw, 0u);
}

}  // namespace
