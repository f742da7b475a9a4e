// kivo if: the network interfaces with address, mask, hardware address,
// whether physical, and the default gateway through each.
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "command.h"
#include "json_out.h"
#include "kivo.h"
#include "kivo_socket.h"

namespace {

// Prints one line per network interface, for the names given or, with none, for those the system
// lists. run() collects and checks the names first, so one unknown name ends the command before
// any line is printed. print_if() then asks the library for each detail, and addr_text() shows an
// address of 0 as "-".
std::string addr_text(uint32_t addr) { return addr ? kivo_inet_ntoa(addr) : "-"; }

struct IfRow {
  std::string name, ip, mask, hw, gateway;  // "-" where there is none
  bool physical;
};

IfRow query(const char *name) {
  uint8_t hw[6];
  char hw_text[18] = "-";
  if (kivo_if_get_hwaddr(name, hw))
    snprintf(hw_text, sizeof(hw_text), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3],
             hw[4], hw[5]);
  return {name,    addr_text(kivo_if_get_ip(name)),      addr_text(kivo_if_get_netmask(name)),
          hw_text, addr_text(kivo_if_get_gateway(name)), kivo_if_is_physical(name)};
}

void print_if(const IfRow &r) {
  fprintf(kivo_tool::out(), "%-15s ip %-15s mask %-15s hw %-17s %-8s gateway %s\n", r.name.c_str(),
          r.ip.c_str(), r.mask.c_str(), r.hw.c_str(), r.physical ? "physical" : "virtual",
          r.gateway.c_str());
}

// "-" of the plain listing is null here.
const char *or_null(const std::string &s) { return s == "-" ? nullptr : s.c_str(); }

void print_json(const std::vector<IfRow> &rows) {
  kivo_tool::Json j(kivo_tool::out());
  j.begin_array();
  for (const auto &r : rows) {
    j.begin_object()
        .field("name", r.name)
        .field("ip", or_null(r.ip))
        .field("mask", or_null(r.mask))
        .field("hwaddr", or_null(r.hw))
        .field("physical", r.physical)
        .field("gateway", or_null(r.gateway))
        .end_object();
  }
  j.end_array();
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
    for (struct if_nameindex *i = all; i->if_index != 0; ++i) names.push_back(i->if_name);
    if_freenameindex(all);
  }
  if (!kivo_init()) return kivo_tool::failure("if", "library start-up failed");
  std::vector<IfRow> rows;
  for (auto &n : names) rows.push_back(query(n.c_str()));
  kivo_uninit();
  if (kivo_tool::json_mode())
    print_json(rows);
  else
    for (const auto &r : rows) print_if(r);
  return 0;
}

}  // namespace

KIVO_TOOL_COMMAND("if", "[IFNAME...]",
                  "list network interfaces: address, mask, hardware address, physical or "
                  "virtual, default gateway",
                  run, true);
