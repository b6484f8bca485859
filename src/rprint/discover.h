#pragma once
// This machine's host addresses and the networks a scan searches.
#include <set>
#include <string>
#include <vector>

#include "winsys/netif.h"

namespace rprint {

// An IPv4 network (an IPv6 one has V4 false and is never searched).
struct IPNet {
  bool V4 = true;
  winsys::IPv4 IP{};
  winsys::IPv4 Mask{};
};

// Parses "a.b.c.d/n".
bool ParseCIDR(const std::string& text, IPNet& out);

// The addresses at which this machine's sharing host can be reached: the
// ZeroTier addresses, then the LAN addresses, each once.
std::vector<std::string> LocalAddrs();
std::vector<std::string> LocalAddrs(const std::vector<winsys::Adapter>& adapters);

// The addresses of this machine's own networks to probe.
std::vector<std::string> scanTargets();
std::vector<std::string> scanTargets(const std::vector<winsys::Adapter>& adapters);

// Every host address of the networks, in order, without the left-out ones and
// without repeats. Networks smaller than a /30 or larger than a /22 give none.
std::vector<std::string> hostsIn(const std::vector<IPNet>& nets, const std::set<std::string>& leaveOut);

}  // namespace rprint
