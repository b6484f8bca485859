/*
 * Tests the forwarder. It listens on a local port as a printer port and reads each raw print job
 * that a local spooler sends. It then gzips the job, posts it to a sharing host's /v1/print and
 * records the outcome in the job log. FakeHost stands in for the host and keeps what the last
 * request carried; FakeSpool supplies the document name for the local printer. SendJob plays the
 * spooler and reports whether the forwarder ended the connection with an orderly close or with a
 * reset, the end that keeps a failed job in the local queue.
 */
#include "rprint/forward.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/gzip.h"
#include "net/http.h"
#include "net/tcp.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace {

// Of the spooler calls, only CurrentDoc matters to the forwarder here: it records which local
// printer name it was asked about. The other calls fail or return an empty list.
class FakeSpool : public rprint::Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string& printer) override {
    asked = printer;
    return {"Report.docx", "bob"};
  }
  base::Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("x"); }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&) override {
    return base::Fail("x");
  }
  base::Result<std::vector<rprint::PrinterInfo>> Printers() override { return std::vector<rprint::PrinterInfo>{}; }
  std::string asked;
};

// A sharing host stand-in: answers /v1/print as told and keeps what it got.
class FakeHost {
 public:
  // Listens on an ephemeral loopback port and starts serving before the constructor returns, so
  // port is ready for Make at once.
  FakeHost() {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
    server_->Start(std::move(*ln));
  }
  ~FakeHost() { server_->Close(); }

  void serve(net::ResponseWriter& w, net::Request& r) {
    requests++;
    path = r.Path;
    query_printer = r.Query("printer");
    query_doc = r.Query("doc");
    query_from = r.Query("from");
    key = r.Headers.Get("X-VelaPrint-Key");
    content_type = r.Headers.Get("Content-Type");
    // The body is read through a gzip reader; a body that is not gzip leaves received empty.
    auto gz = net::GzipReader::New(r.Body());
    if (gz) {
      auto all = net::ReadAll(**gz);
      if (all) received = *all;
    }
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    // status and reply are public so a test can set them before sending a job; by default the
    // answer is success with job 7.
    w.WriteHeader(status);
    (void)w.Write(reply);
  }

  int64_t port = 0;
  int status = 200;
  std::string reply = "{\"ok\":true,\"job\":7}\n";
  std::atomic<int> requests{0};
  std::string path, query_printer, query_doc, query_from, key, content_type, received;

 private:
  std::unique_ptr<net::Server> server_;
};

// The local spooler's side: sends a job and tells how the forwarder ended
// the connection.
enum class End { kClosed, kReset };

// Wine closes a zero-linger socket with an orderly end; Windows and Linux
// send a reset, which is what keeps the job in the spooler's queue.
End Reset() { return testsupport::UnderWine() ? End::kClosed : End::kReset; }

// Connects, waits if asked, writes the job in 64 KiB pieces and half-closes, then waits up to 30 s
// for the forwarder to end the connection. A read of 0 bytes means an orderly close; a read error,
// a failed dial or a failed write all count as a reset.
End SendJob(int64_t port, const std::string& data, std::chrono::milliseconds pause = 0ms) {
  auto c = net::Dial("127.0.0.1", static_cast<int>(port), 5s);
  // A forwarder that resets at once may do so before the connect is seen
  // to have finished.
  if (!c) return End::kReset;
  if (pause.count()) std::this_thread::sleep_for(pause);
  for (size_t off = 0; off < data.size(); off += 65536) {
    if (!(*c)->Write(std::string_view(data).substr(off, 65536))) return End::kReset;
  }
  (*c)->CloseWrite();
  (*c)->SetReadDeadline(net::Clock::now() + 30s);
  char buf[16];
  auto n = (*c)->Read(buf, sizeof buf);
  return n && *n == 0 ? End::kClosed : End::kReset;
}

// Makes n bytes of printer-like text from a fixed linear congruential sequence, so every run gets
// the same data and the text repeats enough for gzip to shrink it.
std::string PrintData(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "\x1b*p" + std::to_string(x % 1000) + "X line of print data ";
  }
  s.resize(n);
  return s;
}

