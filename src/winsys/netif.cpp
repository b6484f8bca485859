#include "winsys/netif.h"

#include <charconv>
#include <set>

#include "base/casefold.h"

namespace winsys {
namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

std::string IPText(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

bool ParseIPv4(std::string_view text, IPv4& out) {
  for (std::string_view prefix : {"::ffff:", "::FFFF:"}) {
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  }
  for (int i = 0; i < 4; i++) {
    if (text.empty()) return false;
    size_t len = 0;
    while (len < text.size() && text[len] >= '0' && text[len] <= '9') len++;
    if (len == 0 || len > 3 || (len > 1 && text[0] == '0')) return false;
    unsigned v = 0;
    std::from_chars(text.data(), text.data() + len, v);
    if (v > 255) return false;
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    text.remove_prefix(len);
    if (i < 3) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

bool IsZeroTierIface(std::string_view name) {
  if (Lower(name).find("zerotier") != std::string::npos) return true;
  if (name.size() == 10 && name.substr(0, 2) == "zt") {
    for (char c : name.substr(2))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
  }
  return false;
}

bool IsVirtualIface(std::string_view name) {
  static const char* const kFragments[] = {"zerotier", "vethernet", "hyper-v",   "vmware",    "vmnet",
                                           "virtualbox", "vbox",    "docker",    "wsl",       "tap-",
                                           "tailscale", "wireguard", "openvpn",  "npcap",     "loopback"};
  std::string lower = Lower(name);
  for (const char* f : kFragments)
    if (lower.find(f) != std::string::npos) return true;
  return IsZeroTierIface(name);
}

bool IsPrivateIPv4(const IPv4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168);
}

std::vector<ZTAddr> adaptersMatching(const std::vector<Adapter>& adapters, const NameTest& test) {
  std::vector<ZTAddr> out;
  for (const Adapter& a : adapters) {
    if (!a.Up || a.Loopback || !test(a.Name) || a.AddrsFailed) continue;
    for (const IfAddr& addr : a.Addrs) {
      if (!addr.V4 || addr.Prefix < 0 || addr.Prefix > 32) continue;
      if (addr.IP[0] == 169) continue;  // automatic link-local and the rest of 169/8
      uint32_t ip = (uint32_t(addr.IP[0]) << 24) | (uint32_t(addr.IP[1]) << 16) | (uint32_t(addr.IP[2]) << 8) |
                    addr.IP[3];
      uint32_t mask = addr.Prefix == 0 ? 0 : ~uint32_t(0) << (32 - addr.Prefix);
      uint32_t net = ip & mask;
      IPv4 n{uint8_t(net >> 24), uint8_t(net >> 16), uint8_t(net >> 8), uint8_t(net)};
      out.push_back(ZTAddr{a.Name, addr.IP, IPText(n) + "/" + std::to_string(addr.Prefix)});
    }
  }
  return out;
}

std::vector<ZTAddr> adaptersMatching(const NameTest& test) { return adaptersMatching(ListAdapters(), test); }

std::vector<ZTAddr> LANAddrs(const std::vector<Adapter>& adapters) {
  std::set<std::string> zt;
  for (const ZTAddr& a : adaptersMatching(adapters, [](const std::string& n) { return IsZeroTierIface(n); }))
    zt.insert(IPText(a.IP));
  std::vector<ZTAddr> out;
  for (const ZTAddr& a : adaptersMatching(adapters, [](const std::string&) { return true; })) {
    if (zt.count(IPText(a.IP)) || IsVirtualIface(a.Iface) || !IsPrivateIPv4(a.IP)) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<ZTAddr> LANAddrs() { return LANAddrs(ListAdapters()); }

}  // namespace winsys
