// The scan end to end, inside namespaces made for it: the scanning machine's
// only networks are two bridged LANs in 10.250.0.0/16 holding two real hosts
// on port 9640 (one of them with a key, one reachable on both LANs) and a
// TCP listener that is not a host.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "net/tcp.h"
#include "rprint/discover.h"
#include "support/netns_posix.h"
#include "testhost.h"

using namespace std::chrono_literals;

namespace {

constexpr int kPort = 9640;

// Accepts connections, writes a line that is no HTTP and hangs up.
class NotAHost {
 public:
  explicit NotAHost(std::unique_ptr<net::Listener> ln) : ln_(std::move(ln)) {
    t_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        (void)(*c)->Write("SSH-2.0-OpenSSH_9.2\r\n");
        (*c)->Close();
      }
    });
  }
  ~NotAHost() {
    ln_->Close();
    t_.join();
  }

 private:
  std::unique_ptr<net::Listener> ln_;
  std::thread t_;
};

TEST(ScanInNamespaces, EachHostOnceSortedListenerIgnored) {
  SKIP_WITHOUT_NETNS();
  testsupport::NetLab lab;
  auto scanner = lab.AddNS();
  auto zeta = lab.AddNS();
  auto alpha = lab.AddNS();
  auto other = lab.AddNS();
  ASSERT_TRUE(scanner && zeta && alpha && other);
  auto check = [](const base::Status& st) { return st ? std::string() : st.error().Message(); };
  ASSERT_EQ(check(lab.Bridge(**scanner, "lan1", "10.250.1.1/24")), "");
  ASSERT_EQ(check(lab.Bridge(**scanner, "lan2", "10.250.2.1/24")), "");
  ASSERT_EQ(check(lab.Attach(**scanner, "lan1", **zeta, "eth0", "10.250.1.10/24")), "");
  ASSERT_EQ(check(lab.Attach(**scanner, "lan1", **alpha, "eth0", "10.250.1.20/24")), "");
  ASSERT_EQ(check(lab.Attach(**scanner, "lan2", **alpha, "eth1", "10.250.2.20/24")), "");
  ASSERT_EQ(check(lab.Attach(**scanner, "lan2", **other, "eth0", "10.250.2.30/24")), "");

  // The hosts run the real host code, each started inside its namespace and
  // reporting the addresses it finds there.
  auto local = [] { return rprint::LocalAddrs(); };
  netnstest::TestHost z("Zeta-PC", "", local);
  netnstest::TestHost a("Alpha-PC", "k1", local);
  base::Status zs = base::Fail("not started"), as = base::Fail("not started");
  ASSERT_TRUE((*zeta)->Run([&] { zs = z.host->Start(kPort); }));
  ASSERT_TRUE((*alpha)->Run([&] { as = a.host->Start(kPort); }));
  ASSERT_TRUE(zs) << zs.error().Message();
  ASSERT_TRUE(as) << as.error().Message();
  std::unique_ptr<net::Listener> ln;
  ASSERT_TRUE((*other)->Run([&] {
    auto r = net::Listen("", kPort);
    if (r) ln = std::move(*r);
  }));
  ASSERT_TRUE(ln);
  NotAHost listener(std::move(ln));

  // The scanning machine's adapters, read inside its namespace. The scan is
  // only run when they are exactly the two test LANs.
  std::vector<winsys::Adapter> adapters;
  ASSERT_TRUE((*scanner)->Run([&] { adapters = winsys::ListAdapters(); }));
  std::set<std::string> v4;
  for (const auto& ad : adapters)
    for (const auto& addr : ad.Addrs)
      if (addr.V4) v4.insert(ad.Name + " " + winsys::IPText(addr.IP) + "/" + std::to_string(addr.Prefix));
  ASSERT_EQ(v4, (std::set<std::string>{"lo 127.0.0.1/8", "lan1 10.250.1.1/24", "lan2 10.250.2.1/24"}));

  struct Case {
    std::string key;
    std::vector<std::string> manual;
  } cases[] = {
      {"", {}},
      // A typed address inside the networks is probed twice, listed once.
      {"k1", {"10.250.2.20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key=" + c.key);
    std::vector<rprint::FoundHost> found;
    ASSERT_TRUE((*scanner)->Run([&] { found = rprint::Scan(kPort, c.key, c.manual, adapters); }));
    ASSERT_EQ(found.size(), 2u);

    EXPECT_EQ(found[0].Info.Name, "Alpha-PC");
    EXPECT_TRUE(found[0].Addr == "10.250.1.20" || found[0].Addr == "10.250.2.20") << found[0].Addr;
    EXPECT_TRUE(found[0].Info.NeedKey);
    EXPECT_EQ(found[0].Info.Authorized, !c.key.empty());
    EXPECT_EQ(found[0].Info.Printers.size(), c.key.empty() ? 0u : 1u);
    EXPECT_EQ(found[0].Info.Addrs, (std::vector<std::string>{"10.250.1.20", "10.250.2.20"}));

    EXPECT_EQ(found[1].Info.Name, "Zeta-PC");
    EXPECT_EQ(found[1].Addr, "10.250.1.10");
    EXPECT_FALSE(found[1].Info.NeedKey);
    EXPECT_TRUE(found[1].Info.Authorized);
    ASSERT_EQ(found[1].Info.Printers.size(), 1u);
    EXPECT_EQ(found[1].Info.Printers[0].Name, "Lab");
  }
}

}  // namespace
