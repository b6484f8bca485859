#include "rprint/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/fileio.h"
#include "support/testenv.h"

using namespace std::chrono_literals;
using rprint::Config;
using rprint::Remote;

namespace {

// Records what the supervisor does to its components, in order.
struct Events {
  std::mutex mu;
  std::vector<std::string> list;
  int running_hosts = 0;
  int running_fwds = 0;
  void Add(const std::string& e) {
    std::lock_guard l(mu);
    list.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(list, {});
  }
};

class FakeHost : public rprint::ShareHost {
 public:
  FakeHost(Events& ev, int64_t fail_port, std::chrono::milliseconds start_delay)
      : ev_(ev), fail_port_(fail_port), delay_(start_delay) {}
  void SetConfig(const rprint::ShareConfig& s) override { ev_.Add("set key=" + s.Key); }
  base::Status Start(int64_t port) override {
    std::this_thread::sleep_for(delay_);
    if (port == fail_port_) return base::Failf("监听端口 %d 失败（可能被占用）: in use", port);
    port_ = port;
    ev_.Add("host start " + std::to_string(port));
    std::lock_guard l(ev_.mu);
    ev_.running_hosts++;
    return base::Ok();
  }
  void Stop() override {
    ev_.Add("host stop " + std::to_string(port_));
    std::lock_guard l(ev_.mu);
    ev_.running_hosts--;
  }
  int64_t Busy() override { return 3; }

 private:
  Events& ev_;
  int64_t fail_port_;
  std::chrono::milliseconds delay_;
  int64_t port_ = 0;
};

class FakeForwarder : public rprint::RemoteForwarder {
 public:
  FakeForwarder(Events& ev, Remote r, int64_t fail_port) : ev_(ev), r_(std::move(r)), fail_port_(fail_port) {}
  base::Status Start() override {
    if (r_.LocalPort == fail_port_) return base::Failf("本机端口 %d 被占用: in use", r_.LocalPort);
    ev_.Add("fwd start " + r_.ID + " " + std::to_string(r_.LocalPort));
    std::lock_guard l(ev_.mu);
    ev_.running_fwds++;
    return base::Ok();
  }
  void Stop() override {
    ev_.Add("fwd stop " + r_.ID);
    std::lock_guard l(ev_.mu);
    ev_.running_fwds--;
  }

 private:
  Events& ev_;
  Remote r_;
  int64_t fail_port_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.CfgPath = rprint::ConfigPath();
    rt.Log = std::make_shared<rprint::JobLog>("", 300);
    rt.PollPeriod = 40ms;
    rt.NewHost = [this](const rprint::HostParams& p) {
      EXPECT_EQ(p.Name, "ME");
      return std::make_unique<FakeHost>(ev, host_fail_port, host_delay);
    };
    rt.NewForwarder = [this](const rprint::ForwarderParams& p) {
      return std::make_unique<FakeForwarder>(ev, p.Remote, fwd_fail_port);
    };
    rt.Name = "ME";
  }
  void TearDown() override { rt.Stop(); }

  // Saves the settings with a modification time that surely differs from the
  // last one, as a later save by the window would. The file is prepared aside
  // and moved in whole, so a tick never sees it half-done.
  void Save(Config c) {
    ASSERT_TRUE(rprint::SaveConfig(rt.CfgPath + ".next", c));
    MoveIn();
  }
  void SaveRaw(const std::string& text) {
    testsupport::WriteAll(rt.CfgPath + ".next", text);
    MoveIn();
  }
  void MoveIn() {
    namespace fs = std::filesystem;
    stamp_ += 1s;
    fs::last_write_time(base::ToPath(rt.CfgPath + ".next"), fs::file_time_type::clock::now() + stamp_);
    ASSERT_TRUE(base::RenameReplace(rt.CfgPath + ".next", rt.CfgPath));
  }
  // Waits until the supervisor has applied something (or a few ticks pass).
  std::vector<std::string> Settle(size_t want_events) {
    std::vector<std::string> got;
    testsupport::WaitUntil(
        [&] {
          auto more = ev.Take();
          got.insert(got.end(), more.begin(), more.end());
          return got.size() >= want_events;
        },
        3s);
    std::this_thread::sleep_for(150ms);  // nothing further may follow
    auto more = ev.Take();
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }

  static Remote R(const std::string& id, int64_t port) {
    Remote r;
    r.ID = id;
    r.HostName = "HOST";
    r.Printer = "P";
    r.LocalName = "L" + id;
    r.LocalPort = port;
    r.Addrs = {"10.0.0.1", "10.0.0.2"};
    return r;
  }

  testsupport::DataFolder df;
  testsupport::LogCapture logs;
  Events ev;
  rprint::Runtime rt;
  int64_t host_fail_port = -1;
  int64_t fwd_fail_port = -1;
  std::chrono::milliseconds host_delay{0};
  std::chrono::seconds stamp_{0};
};

using V = std::vector<std::string>;

TEST_F(RuntimeTest, NoFileThenSharingAppears) {
  rt.Start();
  EXPECT_TRUE(ev.Take().empty());
  EXPECT_EQ(rt.Busy(), 0);
  Config c;
  c.Share.Enabled = true;
  c.Share.Printers = {"A", "B c"};
  Save(c);
  EXPECT_EQ(Settle(2), (V{"set key=", "host start 9640"}));
  EXPECT_EQ(logs.Lines(), (V{"共享端已在端口 9640 监听，共享 [A B c]"}));
  EXPECT_EQ(rt.Busy(), 3);

  // A new key or printer list reaches the running host: no restart, no line.
  logs.Clear();
  c.Share.Key = "k2";
  c.Share.Printers = {"A"};
  Save(c);
  EXPECT_EQ(Settle(1), (V{"set key=k2"}));
  EXPECT_TRUE(logs.Lines().empty());

  // A new port: the old host stops before the new one starts.
  c.Share.Port = 9641;
  Save(c);
  EXPECT_EQ(Settle(3), (V{"host stop 9640", "set key=k2", "host start 9641"}));
  EXPECT_EQ(logs.Lines(), (V{"共享端已在端口 9641 监听，共享 [A]"}));

  logs.Clear();
  c.Share.Enabled = false;
  Save(c);
  EXPECT_EQ(Settle(1), (V{"host stop 9641"}));
  EXPECT_EQ(logs.Lines(), (V{"共享已关闭"}));
  EXPECT_EQ(rt.Busy(), 0);
}

