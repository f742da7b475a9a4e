// Parsing one datagram of a routing netlink dump. The bytes come from the
// kernel, but every length is checked before what it covers is read.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string.h>

#include "kivo_socket_internal.h"

namespace kivo::internal {

namespace {

const size_t kHeader = 16;    // netlink message header
const size_t kRouteMsg = 12;  // route message after it
const uint8_t kMainTable = 254;

size_t align4(size_t n) { return (n + 3) & ~(size_t)3; }

uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

struct RouteInfo {
  uint32_t dst = 0;
  uint32_t src = 0;
  uint32_t gateway = 0;
  uint32_t oif = 0;
};

// The attributes of an IPv4 route of the main table; false for any other.
bool parse_route(const uint8_t *msg, size_t len, RouteInfo *info) {
  if (len < kHeader + kRouteMsg) return false;
  const uint8_t *rt = msg + kHeader;
  if (rt[0] != AF_INET || rt[4] != kMainTable) return false;
  size_t off = kHeader + kRouteMsg;
  while (off + 4 <= len) {
    size_t alen = get16(msg + off);
    uint16_t type = get16(msg + off + 2);
    if (alen < 4 || alen > len - off) break;
    const uint8_t *value = msg + off + 4;
    if (alen >= 8) {
      switch (type) {
        case RTA_DST:
          info->dst = get32(value);
          break;
        case RTA_PREFSRC:
          info->src = get32(value);
          break;
        case RTA_GATEWAY:
          info->gateway = get32(value);
          break;
        case RTA_OIF:
          info->oif = get32(value);
          break;
        default:
          break;
      }
    }
    off += align4(alen);
  }
  return true;
}

}  // namespace

int route_dump_scan(const uint8_t *data, size_t len, uint32_t if_index, uint32_t *gateway,
                    bool *done) {
  *done = false;
  if (len < kHeader) return -1;
  uint32_t first_len = get32(data);
  uint16_t first_type = get16(data + 4);
  uint16_t first_flags = get16(data + 6);
  if (first_len < kHeader || first_len > len || first_type == NLMSG_ERROR) return -1;
  size_t off = 0;
  while (len - off >= kHeader) {
    const uint8_t *msg = data + off;
    uint32_t mlen = get32(msg);
    uint16_t type = get16(msg + 4);
    if (mlen < kHeader || mlen > len - off) break;
    // The end may share a datagram with the last routes.
    if (type == NLMSG_DONE) {
      *done = true;
      return 0;
    }
    if (type == NLMSG_ERROR) return -1;
    RouteInfo info;
    if (type == RTM_NEWROUTE && parse_route(msg, mlen, &info) && info.dst == 0 && info.oif != 0 &&
        info.oif == if_index) {
      *gateway = info.gateway;
      return 1;
    }
    size_t step = align4(mlen);
    if (step > len - off) break;
    off += step;
  }
  if (!(first_flags & NLM_F_MULTI)) *done = true;
  return 0;
}

}  // namespace kivo::internal
