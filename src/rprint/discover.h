#pragma once
// This machine's host addresses, the networks a scan searches, and the scan
// for sharing hosts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "rprint/host.h"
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

// One host a scan found: the address it answered at (as probed, without
// port) and its info.
struct FoundHost {
  std::string Addr;
  HostInfo Info;
};

template <class V>
void Fields(FoundHost& f, V&& v) {
  v("addr", f.Addr);
  v("info", f.Info);
}

// Probes running at once, at most.
inline constexpr int kScanProbes = 128;
// Whether anything listens: a connection must be accepted within this.
inline constexpr std::chrono::milliseconds kScanConnectTimeout{800};
// The info request to an address that accepted.
inline constexpr std::chrono::milliseconds kScanInfoTimeout{15000};

// Searches the typed addresses (IP literals, in the order given) and then
// this machine's own networks for sharing hosts on port, sending key with
// the info request. Each host (by name) is listed once, at the address that
// answered first; the list is sorted by name. Unreachable addresses are
// simply left out.
std::vector<FoundHost> Scan(int64_t port, const std::string& key, const std::vector<std::string>& manual);
// The same with the given adapters instead of the machine's.
std::vector<FoundHost> Scan(int64_t port, const std::string& key, const std::vector<std::string>& manual,
                            const std::vector<winsys::Adapter>& adapters);

// What a probe of one address learns: the host's info, or why there is none.
using scanProbe =
    std::function<base::Result<HostInfo>(const std::string& addr, int64_t port, const std::string& key)>;
// The probe of a scan: a connection test, then the info request.
base::Result<HostInfo> probeHost(const std::string& addr, int64_t port, const std::string& key);
// Probes every target, at most kScanProbes at once, and keeps the first
// reply per host name, sorted by name.
std::vector<FoundHost> scanAddrs(const std::vector<std::string>& targets, int64_t port, const std::string& key,
                                 const scanProbe& probe);

}  // namespace rprint