// A port nobody listens on, never one handed out before in this process (a
// host port and a local port must not meet).
int64_t FreePort() {
  // Ports once handed out are remembered for the whole process, so a later call never returns a
  // port an earlier test used as a host port or a local port.
  static std::set<int64_t> given;
  for (;;) {
    auto ln = net::Listen("127.0.0.1", 0);
    int64_t p = (*ln)->Port();
    if (given.insert(p).second) return p;
  }
}

class ForwardTest : public ::testing::Test {
 protected:
  // Builds and starts a forwarder for one remote on a fresh local port and keeps that port in
  // local_port for SendJob. The remote printer name holds an ampersand, so the query sent to the
  // host must escape it.
  std::unique_ptr<rprint::Forwarder> Make(std::vector<std::string> addrs, int64_t host_port,
                                          const std::string& key = "") {
    rprint::ForwarderParams p;
    p.Remote.ID = "abc";
    p.Remote.HostName = "HOST-A";
    p.Remote.Addrs = std::move(addrs);
    p.Remote.Port = host_port;
    p.Remote.Key = key;
    p.Remote.Printer = "HP LaserJet & Co";
    p.Remote.LocalName = "HP（HOST-A）";
    p.Remote.LocalPort = FreePort();
    p.Spool = spool;
    p.Log = log;
    p.Name = "ME";
    local_port = p.Remote.LocalPort;
    auto f = std::make_unique<rprint::Forwarder>(p);
    EXPECT_TRUE(f->Start());
    return f;
  }
  std::vector<rprint::JobRecord> Records() { return rprint::readJobs(dir.Join("jobs.log")); }

  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  std::shared_ptr<FakeSpool> spool = std::make_shared<FakeSpool>();
  // The job log here has a cap of 300. Tests that need separate records replace log before calling
  // Make, which copies the current pointer into the forwarder.
  std::shared_ptr<rprint::JobLog> log = std::make_shared<rprint::JobLog>(dir.Join("jobs.log"), 300);
  int64_t local_port = 0;
};

TEST_F(ForwardTest, DeliversACompressedJob) {
  FakeHost host;
  auto f = Make({"127.0.0.1"}, host.port, "s3cret");
  // 3 MiB goes out in 64 KiB writes; the record must count every byte in Bytes and a smaller Wire,
  // which shows the body travelled compressed.
  std::string data = PrintData(3 << 20);
  EXPECT_EQ(SendJob(local_port, data), End::kClosed);
  EXPECT_EQ(host.received.size(), data.size());
  EXPECT_TRUE(host.received == data);
  EXPECT_EQ(host.path, "/v1/print");
  EXPECT_EQ(host.query_printer, "HP LaserJet & Co");
  EXPECT_EQ(host.query_doc, "Report.docx");
  EXPECT_EQ(host.query_from, "ME");
  EXPECT_EQ(host.key, "s3cret");
  EXPECT_EQ(host.content_type, "application/octet-stream");
  // The forwarder asks the spooler about the local printer name, not the host's printer name.
  EXPECT_EQ(spool->asked, "HP（HOST-A）");
  // The record is written after the local connection has ended, so the test polls for it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Records().size() == 1; }, 5s));
  auto r = Records()[0];
  EXPECT_EQ(r.Dir, "out");
  EXPECT_EQ(r.Printer, "HP（HOST-A）");
  EXPECT_EQ(r.Peer, "HOST-A");
  EXPECT_EQ(r.Doc, "Report.docx");
  EXPECT_EQ(r.Bytes, static_cast<int64_t>(data.size()));
  EXPECT_GT(r.Wire, 0);
  EXPECT_LT(r.Wire, r.Bytes);
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(r.Error.empty());
}

