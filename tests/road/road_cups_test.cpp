// The whole road of a print job on real spoolers: a local CUPS queue whose
// device is the forwarder's port (the counterpart of a Windows Standard
// TCP/IP port) -> forwarder -> sharing host -> a shared CUPS queue printing
// into a test sink.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/fileio.h"
#include "net/gzip.h"
#include "net/http.h"
#include "net/tcp.h"
#include "rprint/forward.h"
#include "rprint/host.h"
#include "rprint/manage.h"
#include "rprint/spool.h"
#include "support/cups.h"
#include "support/process_posix.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace {

// The listener is closed when ln goes out of scope, so the port is free again when returned.
int64_t FreePort() {
  auto ln = net::Listen("127.0.0.1", 0);
  return (*ln)->Port();
}

// Builds deterministic, partly compressible print data. A 32-bit linear congruential step starts
// from 7: the first x is 1025555898. Then x % 4096 = 3514 gives the row "\x1b*b3514W raster row ",
// and x % 7 = 3 adds no run. Whenever x % 7 == 0 a run of 64 equal bytes follows. resize cuts the
// final row so the result is exactly n bytes.
std::string PrintData(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 7;
  while (s.size() < n) {
    x = x * 1664525 + 1013904223;
    s += "\x1b*b" + std::to_string(x % 4096) + "W raster row ";
    if (x % 7 == 0) s.append(std::string(64, static_cast<char>(x >> 24)));
  }
  s.resize(n);
  return s;
}

class Road : public ::testing::Test {
 protected:
  // One CUPS server serves the whole suite and is deleted only in TearDownTestSuite.
  static void SetUpTestSuite() {
    cups_ = new testsupport::CupsServer;
    auto st = cups_->Start();  // sets CUPS_SERVER before any thread of ours
    ASSERT_TRUE(st) << st.error().Message();
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }

  // The server is shared, so a static counter gives each test its own queue names: the first test
  // uses "Office1" and "Office1（HOST-A）". The sink queue receives what the host prints. The
  // forwarder points at host_port_, which has no listener until StartHost or the test itself binds
  // one. The local queue's device is the forwarder's LocalPort.
  void SetUp() override {
    static int n = 0;
    n++;
    shared_ = "Office" + std::to_string(n);
    local_ = "Office" + std::to_string(n) + "（HOST-A）";
    auto sink = cups_->AddSinkQueue(shared_);
    ASSERT_TRUE(sink);
    sink_ = std::move(*sink);
    spool_ = rprint::NewSystemSpooler();
    log_ = std::make_shared<rprint::JobLog>(rprint::JobLogPath(), 300);
    host_port_ = FreePort();

    rprint::ForwarderParams fp;
    fp.Remote.ID = "r" + std::to_string(n);
    fp.Remote.HostName = "HOST-A";
    fp.Remote.Addrs = {"127.0.0.1"};
    fp.Remote.Port = host_port_;
    fp.Remote.Printer = shared_;
    fp.Remote.LocalName = local_;
    fp.Remote.LocalPort = FreePort();
    fp.Spool = spool_;
    fp.Log = log_;
    fp.Name = "ME";
    fwd_ = std::make_unique<rprint::Forwarder>(fp);
    ASSERT_TRUE(fwd_->Start());
    auto added = rprint::AddLocalPrinter(local_, "", fp.Remote.LocalPort);
    ASSERT_TRUE(added) << added.error().Message();
    queue_ = rprint::LocalQueueName(local_);
  }

  // The forwarder goes first; the host is stopped only if the test started one.
  void TearDown() override {
    fwd_.reset();
    if (host_) host_->Stop();
  }

