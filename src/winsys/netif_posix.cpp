/*
 * Lists the adapters from getifaddrs, which gives one entry per address, so entries are merged by
 * interface name into one Adapter each, in the order the names first appear. IPv4 and IPv4-mapped
 * IPv6 addresses become V4 entries, with a prefix length taken from the netmask.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "winsys/netif.h"

namespace winsys {
namespace {
int PrefixOf(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* b = nullptr;
  size_t len = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    len = 16;
  } else {
    return -1;
  }
  int ones = 0;
  size_t i = 0;
  for (; i < len && b[i] == 0xff; i++) ones += 8;
  if (i < len) {
    uint8_t v = b[i];
    while (v & 0x80) {
      ones++;
      v = static_cast<uint8_t>(v << 1);
    }
    if (v) return 0;  // not a contiguous run of ones
    for (size_t k = i + 1; k < len; k++)
      if (b[k]) return 0;
  }
  return len == 16 ? ones - 96 : ones;
}
}  // namespace

std::vector<Adapter> ListAdapters() {
  std::vector<Adapter> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  auto find = [&](const char* name) -> Adapter& {
    for (Adapter& a : out)
      if (a.Name == name) return a;
    out.push_back(Adapter{});
    out.back().Name = name;
    return out.back();
  };
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // An entry without an address still creates its adapter, and each entry rewrites the adapter's
    // flags.
    Adapter& a = find(it->ifa_name);
    // Up and with a carrier: a cable pulled or a peer down counts as down.
    a.Up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
    a.Loopback = it->ifa_flags & IFF_LOOPBACK;
    if (!it->ifa_addr) continue;
    IfAddr addr;
    if (it->ifa_addr->sa_family == AF_INET) {
      addr.V4 = true;
      std::memcpy(addr.IP.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
      addr.Prefix = PrefixOf(it->ifa_netmask);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const uint8_t* b = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr.s6_addr;
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, kMapped, 12) == 0) {
        addr.V4 = true;
        std::memcpy(addr.IP.data(), b + 12, 4);
        addr.Prefix = PrefixOf(it->ifa_netmask);
      }
    } else {
      continue;
    }
    // A non-mapped IPv6 address reaches here too, with V4 false and Prefix -1.
    a.Addrs.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace winsys
