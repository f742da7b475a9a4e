// kivo if: the network interfaces with address, mask, hardware address,
// whether physical, and the default gateway through each.
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "command.h"
#include "kivo.h"
#include "kivo_socket.h"

namespace {

// Prints one line per network interface, for the names given or, with none, for those the system
// lists. run() collects and checks the names first, so one unknown name ends the command before
// any line is printed. print_if() then asks the library for each detail, and addr_text() shows an
// address of 0 as "-".
std::string addr_text(uint32_t addr) { return addr ? kivo_inet_ntoa(addr) : "-"; }

void print_if(const char *name) {
  uint8_t hw[6];
  // Six two-digit bytes and five colons make 17 characters, plus the ending zero; the "-" stays
  // when the lookup fails.
  char hw_text[18] = "-";
  if (kivo_if_get_hwaddr(name, hw))
    snprintf(hw_text, sizeof(hw_text), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3],
             hw[4], hw[5]);
  fprintf(kivo_tool::out(), "%-15s ip %-15s mask %-15s hw %-17s %-8s gateway %s\n", name,
          addr_text(kivo_if_get_ip(name)).c_str(), addr_text(kivo_if_get_netmask(name)).c_str(),
          hw_text, kivo_if_is_physical(name) ? "physical" : "virtual",
          addr_text(kivo_if_get_gateway(name)).c_str());
}

int run(int argc, char **argv) {
  std::vector<std::string> names;
  kivo_tool::ArgReader args("if", argc, argv);
  while (args.next()) return args.error();
  for (const char *name : args.operands()) {
    if (kivo_if_nametoindex(name) == 0) return kivo_tool::fail("if", name, "no such interface");
    names.push_back(name);
  }
  if (names.empty()) {
    struct if_nameindex *all = if_nameindex();
    if (all == nullptr) return kivo_tool::fail_errno("if", "interface list");
    // The list ends with an entry of index 0. Names are copied into strings, as if_freenameindex()
    // frees the originals.
    for (struct if_nameindex *i = all; i->if_index != 0; ++i) names.push_back(i->if_name);
    if_freenameindex(all);
  }
  if (!kivo_init()) return kivo_tool::failure("if", "library start-up failed");
  for (auto &n : names) print_if(n.c_str());
  kivo_uninit();
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("if", "[IFNAME...]",
                  "list network interfaces: address, mask, hardware address, physical or "
                  "virtual, default gateway",
                  run);
