// The scan: its bound on probes at once, the first reply per host name, the
// order of the result, and probes of real hosts on loopback.
#include "rprint/discover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_impl.h"
#include "net/tcp.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace rprint {
namespace {

std::vector<std::string> addrs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

TEST(Scan, AtMost128ProbesAtOnceAndSlotsComeBackOnEveryWayOut) {
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0, peak = 0;
  bool open = false;  // set once the first 128 probes are all running
  std::map<std::string, int> probed;
  std::atomic<int> calls{0};
  auto probe = [&](const std::string& addr, int64_t, const std::string&) -> base::Result<HostInfo> {
    int n = calls.fetch_add(1);
    {
      std::unique_lock lock(mu);
      probed[addr]++;
      peak = std::max(peak, ++inflight);
      if (inflight == kScanProbes) open = true;
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return open; });
      inflight--;
    }
    // Fail, throw and succeed in turn: each way out must give its slot back.
    if (n % 3 == 0) throw std::runtime_error("probe broke");
    if (n % 3 == 1) return base::Fail("没有回应");
    HostInfo h;
    h.Name = addr;
    return h;
  };
  auto targets = addrs(700);
  auto found = scanAddrs(targets, 9640, "", probe);
  EXPECT_EQ(peak, kScanProbes);
  EXPECT_EQ(probed.size(), targets.size());
  for (const auto& [addr, n] : probed) EXPECT_EQ(n, 1) << addr;
  EXPECT_GT(found.size(), 200u);
}

TEST(Scan, FirstReplyPerNameKeptSortedByName) {
  // addr -> (name, delay); an empty name is no host.
  std::map<std::string, std::pair<std::string, int>> hosts = {
      {"10.0.0.1", {"b-pc", 0}},     {"10.0.0.2", {"B-PC", 0}},   {"10.0.0.3", {"b-pc", 200}},  // same host again
      {"10.0.0.4", {"", 0}},         {"10.0.0.5", {"打印室", 0}}, {"10.0.0.6", {"A-PC", 0}},
      {"192.168.1.9", {"A-PC", 300}},
  };
  auto probe = [&](const std::string& addr, int64_t port, const std::string& key) -> base::Result<HostInfo> {
    EXPECT_EQ(port, 9641);
    EXPECT_EQ(key, "k");
    auto [name, delay] = hosts.at(addr);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (name.empty()) return base::Fail("共享端返回 HTTP 404");
    HostInfo h;
    h.Name = name;
    return h;
  };
  std::vector<std::string> targets;
  for (const auto& [a, _] : hosts) targets.push_back(a);
  auto found = scanAddrs(targets, 9641, "k", probe);
  std::vector<std::string> got;
  for (const auto& f : found) got.push_back(f.Info.Name + "@" + f.Addr);
  // Byte order: upper case before lower case, UTF-8 after ASCII.
  EXPECT_EQ(got, (std::vector<std::string>{"A-PC@10.0.0.6", "B-PC@10.0.0.2", "b-pc@10.0.0.1", "打印室@10.0.0.5"}));

  EXPECT_TRUE(scanAddrs({}, 9640, "", probe).empty());
}

TEST(Scan, FoundHostJSON) {
  FoundHost f;
  f.Addr = "10.147.17.5";
  f.Info.Name = "PC-1";
  f.Info.Version = "CS1.0.5";
  f.Info.NeedKey = true;
  EXPECT_EQ(base::json::Encode(f, base::json::Style::kCompact),
            "{\"addr\":\"10.147.17.5\",\"info\":{\"name\":\"PC-1\",\"version\":\"CS1.0.5\",\"needKey\":true,"
            "\"authorized\":false,\"addrs\":null,\"printers\":null}}");
  FoundHost back;
  ASSERT_TRUE(base::json::Decode(
      "{\"ADDR\":\"10.0.0.2\",\"info\":{\"name\":\"X\",\"authorized\":true,\"printers\":[{\"name\":\"Lab\"}],"
      "\"pdf\":true}}",
      back));
  EXPECT_EQ(back.Addr, "10.0.0.2");
  EXPECT_EQ(back.Info.Name, "X");
  ASSERT_EQ(back.Info.Printers.size(), 1u);
  EXPECT_TRUE(back.Info.PDF);
}

// A real host on loopback, typed twice, and no networks of our own: found
// once. The adapters are given, so the machine's real networks are never
// searched.
TEST(Scan, TypedAddressesOnLoopback) {
  testsupport::DataFolder data;
  auto log = std::make_shared<JobLog>(data.dataDir() + "/jobs.log", kJobLogMax);
  HostParams p{nullptr, log, "PC-1", "CS1.0.5", nullptr, nullptr, ""};
  Host host(p);
  ShareConfig cfg;
  cfg.Key = "k";
  host.SetConfig(cfg);
  auto ln = net::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  ln->reset();
  ASSERT_TRUE(host.Start(port));

  std::vector<winsys::Adapter> none;
  auto found = Scan(port, "", {"127.0.0.1", "127.0.0.1"}, none);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Addr, "127.0.0.1");
  EXPECT_EQ(found[0].Info.Name, "PC-1");
  EXPECT_TRUE(found[0].Info.NeedKey);
  EXPECT_FALSE(found[0].Info.Authorized);
  host.Stop();

  // Nobody listens now: nothing, and no waiting for the info time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Scan(port, "", {"127.0.0.1"}, none).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kScanInfoTimeout);
  EXPECT_TRUE(Scan(port, "", {}, none).empty());
}

// Something that accepts connections but is no host is left out.
TEST(Scan, ListenerThatIsNoHost) {
  auto ln = net::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::thread t([&] {
    for (;;) {
      auto c = (*ln)->Accept();
      if (!c) return;
      (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>");
      (*c)->Close();
    }
  });
  auto found = Scan((*ln)->Port(), "", {"127.0.0.1"}, {});
  EXPECT_TRUE(found.empty());
  (*ln)->Close();
  t.join();
}

}  // namespace
}  // namespace rprint
