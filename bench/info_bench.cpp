// /v1/info under concurrent clients, answered from the printer-list cache,
// measured with wrk: requests per second and the 99th percentile latency for
// several numbers of connections.
//   info_bench [seconds per run, default 10]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/tcp.h"
#include "rprint/cache.h"
#include "rprint/client.h"
#include "rprint/host.h"
#include "support/testenv.h"

namespace {

// A spooler with 20 printers whose listing takes as long as a real one
// might; the cache in front of it should hide that.
class SlowListSpooler : public rprint::Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("none"); }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&) override { return 1; }
  base::Result<std::vector<rprint::PrinterInfo>> Printers() override {
    listings++;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<rprint::PrinterInfo> out;
    for (int i = 0; i < 20; i++)
      out.push_back({"打印机 " + std::to_string(i), "HP Universal Printing PCL 6", "USB00" + std::to_string(i), "就绪",
                     true, i % 3, i == 0});
    return out;
  }
  std::atomic<int> listings{0};
};

std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The text after label up to the end of its line, trimmed.
std::string field(const std::string& text, const std::string& label, size_t from = 0) {
  size_t at = text.find(label, from);
  if (at == std::string::npos) return "?";
  at += label.size();
  size_t end = text.find('\n', at);
  std::string v = text.substr(at, end - at);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is missing (scripts/bootstrap installs it)\n");
    return 1;
  }
  testsupport::DataFolder data;
  auto inner = std::make_shared<SlowListSpooler>();
  auto cache = rprint::NewCachedSpool(inner, std::chrono::seconds(10));
  rprint::Host host(rprint::HostParams{cache, nullptr, "PC-1", "CS1.0.5", nullptr,
                                       [] { return std::vector<std::string>{"192.168.1.20", "10.147.17.3"}; }, ""});
  rprint::ShareConfig cfg;
  cfg.Key = "bench-key";
  cfg.Printers = {"打印机 1", "打印机 4", "打印机 7", "打印机 12", "打印机 19"};
  host.SetConfig(cfg);
  int port = 0;
  {
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
  }
  if (auto st = host.Start(port); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  (void)cache->Printers();  // the supervisor fills the cache before the host starts
  auto info = rprint::FetchInfo("127.0.0.1", port, "bench-key", std::chrono::seconds(5));
  if (!info || info->Printers.size() != 5) {
    std::fprintf(stderr, "unexpected /v1/info answer\n");
    return 1;
  }

  std::string url = rprint::HostURL("127.0.0.1", port, "/v1/info");
  std::printf("/v1/info, 5 of 20 printers shared, key checked, %d s per run\n", seconds);
  for (int conns : {1, 16, 64, 256}) {
    int before = inner->listings.load();
    int threads = conns < 2 ? 1 : 2;
    std::string out = output("wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                             std::to_string(seconds) + "s --latency -H 'X-VelaPrint-Key: bench-key' " + url + " 2>&1");
    // The percentiles of the latency distribution, not the "+/- Stdev" columns.
    size_t dist = out.find("Latency Distribution");
    if (dist == std::string::npos) dist = out.size();
    std::string errors;
    if (out.find("Socket errors:") != std::string::npos) errors += " socket errors " + field(out, "Socket errors:");
    if (out.find("Non-2xx or 3xx responses:") != std::string::npos)
      errors += " non-2xx " + field(out, "Non-2xx or 3xx responses:");
    std::printf("%4d connections: %s requests/s, p50 %s, p99 %s, errors:%s; spooler listings during the run: %d\n",
                conns, field(out, "Requests/sec:").c_str(), field(out, " 50%", dist).c_str(), field(out, " 99%", dist).c_str(),
                errors.empty() ? " none" : errors.c_str(), inner->listings.load() - before);
  }
  host.Stop();
  return 0;
}
