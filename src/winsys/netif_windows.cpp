/*
 * Lists the adapters with GetAdaptersAddresses and turns each unicast IPv4 or IPv4-mapped IPv6
 * address into an IfAddr. Other IPv6 addresses are left out, and the prefix comes from the on-link
 * prefix length.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "base/utf16.h"
#include "winsys/netif.h"

namespace winsys {

std::vector<Adapter> ListAdapters() {
  std::vector<Adapter> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the call stores the size it needs in size, so the next pass resizes
  // the buffer to it. At most four passes are made; any other error, or an overflow after the last
  // pass, returns no adapters.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC,
                                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Adapter ad;
    ad.Name = a->FriendlyName ? base::Narrow(a->FriendlyName) : std::string();
    ad.Up = a->OperStatus == IfOperStatusUp;
    ad.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      IfAddr addr;
      if (sa->sa_family == AF_INET) {
        addr.V4 = true;
        std::memcpy(addr.IP.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        addr.Prefix = u->OnLinkPrefixLength <= 32 ? u->OnLinkPrefixLength : -1;
      } else if (sa->sa_family == AF_INET6) {
        const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, kMapped, 12) != 0) continue;
        addr.V4 = true;
        std::memcpy(addr.IP.data(), b + 12, 4);
        // A mapped address has 96 bits of fixed prefix, so 120 becomes 24; a length outside
        // 96..128 leaves no mask.
        addr.Prefix = u->OnLinkPrefixLength >= 96 && u->OnLinkPrefixLength <= 128 ? u->OnLinkPrefixLength - 96 : -1;
      } else {
        continue;
      }
      ad.Addrs.push_back(addr);
    }
    out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace winsys
