// The forwarder's address order across real networks: a remote whose first
// address belongs to a test host that drops every packet, and whose second
// address is a working host, both in namespaces of this test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/format.h"
#include "net/tcp.h"
#include "rprint/forward.h"
#include "rprint/host.h"
#include "support/netns_posix.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace {

class PrintingSpooler : public rprint::Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {"doc", "user"}; }
  base::Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("没有驱动"); }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader& data) override {
    char buf[65536];
    for (;;) {
      auto n = data.Read(buf, sizeof buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
    return ++jobs;
  }
  base::Result<std::vector<rprint::PrinterInfo>> Printers() override {
    return std::vector<rprint::PrinterInfo>{{"Lab", "HP Universal", "USB001", "就绪", true, 0, true}};
  }
  std::atomic<int64_t> bytes{0};
  std::atomic<int> jobs{0};
};

// Sends one job from the forwarder's own namespace; true when the forwarder
// ended the connection in order (delivered).
bool SendJob(int64_t port, const std::string& data) {
  auto c = net::Dial("127.0.0.1", static_cast<int>(port), 5s);
  if (!c) return false;
  if (!(*c)->Write(data)) return false;
  (*c)->CloseWrite();
  (*c)->SetReadDeadline(net::Clock::now() + 30s);
  char b[8];
  auto n = (*c)->Read(b, sizeof b);
  return n && *n == 0;
}

TEST(ForwardFallback, UnreachableFirstAddressThenTheGoodOneFirst) {
  SKIP_WITHOUT_NETNS();
  testsupport::NetLab lab;
  auto client = lab.AddNS();
  auto dead = lab.AddNS();
  auto live = lab.AddNS();
  ASSERT_TRUE(client && dead && live);
  ASSERT_TRUE(lab.Veth(*client, "10.250.61.1/24", *dead, "10.250.61.2/24"));
  ASSERT_TRUE(lab.Veth(*client, "10.250.62.1/24", *live, "10.250.62.2/24"));
  // The dead host answers ARP but drops every TCP packet: a connection
  // attempt to it hangs until the forwarder's time limit.
  ASSERT_EQ(std::system(("'" + testsupport::IpTool() + "' netns exec " + (*dead)->name() +
                         " iptables -A INPUT -p tcp -j DROP")
                            .c_str()),
            0);

  testsupport::DataFolder df;
  auto spool = std::make_shared<PrintingSpooler>();
  testsupport::TempDir dir;
  auto log = std::make_shared<rprint::JobLog>(dir.Join("jobs.log"), 300);
  std::unique_ptr<rprint::Host> host;
  ASSERT_TRUE((*live)->Run([&] {
    host = std::make_unique<rprint::Host>(
        rprint::HostParams{spool, log, "LIVE", "CS1.0.5", nullptr, nullptr, dir.Join("spool")});
    rprint::ShareConfig cfg;
    cfg.Printers = {"Lab"};
    host->SetConfig(cfg);
    ASSERT_TRUE(host->Start(9640));
  }));

  rprint::ForwarderParams p;
  p.Remote.ID = "fb";
  p.Remote.HostName = "LIVE";
  p.Remote.Addrs = {"10.250.61.2", "10.250.62.2"};
  p.Remote.Port = 9640;
  p.Remote.Printer = "Lab";
  p.Remote.LocalName = "Lab（LIVE）";
  p.Remote.LocalPort = 19640;
  p.Log = log;
  p.Name = "ME";
  std::unique_ptr<rprint::Forwarder> fwd;
  ASSERT_TRUE((*client)->Run([&] {
    fwd = std::make_unique<rprint::Forwarder>(p);
    ASSERT_TRUE(fwd->Start());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendJob(19640, "first job"));
    auto first = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(first, 3500ms);  // the dead address had its 4 s
    EXPECT_LT(first, 8s);
    EXPECT_EQ(fwd->LastGood(), "10.250.62.2");
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendJob(19640, "second job"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // the good address first
    fwd->Stop();
  }));
  EXPECT_EQ(spool->jobs, 2);
  EXPECT_EQ(spool->bytes, 19);
  host->Stop();
}

}  // namespace
