/*
 * Works out which addresses to search for sharing hosts, then probes them in parallel. scanTargets
 * takes this machine's ZeroTier and LAN addresses and narrows wide networks to a /24. hostsIn then
 * expands the networks into host addresses, leaving out the machine's own. Scan puts the typed
 * addresses in front of these and passes the list to scanAddrs. scanAddrs runs the probe on one
 * thread per address with at most kScanProbes running, keeps one reply per host name and sorts the
 * result.
 */
#include "rprint/discover.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

#include "net/tcp.h"
#include "rprint/client.h"

namespace rprint {

using winsys::IPv4;

namespace {
uint32_t ToU32(const IPv4& ip) {
  return (uint32_t(ip[0]) << 24) | (uint32_t(ip[1]) << 16) | (uint32_t(ip[2]) << 8) | ip[3];
}
IPv4 FromU32(uint32_t v) { return IPv4{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Host bits of a mask; a mask that is not a run of ones has none.
int HostBits(const IPv4& mask) {
  uint32_t m = ToU32(mask);
  uint32_t inv = ~m;
  if ((inv & (inv + 1)) != 0) return 0;  // not of the form 1..10..0
  int bits = 0;
  while (inv) {
    bits++;
    inv >>= 1;
  }
  return bits;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. MaskOf(24) is
// 0xFFFFFF00, that is 255.255.255.0.
IPv4 MaskOf(int prefix) { return FromU32(prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix)); }

bool IsZT(const std::string& n) { return winsys::IsZeroTierIface(n); }
}  // namespace

bool ParseCIDR(const std::string& text, IPNet& out) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  IPv4 ip;
  if (!winsys::ParseIPv4(std::string_view(text).substr(0, slash), ip)) return false;
  int prefix = -1;
  const char* b = text.data() + slash + 1;
  const char* e = text.data() + text.size();
  auto r = std::from_chars(b, e, prefix);
  // The prefix must be one or more digits that run to the end of the text, and must lie in 0..32.
  if (r.ec != std::errc() || r.ptr != e || b == e || prefix < 0 || prefix > 32) return false;
  out.V4 = true;
  out.Mask = MaskOf(prefix);
  out.IP = FromU32(ToU32(ip) & ToU32(out.Mask));
  return true;
}

std::vector<std::string> LocalAddrs(const std::vector<winsys::Adapter>& adapters) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::vector<winsys::ZTAddr>& list) {
    for (const auto& a : list) {
      std::string t = winsys::IPText(a.IP);
      if (seen.insert(t).second) out.push_back(t);
    }
  };
  // ZeroTier addresses are added first. The seen set keeps an address that is on both lists at its
  // first place.
  add(winsys::adaptersMatching(adapters, IsZT));
  add(winsys::LANAddrs(adapters));
  return out;
}

std::vector<std::string> LocalAddrs() { return LocalAddrs(winsys::ListAdapters()); }

std::vector<std::string> hostsIn(const std::vector<IPNet>& nets, const std::set<std::string>& leaveOut) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const IPNet& n : nets) {
    if (!n.V4) continue;
    int host_bits = HostBits(n.Mask);
    uint64_t size = uint64_t(1) << host_bits;
    // Only networks from /30 (4 addresses) to /22 (1024) are expanded. A mask that is not a run of
    // ones has 0 host bits, so its size is 1 and it is skipped too.
    if (size < 4 || size > 1024) continue;
    uint32_t base_ip = ToU32(n.IP) & ToU32(n.Mask);
    // Offsets 1 to size-2 skip the network and broadcast addresses. A /24 gives .1 to .254, and a
    // /30 gives .1 and .2.
    for (uint64_t off = 1; off + 1 < size; off++) {
      std::string t = winsys::IPText(FromU32(base_ip + static_cast<uint32_t>(off)));
      if (leaveOut.count(t) || !seen.insert(t).second) continue;
      out.push_back(t);
    }
  }
  return out;
}

