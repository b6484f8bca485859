/*
 * Tests interface naming rules, private-address checks, address selection and scan-target
 * derivation against hand-built Adapter lists, so results do not depend on the host; only the last
 * test reads the real adapters. A and Ad build addresses and adapters, and Texts turns the
 * selected addresses into "iface ip cidr" strings for comparison.
 */
#include "winsys/netif.h"

#include <gtest/gtest.h>

#include "rprint/discover.h"

using winsys::Adapter;
using winsys::IfAddr;

namespace {

IfAddr A(const char* ip, int prefix) {
  IfAddr a;
  // V4 records whether parsing succeeded; Prefix -1 is used below for an address that has no mask.
  a.V4 = winsys::ParseIPv4(ip, a.IP);
  a.Prefix = prefix;
  return a;
}

Adapter Ad(const char* name, std::vector<IfAddr> addrs, bool up = true) {
  Adapter a;
  a.Name = name;
  a.Up = up;
  a.Addrs = std::move(addrs);
  return a;
}

std::vector<std::string> Texts(const std::vector<winsys::ZTAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.Iface + " " + winsys::IPText(a.IP) + " " + a.CIDR);
  return out;
}

using V = std::vector<std::string>;

// Both predicates are checked for every name; the two ZeroTier-style names must count as virtual
// too, while plain wired and wireless names are neither.
TEST(NetIf, NameTests) {
  struct Case {
    const char* name;
    bool zt, virt;
  } cases[] = {
      {"ZeroTier One [8056c2e21c000001]", true, true},
      {"ztks575eoa", true, true},
      {"zt1234567", false, false},      // too short
      {"ztKS575EOA", false, false},     // upper case is not ZeroTier's form
      {"eth0", false, false},
      {"以太网", false, false},
      {"vEthernet (Default Switch)", false, true},
      {"VMware Network Adapter VMnet8", false, true},
      {"docker0", false, true},
      {"TAP-Windows Adapter V9", false, true},
      {"Tailscale", false, true},
      {"Npcap Loopback Adapter", false, true},
      {"WLAN", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winsys::IsZeroTierIface(c.name), c.zt) << c.name;
    EXPECT_EQ(winsys::IsVirtualIface(c.name), c.virt) << c.name;
  }
}

TEST(NetIf, PrivateIPv4) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {{"10.0.0.1", true},      {"172.15.0.1", false}, {"172.16.0.1", true}, {"172.31.255.254", true},
               {"172.32.0.1", false},   {"192.168.1.1", true}, {"192.169.0.1", false}, {"203.0.113.7", false},
               {"100.64.0.1", false},   {"169.254.1.1", false}};
  for (const auto& c : cases) {
    winsys::IPv4 ip;
    ASSERT_TRUE(winsys::ParseIPv4(c.ip, ip));
    EXPECT_EQ(winsys::IsPrivateIPv4(ip), c.priv) << c.ip;
  }
}

TEST(NetIf, AddressesOfAMachine) {
  Adapter loop = Ad("lo", {A("127.0.0.1", 8)});
  loop.Loopback = true;
  IfAddr v6;  // IPv6 addresses are skipped
  v6.Prefix = 64;
  IfAddr nomask = A("192.168.9.9", -1);
  std::vector<Adapter> machine = {
      loop,
      Ad("ZeroTier One [8056c2e21c000001]", {A("10.147.17.5", 24), v6}),
      Ad("以太网", {A("192.168.1.20", 24), A("169.254.3.4", 16), nomask}),
      Ad("vEthernet (Default Switch)", {A("172.28.0.1", 20)}),
      Ad("WLAN", {A("203.0.113.7", 24)}),
      Ad("Ethernet 2", {A("192.168.50.2", 24)}, /*up=*/false),
  };
  EXPECT_EQ(Texts(winsys::adaptersMatching(machine, winsys::IsZeroTierIface)),
            (V{"ZeroTier One [8056c2e21c000001] 10.147.17.5 10.147.17.0/24"}));
  EXPECT_EQ(Texts(winsys::LANAddrs(machine)), (V{"以太网 192.168.1.20 192.168.1.0/24"}));
  // ZeroTier addresses come before LAN addresses.
  EXPECT_EQ(rprint::LocalAddrs(machine), (V{"10.147.17.5", "192.168.1.20"}));
  EXPECT_TRUE(rprint::LocalAddrs({loop, Ad("WLAN", {A("203.0.113.7", 24)})}).empty());
  // An address on two adapters is listed once.
  EXPECT_EQ(rprint::LocalAddrs({Ad("a", {A("10.0.0.5", 24)}), Ad("b", {A("10.0.0.5", 24)})}), (V{"10.0.0.5"}));
}