TEST_F(RuntimeTest, HostStartFailureWaitsForTheNextChange) {
  host_fail_port = 9640;
  Config c;
  c.Share.Enabled = true;
  Save(c);
  rt.Start();
  EXPECT_EQ(Settle(1), (V{"set key="}));
  std::this_thread::sleep_for(200ms);  // several ticks: no retry
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("共享端启动失败: 监听端口 9640 失败（可能被占用）", 0), 0u) << logs.Lines()[0];
  host_fail_port = -1;
  Save(c);
  EXPECT_EQ(Settle(2), (V{"set key=", "host start 9640"}));
}

TEST_F(RuntimeTest, ForwardersFollowTheirRemotes) {
  Config c;
  c.Remotes = {R("a", 19640), R("b", 19641)};
  Save(c);
  rt.Start();
  EXPECT_EQ(ev.Take(), (V{"fwd start a 19640", "fwd start b 19641"}));
  EXPECT_EQ(logs.Count("远程打印机「La」→ HOST「P」已就绪（本机端口 19640）"), 1);

  // Driver and AddedAt alone change nothing; the order of addrs does.
  c.Remotes[0].Driver = "new driver";
  c.Remotes[0].AddedAt = "2027-01-01 00:00";
  c.Remotes[1].Addrs = {"10.0.0.2", "10.0.0.1"};
  Save(c);
  EXPECT_EQ(Settle(2), (V{"fwd stop b", "fwd start b 19641"}));

  // Two remotes swap their ports: every stop comes first.
  c.Remotes[0].LocalPort = 19641;
  c.Remotes[1].LocalPort = 19640;
  Save(c);
  auto swapped = Settle(4);
  ASSERT_EQ(swapped.size(), 4u);
  EXPECT_EQ(swapped[0].rfind("fwd stop", 0), 0u);
  EXPECT_EQ(swapped[1].rfind("fwd stop", 0), 0u);
  EXPECT_EQ(swapped[2].rfind("fwd start", 0), 0u);

  // Each significant member restarts the forwarder.
  for (auto change : std::vector<std::function<void(Remote&)>>{
           [](Remote& r) { r.Port = 9700; }, [](Remote& r) { r.Key = "x"; },
           [](Remote& r) { r.Printer = "Q"; }, [](Remote& r) { r.LocalName = "New"; },
           [](Remote& r) { r.HostName = "H2"; }, [](Remote& r) { r.Mode = "pdf"; },
           [](Remote& r) { r.Queue = "Q"; }, [](Remote& r) { r.Addrs.pop_back(); }}) {
    change(c.Remotes[0]);
    Save(c);
    EXPECT_EQ(Settle(2), (V{"fwd stop a", "fwd start a 19641"}));
  }

  // A deleted remote stops; of two with the same id the later one runs.
  Remote dup = R("b", 19650);
  c.Remotes = {R("b", 19640), dup};
  Save(c);
  EXPECT_EQ(Settle(3), (V{"fwd stop a", "fwd stop b", "fwd start b 19650"}));
}

TEST_F(RuntimeTest, ForwarderStartFailureLeavesTheOthersRunning) {
  fwd_fail_port = 19641;
  Config c;
  c.Remotes = {R("a", 19640), R("b", 19641)};
  Save(c);
  rt.Start();
  EXPECT_EQ(ev.Take(), (V{"fwd start a 19640"}));
  EXPECT_EQ(logs.Count("远程打印机「Lb」转发启动失败: 本机端口 19641 被占用: in use"), 1);
}

TEST_F(RuntimeTest, DamagedFileKeepsTheLastGoodSettings) {
  Config c;
  c.Share.Enabled = true;
  c.Remotes = {R("a", 19640)};
  Save(c);
  rt.Start();
  ev.Take();
  SaveRaw("{\"share\": {\"port\": \"9640\"}}");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return logs.Count("读设置失败: ") >= 3; }, 3s));
  EXPECT_TRUE(ev.Take().empty());
  EXPECT_EQ(ev.running_hosts, 1);
  EXPECT_EQ(ev.running_fwds, 1);
  // Repaired: applied once, and the complaints stop.
  Save(c);
  EXPECT_EQ(Settle(1), (V{"set key="}));
  int complaints = logs.Count("读设置失败: ");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.Count("读设置失败: "), complaints);
}

TEST_F(RuntimeTest, StopLeavesNothingRunningEvenDuringATick) {
  rt.Start();
  host_delay = 300ms;
  Config c;
  c.Share.Enabled = true;
  c.Remotes = {R("a", 19640)};
  Save(c);
  // Wait until a tick is inside the slow host start, then stop.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard l(ev.mu);
        return !ev.list.empty();
      },
      3s));
  rt.Stop();
  EXPECT_EQ(ev.running_hosts, 0);
  EXPECT_EQ(ev.running_fwds, 0);
  ev.Take();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ev.Take().empty());
  EXPECT_EQ(rt.Busy(), 0);
}

}  // namespace
