#pragma once
// This machine's network adapters and the IPv4 addresses the system works
// with: ZeroTier addresses and private LAN addresses.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace winsys {

using IPv4 = std::array<uint8_t, 4>;

// One address of an adapter as the system lists it.
struct IfAddr {
  bool V4 = false;       // IPv4 (an IPv4-mapped IPv6 address is given as IPv4)
  IPv4 IP{};             // when V4
  int Prefix = -1;       // prefix length; -1: no network mask
};

struct Adapter {
  std::string Name;  // the name users see (Windows: the friendly name)
  bool Up = false;
  bool Loopback = false;
  bool AddrsFailed = false;  // its addresses could not be listed
  std::vector<IfAddr> Addrs;
};

// The adapters in the order the system gives them; empty when they can't be
// listed.
std::vector<Adapter> ListAdapters();

struct ZTAddr {
  std::string Iface;
  IPv4 IP{};
  std::string CIDR;  // e.g. 10.147.20.0/24
};

std::string IPText(const IPv4& ip);
// Parses a dotted-decimal IPv4 text (also the IPv4-mapped IPv6 form).
bool ParseIPv4(std::string_view text, IPv4& out);

// The name is ZeroTier One's virtual adapter: it contains "zerotier" (any
// case), or it is a Linux ZeroTier interface ("zt" and eight lower-case
// letters or digits, e.g. ztks575eoa).
bool IsZeroTierIface(std::string_view name);
bool IsVirtualIface(std::string_view name);
bool IsPrivateIPv4(const IPv4& ip);

using NameTest = std::function<bool(const std::string&)>;
// The usable IPv4 addresses of the adapters that are up, not loopback and
// whose name passes the test; 169.x.x.x is never usable.
std::vector<ZTAddr> adaptersMatching(const NameTest& test);
std::vector<ZTAddr> adaptersMatching(const std::vector<Adapter>& adapters, const NameTest& test);
// Private addresses of adapters that are neither ZeroTier nor virtual.
std::vector<ZTAddr> LANAddrs();
std::vector<ZTAddr> LANAddrs(const std::vector<Adapter>& adapters);

}  // namespace winsys