std::vector<std::string> scanTargets(const std::vector<winsys::Adapter>& adapters) {
  std::vector<winsys::ZTAddr> own = winsys::adaptersMatching(adapters, IsZT);
  std::vector<winsys::ZTAddr> lan = winsys::LANAddrs(adapters);
  own.insert(own.end(), lan.begin(), lan.end());
  std::set<std::string> mine;
  for (const auto& a : own) mine.insert(winsys::IPText(a.IP));
  std::vector<IPNet> nets;
  for (const auto& a : own) {
    IPNet n;
    if (!ParseCIDR(a.CIDR, n)) continue;
    if (HostBits(n.Mask) > 10) {
      // A wide network is narrowed to the /24 around this machine.
      n.Mask = MaskOf(24);
      n.IP = FromU32(ToU32(a.IP) & ToU32(n.Mask));
    }
    nets.push_back(n);
  }
  return hostsIn(nets, mine);
}

std::vector<std::string> scanTargets() { return scanTargets(winsys::ListAdapters()); }

base::Result<HostInfo> probeHost(const std::string& addr, int64_t port, const std::string& key) {
  if (port < 1 || port > 65535) return base::Failf("端口 %d 无效", port);
  {
    // Only tests that something listens; silent addresses end here, cheaply.
    auto conn = TRY(net::Dial(addr, static_cast<int>(port), kScanConnectTimeout));
    conn->Close();
  }
  return FetchInfo(addr, port, key, kScanInfoTimeout);
}

std::vector<FoundHost> scanAddrs(const std::vector<std::string>& targets, int64_t port, const std::string& key,
                                 const scanProbe& probe) {
  std::vector<FoundHost> found;
  if (targets.empty()) return found;

  // A slot is acquired before each thread starts, and the thread's Slot destructor gives it back
  // when the thread ends. This bounds the number of probes running at once.
  std::counting_semaphore<kScanProbes> slots(kScanProbes);
  std::mutex mu;  // found, names, done
  std::set<std::string> names;
  std::vector<size_t> done;  // probes that have ended, waiting to be joined
  std::vector<std::thread> threads(targets.size());

  auto run = [&](size_t i) {
    // The result starts out as a failure, so a probe that throws leaves nothing to record.
    base::Result<HostInfo> info = base::Fail("");
    try {
      info = probe(targets[i], port, key);
    } catch (const std::exception&) {
      info = base::Fail("");  // a failed probe finds nothing; the scan goes on
    }
    std::lock_guard lock(mu);
    // A host that answers at several addresses is kept once, by whichever probe reaches this lock
    // first.
    if (info && names.insert(info->Name).second) found.push_back(FoundHost{targets[i], std::move(*info)});
    done.push_back(i);
  };
  // Finished threads are joined as the scan goes, so that a scan of a few
  // thousand addresses never holds more than about kScanProbes threads.
  auto reap = [&] {
    std::vector<size_t> ended;
    {
      std::lock_guard lock(mu);
      ended.swap(done);
    }
    for (size_t i : ended)
      if (threads[i].joinable()) threads[i].join();
  };

  for (size_t i = 0; i < targets.size(); i++) {
    slots.acquire();
    reap();
    try {
      threads[i] = std::thread([&, i] {
        struct Slot {
          std::counting_semaphore<kScanProbes>& s;
          ~Slot() { s.release(); }
        } slot{slots};
        run(i);
      });
    } catch (const std::system_error&) {
      // No thread to be had: probe here rather than skip the address.
      run(i);
      // The slot was acquired for a thread that never started, so it is given back here.
      slots.release();
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();

  // The list is sorted by name, so its order does not depend on which probe finished first.
  std::sort(found.begin(), found.end(), [](const FoundHost& a, const FoundHost& b) { return a.Info.Name < b.Info.Name; });
  return found;
}

std::vector<FoundHost> Scan(int64_t port, const std::string& key, const std::vector<std::string>& manual,
                            const std::vector<winsys::Adapter>& adapters) {
  std::vector<std::string> targets = manual;
  std::vector<std::string> own = scanTargets(adapters);
  targets.insert(targets.end(), own.begin(), own.end());
  return scanAddrs(targets, port, key, probeHost);
}

std::vector<FoundHost> Scan(int64_t port, const std::string& key, const std::vector<std::string>& manual) {
  return Scan(port, key, manual, winsys::ListAdapters());
}

}  // namespace rprint