  void StartHost(const std::string& key = "") {
    // The address function returns an empty list.
    rprint::HostParams hp{spool_, log_, "HOST-A", "CS1.0.5", nullptr, [] { return std::vector<std::string>{}; }, ""};
    host_ = std::make_unique<rprint::Host>(hp);
    rprint::ShareConfig sc;
    sc.Enabled = true;
    sc.Port = host_port_;
    sc.Key = key;
    sc.Printers = {shared_};
    host_->SetConfig(sc);
    auto st = host_->Start(host_port_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Prints a file into the local queue, as an application would.
  void Print(const std::string& data, const std::string& title) {
    std::string file = dir_.Join(title);
    testsupport::WriteAll(file, data);
    std::string out;
    // -o raw sends the bytes through without filters, so the sink can compare them exactly with
    // the input.
    ASSERT_EQ(cups_->Tool({"lp", "-d", queue_, "-o", "raw", "-t", title, file}, &out), 0) << out;
  }

  // True when Jobs reports no job for the local queue.
  bool QueueEmpty() { return cups_->Jobs(queue_, true).empty(); }

  static testsupport::CupsServer* cups_;
  testsupport::DataFolder df_;
  testsupport::TempDir dir_;
  std::string shared_, local_, queue_;
  std::unique_ptr<testsupport::SinkListener> sink_;
  std::shared_ptr<rprint::Spooler> spool_;
  std::shared_ptr<rprint::JobLog> log_;
  int64_t host_port_ = 0;
  std::unique_ptr<rprint::Forwarder> fwd_;
  std::unique_ptr<rprint::Host> host_;
};

testsupport::CupsServer* Road::cups_ = nullptr;

TEST_F(Road, A50MBJobArrivesWhole) {
  StartHost();
  std::string data = PrintData(50 << 20);
  Print(data, "Quarterly report");
  ASSERT_TRUE(sink_->WaitConnections(1, 120s));
  auto got = sink_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), data.size());
  EXPECT_TRUE(got[0].data == data);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueEmpty(); }, 30s));
  // Forwarder and host share log_, so one job leaves two records: "out" from the forwarder and
  // "in" from the host.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rprint::readJobs(rprint::JobLogPath()).size() == 2; }, 10s));
  auto recs = rprint::readJobs(rprint::JobLogPath());
  int in = 0, out = 0;
  for (const auto& r : recs) {
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Bytes, static_cast<int64_t>(data.size()));
    EXPECT_GT(r.Wire, 0);
    // The bytes on the wire must be fewer than the job's bytes, so the data was compressed in
    // transit.
    EXPECT_LT(r.Wire, r.Bytes);
    EXPECT_GE(r.Millis, 0);
    EXPECT_EQ(r.Doc, "Quarterly report");
    if (r.Dir == "in") {
      in++;
      EXPECT_EQ(r.Printer, shared_);
      // Each side records the other's name: the host sees the forwarder's Name "ME", and the
      // forwarder sees the remote's HostName.
      EXPECT_EQ(r.Peer, "ME");
    } else {
      out++;
      EXPECT_EQ(r.Printer, local_);
      EXPECT_EQ(r.Peer, "HOST-A");
    }
  }
  EXPECT_EQ(in, 1);
  EXPECT_EQ(out, 1);
}

// No host has been started, so nothing listens on host_port_ when the job arrives.
TEST_F(Road, HostDownKeepsTheJobUntilItIsBack) {
  std::string data = PrintData(200 << 10);
  Print(data, "Letter");
  // The forwarder refuses the job with a reset: it stays in the local queue.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const auto& r : rprint::readJobs(rprint::JobLogPath()))
          if (r.Error == "连不上共享端「HOST-A」，作业留在本机队列，稍后自动重试") return true;
        return false;
      },
      20s));
  // Waits a little, then checks that the refused job is still queued and that nothing has reached
  // the sink.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(QueueEmpty());
  EXPECT_EQ(sink_->Accepted(), 0u);
  StartHost();
  ASSERT_TRUE(sink_->WaitConnections(1, 60s));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueEmpty(); }, 30s));
  std::this_thread::sleep_for(6s);  // longer than the queue's retry interval: nothing more comes
  auto got = sink_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data == data);
}

TEST_F(Road, WrongKeyDropsTheJobWithARecord) {
  StartHost("s3cret");  // the remote sends no key
  Print("data", "Memo");
  // The queue empties without delivery: a refused key drops the job instead of retrying it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueEmpty(); }, 30s));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto recs = rprint::readJobs(rprint::JobLogPath());
        return !recs.empty() && recs.back().Error == "访问口令不对";
      },
      10s));
  EXPECT_EQ(sink_->Accepted(), 0u);
}