// An error field in the host's JSON is passed through as the error; without one, the message is
// built from the status. A 401 with an error field gives that text and an orderly close, and a 502
// without one gives the HTTP 502 message, also closed. A 500 with HTML gives the HTTP 500 message
// and a reset (orderly under Wine), and it is the only case that writes a program log line.
TEST_F(ForwardTest, HostAnswers) {
  struct Case {
    int status;
    std::string reply;
    End end;
    std::string error;
    bool logged;
  } cases[] = {
      {401, "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n", End::kClosed, "访问口令不对", false},
      {502, "{\"ok\":false}\n", End::kClosed, "共享端返回 HTTP 502", false},
      {500, "<html>oops</html>", Reset(), "共享端返回 HTTP 500", true},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.status = c.status;
    host.reply = c.reply;
    // A log of its own per case: the record of a job is written after the
    // local connection has ended.
    log = std::make_shared<rprint::JobLog>(dir.Join("jobs-" + std::to_string(c.status) + ".log"), 300);
    auto f = Make({"127.0.0.1"}, host.port);
    logs.Clear();
    EXPECT_EQ(SendJob(local_port, "data"), c.end) << c.status;
    auto Records = [&] { return rprint::readJobs(log->path()); };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Records().size() == 1; }, 5s));
    auto r = Records().back();
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Bytes, 4);
    // Counts lines of the form prefix, local name, colon, error, so logged being false means this
    // case wrote no such line.
    EXPECT_EQ(logs.Count("远程打印 HP（HOST-A）: " + c.error), c.logged ? 1 : 0) << c.status;
  }
}

// Whether the only address refuses or there is no address at all, the job is not sent. The
// connection is reset so the spooler keeps the job, the record shows 0 bytes and a retry message,
// and the program log gets one connect-failure line, plus a no-address line when the list is
// empty.
TEST_F(ForwardTest, UnreachableHostKeepsTheJobQueued) {
  for (auto addrs : {std::vector<std::string>{"127.0.0.1"}, std::vector<std::string>{}}) {
    log = std::make_shared<rprint::JobLog>(dir.Join("jobs-" + std::to_string(addrs.size()) + ".log"), 300);
    // FreePort gives a port nothing listens on, used here as the host port.
    auto f = Make(addrs, FreePort());
    logs.Clear();
    EXPECT_EQ(SendJob(local_port, "data"), Reset());
    auto Records = [&] { return rprint::readJobs(log->path()); };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Records().size() == 1; }, 10s));
    auto r = Records().back();
    EXPECT_EQ(r.Error, "连不上共享端「HOST-A」，作业留在本机队列，稍后自动重试");
    EXPECT_EQ(r.Bytes, 0);
    EXPECT_EQ(logs.Count("远程打印 HP（HOST-A）: 连不上共享端 HOST-A: "), 1);
    if (addrs.empty()) EXPECT_EQ(logs.Count("没有共享端地址"), 1);
  }
}

// A connection closed without data is closed normally and makes no request and no record; the
// pause gives any late request or record time to show.
TEST_F(ForwardTest, EmptyConnectionIsNoJob) {
  FakeHost host;
  auto f = Make({"127.0.0.1"}, host.port);
  EXPECT_EQ(SendJob(local_port, ""), End::kClosed);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.requests, 0);
  EXPECT_TRUE(Records().empty());
}

// The first address fails, so the job goes on to the second, which LastGood then reports; both
// jobs reach the host.
TEST_F(ForwardTest, FallsBackToTheNextAddressAndRemembersIt) {
  FakeHost host;
  // Nothing listens at this loopback address: refused at once.
  auto f = Make({"127.0.0.3", "127.0.0.1"}, host.port);
  EXPECT_EQ(SendJob(local_port, "one"), End::kClosed);
  EXPECT_EQ(f->LastGood(), "127.0.0.1");
  EXPECT_EQ(SendJob(local_port, "two"), End::kClosed);
  EXPECT_EQ(host.requests, 2);
}

// The job connects, waits 300 ms and only then sends, so Stop at 100 ms falls inside a running
// job. The listener must close at once, while that job still completes and reaches the host
// intact.
TEST_F(ForwardTest, StopLetsTheRunningJobFinish) {
  FakeHost host;
  auto f = Make({"127.0.0.1"}, host.port);
  std::string data = PrintData(1 << 20);
  std::thread job([&] { EXPECT_EQ(SendJob(local_port, data, 300ms), End::kClosed); });
  std::this_thread::sleep_for(100ms);
  f->Stop();
  auto again = net::Dial("127.0.0.1", static_cast<int>(local_port), 2s);
  EXPECT_FALSE(again);  // the port is closed for new jobs
  job.join();
  EXPECT_EQ(host.received, data);
  // The forwarder is destroyed only after the job thread has joined.
  f.reset();
}

}  // namespace
