// The namespace fixture itself: isolation, programs and threads inside a
// namespace, and clean-up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "net/tcp.h"
#include "support/netns_posix.h"
#include "support/process_posix.h"
#include "support/testenv.h"
#include "winsys/netif.h"

using namespace std::chrono_literals;
using testsupport::NetLab;
using testsupport::NetNS;

namespace {

TEST(NetLab, AcceptsOnlyTestAddresses) {
  struct Case {
    const char* cidr;
    bool ok;
  } cases[] = {
      {"10.250.0.1/24", true},  {"10.250.255.254/16", true}, {"203.0.113.9/24", true}, {"203.0.113.5/30", true},
      {"10.250.0.1/8", false},  {"10.251.0.1/24", false},    {"203.0.114.1/24", false}, {"203.0.113.1/16", false},
      {"192.168.1.5/24", false}, {"192.0.2.2/24", false},    {"10.250.0.1", false},     {"10.250.0.1/33", false},
      {"10.250.0.1/2x", false}, {"fe80::1/64", false},
  };
  for (const auto& c : cases) EXPECT_EQ(testsupport::TestNetworkAddr(c.cidr), c.ok) << c.cidr;
}

// Sorted so that the comparison does not depend on the order in which adapters are listed.
std::vector<std::string> namesOf(const std::vector<winsys::Adapter>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.Name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NetLab, NamespacesAreIsolatedAndRemoved) {
  SKIP_WITHOUT_NETNS();
  std::string name_a, name_b;
  {
    NetLab lab;
    auto a = lab.AddNS();
    auto b = lab.AddNS();
    ASSERT_TRUE(a && b);
    name_a = (*a)->name();
    name_b = (*b)->name();
    // Both ends may be called lan0 because each name lives in its own namespace.
    auto l = lab.Veth(*a, "10.250.7.1/24", *b, "10.250.7.2/24", "lan0", "lan0");
    ASSERT_TRUE(l) << l.error().Message();

    // Anything but a test address is refused before a link is made.
    EXPECT_FALSE(lab.Veth(*a, "192.168.1.1/24", *b, "", "x1", "x2"));
    // x1 must not exist in a, so the refusal left no half-made link behind.
    EXPECT_FALSE((*a)->Ip({"link", "show", "x1"}));

    // Code on a namespace thread sees the namespace's adapters only.
    std::vector<winsys::Adapter> seen;
    ASSERT_TRUE((*a)->Run([&] { seen = winsys::ListAdapters(); }));
    EXPECT_EQ(namesOf(seen), (std::vector<std::string>{"lan0", "lo"}));
    auto root = namesOf(winsys::ListAdapters());
    EXPECT_EQ(std::count(root.begin(), root.end(), "lan0"), 0);

    // Sockets made there, also on threads started there, use the link.
    std::unique_ptr<net::Listener> ln;
    ASSERT_TRUE((*b)->Run([&] {
      auto r = net::Listen("10.250.7.2", 0);
      if (r) ln = std::move(*r);
    }));
    ASSERT_TRUE(ln);
    bool dialed = false;
    ASSERT_TRUE((*a)->Run([&] {
      // This thread is started from the namespace thread, and the dial must still reach b's
      // address, so it has to inherit the namespace too.
      std::thread inner([&] { dialed = net::Dial("10.250.7.2", ln->Port(), 2s).has_value(); });
      inner.join();
    }));
    EXPECT_TRUE(dialed);

    // A program run inside sees the same.
    testsupport::TempDir dir;
    // The child's output goes to the file "out"; /proc/net/dev lists the devices of the namespace
    // it runs in.
    testsupport::Child child((*a)->Command({"/bin/cat", "/proc/net/dev"}), {}, dir.Join("out"));
    EXPECT_EQ(child.Wait(10s), std::optional<int>(0));
    std::string out = testsupport::ReadAll(dir.Join("out"));
    EXPECT_NE(out.find("lan0:"), std::string::npos) << out;
    ln->Close();
  }
  // Gone with the lab, links included.
  EXPECT_FALSE(NetNS(name_a).Ip({"link", "show"}));
  EXPECT_FALSE(NetNS(name_b).Ip({"link", "show"}));
}

TEST(NetLab, SweepsWhatADeadTestProcessLeft) {
  SKIP_WITHOUT_NETNS();
  // The child exits at once and is reaped, so its pid belongs to no live process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  // The namespace is named as a lab of that dead process would name it; a new NetLab is expected
  // to remove it.
  std::string name = "pdt-" + std::to_string(dead) + "-1";
  testsupport::TempDir dir;
  testsupport::Child add({testsupport::IpTool(), "netns", "add", name}, {}, dir.Join("out"));
  ASSERT_EQ(add.Wait(10s), std::optional<int>(0)) << testsupport::ReadAll(dir.Join("out"));
  ASSERT_TRUE(NetNS(name).Ip({"link", "show"}));
  NetLab lab;
  EXPECT_FALSE(NetNS(name).Ip({"link", "show"}));
}

}  // namespace