// A host that fails the first delivery with a reply that is not a result,
// then takes the job: the job stays queued and arrives once.
TEST_F(Road, ABrokenReplyKeepsTheJobQueued) {
  std::mutex mu;
  std::vector<std::string> bodies;
  net::Server fake([&](net::ResponseWriter& w, net::Request& r) {
    std::string body;
    // A body that is not gzip, or does not inflate, is recorded as empty, which then fails the
    // equality checks.
    if (auto gz = net::GzipReader::New(r.Body())) {
      if (auto all = net::ReadAll(**gz)) body = *all;
    }
    std::lock_guard lock(mu);
    bodies.push_back(body);
    if (bodies.size() == 1) {
      w.Headers().Set("Content-Type", "text/html");
      w.WriteHeader(500);
      (void)w.Write("<html>internal error</html>");
      return;
    }
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write("{\"ok\":true,\"job\":3}\n");
  });
  auto ln = net::Listen("127.0.0.1", static_cast<int>(host_port_));
  ASSERT_TRUE(ln);
  fake.Start(std::move(*ln));

  std::string data = PrintData(100 << 10);
  Print(data, "Invoice");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto recs = rprint::readJobs(rprint::JobLogPath());
        // front() is the first record, the one written for the failed delivery.
        return !recs.empty() && recs.front().Error == "共享端返回 HTTP 500";
      },
      20s));
  EXPECT_FALSE(QueueEmpty());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueEmpty(); }, 60s));
  // Waits past a retry interval so that any extra delivery would show up in bodies.
  std::this_thread::sleep_for(6s);
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 2u);
  // Both deliveries carry the whole job, so the retry resent it from the start.
  EXPECT_TRUE(bodies[0] == data);
  EXPECT_TRUE(bodies[1] == data);
  fake.Close();
}

}  // namespace

namespace {

// The Windows build takes the same road: printd.exe -console under Wine
// shares a queue that Wine's winspool sees (one of the private scheduler's)
// and prints a job that the Linux forwarder sends. Needs the Windows build
// (PRINTD_WIN_EXE) and its Wine prefix (WINEPREFIX), which scripts/test
// provides.
TEST_F(Road, TheWindowsHostPrintsAJobFromTheLinuxForwarder) {
  // The test is skipped unless both environment variables name existing files.
  std::string exe = base::Getenv("PRINTD_WIN_EXE");
  std::string prefix = base::Getenv("WINEPREFIX");
  if (exe.empty() || prefix.empty() || !base::FileExists(exe) || !base::FileExists(prefix + "/system.reg"))
    GTEST_SKIP() << "no Windows build with a Wine prefix (PRINTD_WIN_EXE, WINEPREFIX)";

  // Wine sets ProgramData itself: the data folder lies inside the prefix.
  std::string data = prefix + "/drive_c/ProgramData/VelaRemotePrint";
  std::filesystem::remove_all(data);
  // Shares shared_ on host_port_ with no key and no remotes, so the Windows host listens where the
  // forwarder sends.
  std::string cfg = "{\"share\":{\"enabled\":true,\"port\":" + std::to_string(host_port_) +
                    ",\"key\":\"\",\"printers\":[\"" + shared_ + "\"]},\"remotes\":null,\"ztNetwork\":\"\"}";
  testsupport::WriteAll(data + "/config.json", cfg);

  std::string out = dir_.Join("wine-printd.txt");
  // CUPS_SERVER points Wine's printing at the suite's private server. Console output goes to the
  // file "out", which is polled below.
  testsupport::Child wine({"/usr/bin/env", "CUPS_SERVER=" + cups_->Socket(), "/usr/lib/wine/wine64", exe, "-console"},
                          {}, out);
  // The host's console line announcing the port is the signal that it is ready to take jobs.
  std::string listening = "共享端已在端口 " + std::to_string(host_port_) + " 监听";
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return testsupport::ReadAll(out).find(listening) != std::string::npos; }, 90s))
      << testsupport::ReadAll(out);

  std::string job = PrintData(3 << 20);
  Print(job, "Windows road");
  ASSERT_TRUE(sink_->WaitConnections(1, 90s)) << testsupport::ReadAll(out);
  auto got = sink_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), job.size());
  EXPECT_TRUE(got[0].data == job);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueEmpty(); }, 30s));
  // The Windows host writes its log inside the prefix's data folder, apart from JobLogPath, and it
  // holds only the host's "in" record.
  auto in = rprint::readJobs(data + "/jobs.log");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].Dir, "in");
  EXPECT_TRUE(in[0].OK) << in[0].Error;
  EXPECT_EQ(in[0].Bytes, static_cast<int64_t>(job.size()));
  EXPECT_EQ(in[0].Peer, "ME");

  // SIGTERM stops the host; the data folder is then removed so the next run starts fresh.
  wine.Signal(SIGTERM);
  wine.Wait(20s);
  std::filesystem::remove_all(data);
}

}  // namespace