// A CIDR that fails to parse is reported as a test failure, but its default IPNet is still
// appended.
std::vector<rprint::IPNet> Nets(std::initializer_list<const char*> cidrs) {
  std::vector<rprint::IPNet> out;
  for (const char* c : cidrs) {
    rprint::IPNet n;
    EXPECT_TRUE(rprint::ParseCIDR(c, n)) << c;
    out.push_back(n);
  }
  return out;
}

TEST(Discover, HostsIn) {
  // A /22 holds 1024 addresses; without network and broadcast that leaves 1022.
  EXPECT_EQ(rprint::hostsIn(Nets({"172.16.4.0/22"}), {}).size(), 1022u);
  EXPECT_EQ(rprint::hostsIn(Nets({"10.0.0.0/30"}), {"10.0.0.1"}), (V{"10.0.0.2"}));
  // /31 and /32 have no host addresses; a /21 also yields none, while the /22 above is expanded.
  EXPECT_TRUE(rprint::hostsIn(Nets({"10.0.0.0/31", "10.0.0.9/32", "10.0.0.0/21"}), {}).empty());
  auto twice = rprint::hostsIn(Nets({"10.1.0.0/29", "192.168.0.0/30", "10.1.0.0/29"}), {"10.1.0.3"});
  EXPECT_EQ(twice, (V{"10.1.0.1", "10.1.0.2", "10.1.0.4", "10.1.0.5", "10.1.0.6", "192.168.0.1", "192.168.0.2"}));
  // A mask that is not a run of ones, and an IPv6 net, both yield no hosts.
  rprint::IPNet odd;  // a mask that is not a run of ones: size 1
  winsys::ParseIPv4("10.0.0.0", odd.IP);
  winsys::ParseIPv4("255.0.255.0", odd.Mask);
  rprint::IPNet v6;
  v6.V4 = false;
  EXPECT_TRUE(rprint::hostsIn({odd, v6}, {}).empty());
}

TEST(Discover, ScanTargets) {
  struct Case {
    std::vector<Adapter> machine;
    size_t count;
    const char* first;
    const char* last;
    const char* absent;
  } cases[] = {
      {{Ad("eth0", {A("192.168.1.20", 24)})}, 253, "192.168.1.1", "192.168.1.254", "192.168.1.20"},
      {{Ad("eth0", {A("10.1.2.3", 8)})}, 253, "10.1.2.1", "10.1.2.254", "10.1.2.3"},
      {{Ad("ztks575eoa", {A("10.147.20.7", 16)})}, 253, "10.147.20.1", "10.147.20.254", "10.147.20.7"},
      {{Ad("eth0", {A("172.16.5.9", 22)})}, 1021, "172.16.4.1", "172.16.7.254", "172.16.5.9"},
      {{Ad("eth0", {A("192.168.7.1", 30)})}, 1, "192.168.7.2", "192.168.7.2", "192.168.7.1"},
      {{Ad("eth0", {A("192.168.7.1", 31)})}, 0, nullptr, nullptr, nullptr},
      {{}, 0, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto t = rprint::scanTargets(c.machine);
    ASSERT_EQ(t.size(), c.count);
    if (!c.count) continue;
    EXPECT_EQ(t.front(), c.first);
    EXPECT_EQ(t.back(), c.last);
    EXPECT_EQ(std::find(t.begin(), t.end(), c.absent), t.end());
  }
  // ZeroTier networks come first, then the LAN.
  auto both = rprint::scanTargets({Ad("eth0", {A("192.168.1.20", 24)}), Ad("ztks575eoa", {A("10.147.20.7", 24)})});
  ASSERT_EQ(both.size(), 506u);
  EXPECT_EQ(both.front(), "10.147.20.1");
  EXPECT_EQ(both.back(), "192.168.1.254");
}

// Uses the host's real adapters and checks only that one is flagged Loopback.
TEST(NetIf, ListAdaptersReadsThisMachine) {
  // Only reads the list: loopback is always there and is marked as such.
  auto list = winsys::ListAdapters();
  bool loop = false;
  for (const auto& a : list) loop = loop || a.Loopback;
  EXPECT_TRUE(loop);
}

}  // namespace
