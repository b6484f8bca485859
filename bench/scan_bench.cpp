// The scan of networks where nobody answers, inside a namespace made for it
// (never the machine's own networks): wall time against the ideal of one
// connection time-out per round of 128 probes, the number of probes, and the
// peak number of threads of the process.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "rprint/discover.h"
#include "support/netns_posix.h"

namespace {

int threadsNow() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// One scan of the network of addr (an address of the scanning namespace,
// joined by a veth to a namespace that holds no address on it, so every
// probe meets silence).
bool run(const char* addr) {
  testsupport::NetLab lab;
  auto scanner = lab.AddNS();
  auto silent = lab.AddNS();
  if (!scanner || !silent) return false;
  auto link = lab.Veth(*scanner, addr, *silent, "");
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().Message().c_str());
    return false;
  }
  std::vector<winsys::Adapter> adapters;
  std::vector<std::string> targets;
  (void)(*scanner)->Run([&] {
    adapters = winsys::ListAdapters();
    targets = rprint::scanTargets(adapters);
  });

  std::atomic<int> probes{0}, peak{threadsNow()};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      int n = threadsNow();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  size_t found = 0;
  auto start = std::chrono::steady_clock::now();
  (void)(*scanner)->Run([&] {
    auto probe = [&](const std::string& a, int64_t port, const std::string& key) {
      probes++;
      return rprint::probeHost(a, port, key);
    };
    found = rprint::scanAddrs(targets, 9640, "", probe).size();
  });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  sampler.join();

  size_t rounds = (targets.size() + rprint::kScanProbes - 1) / rprint::kScanProbes;
  double ideal = rounds * std::chrono::duration<double>(rprint::kScanConnectTimeout).count();
  std::printf("%-16s targets %4zu  probes %4d  found %zu  time %.2f s  ideal %zu x 0.8 s = %.1f s  ratio %.2f  "
              "peak threads %d (probes %d + sampler, caller, main)\n",
              addr, targets.size(), probes.load(), found, secs, rounds, ideal, secs / ideal, peak.load(),
              rprint::kScanProbes);
  return true;
}

}  // namespace

int main() {
  if (const std::string& why = testsupport::NetnsUnavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  bool ok = run("10.250.9.1/24") && run("10.250.12.1/22");
  return ok ? 0 : 1;
}
