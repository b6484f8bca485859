// Provisioning against a private CUPS scheduler of its own.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fileio.h"
#include "rprint/manage.h"
#include "rprint/private_cups.h"
#include "support/testenv.h"

extern char** environ;
using namespace std::chrono_literals;
using testsupport::PrivateCups;
using testsupport::queueAttrs;

namespace {

// Listens on 127.0.0.1 and collects what one connection sends.
class Sink {
 public:
  // The address has port 0, so bind takes a free port; getsockname reads back the chosen port into
  // port_.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, (sockaddr*)&a, sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    // Accepts at most one connection and appends what it reads under mu_. The loop ends at end of
    // stream, on a read error, or after 30 s without data, and done_ is set only then. If no
    // connection arrives within 60 s, the thread returns without setting done_.
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return;
      int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 30000) != 1) break;
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        std::lock_guard lock(mu_);
        data_.append(buf, r);
      }
      ::close(c);
      done_ = true;
    });
  }
  // The thread is joined before fd_ is closed, so its poll and accept never run on a closed
  // descriptor.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // done_ is atomic because the test polls it from its own thread while the reader thread sets it.
  bool done() const { return done_; }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string data_;
  std::atomic<bool> done_{false};
};

// Sends data as one raw document through the default CUPS connection. Each step must return the
// status the next step expects, and any other answer gives false.
bool printRaw(const std::string& queue, const std::string& data) {
  int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), "test job", 0, nullptr);
  if (job == 0) return false;
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue.c_str(), job, "doc", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE)
    return false;
  if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size()) != HTTP_STATUS_CONTINUE) return false;
  return cupsFinishDocument(CUPS_HTTP_DEFAULT, queue.c_str()) == IPP_STATUS_OK;
}

}  // namespace

TEST(CupsProvisioning, AddPrintRemove) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ready());
  Sink sink;
  // The name has a space and full-width parentheses. The lower-case lookup below still finds it,
  // so names are matched without regard to case.
  const std::string name = "HP LaserJet（HOST-A）";
  const int port = sink.port();

  EXPECT_FALSE(rprint::PrinterExists(name));
  EXPECT_TRUE(rprint::DriverInstalled("HP Universal Printing PCL 6"));
  ASSERT_TRUE(rprint::AddLocalPrinter(name, "HP Universal Printing PCL 6", port).has_value());
  EXPECT_TRUE(rprint::PrinterExists(name));
  EXPECT_TRUE(rprint::PrinterExists("hp laserjet（host-a）"));

  std::string queue = rprint::LocalQueueName(name);
  auto attrs = queueAttrs(queue);
  // The device URI carries the Sink's port. The description is the name itself, and the location
  // is fixed.
  EXPECT_EQ(attrs["device-uri"], "vlrp://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(attrs["printer-info"], name);
  EXPECT_EQ(attrs["printer-location"], "VelaRemotePrint");
  EXPECT_EQ(attrs["printer-is-accepting-jobs"], "true");

  // A job printed into the queue reaches the forwarder's port unchanged.
  std::string job = "\x1b%-12345X@PJL\r\n" + std::string(100000, 'x') + "\x00\xff end";
  ASSERT_TRUE(printRaw(queue, job));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink.done(); }, 30s));
  EXPECT_EQ(sink.data(), job);

  // A second add of the same name is refused, not turned into a change.
  auto again = rprint::AddLocalPrinter(name, "x", port + 1);
  ASSERT_FALSE(again.has_value());
  // The refusal names the printer. The next check shows the queue still points at the first port,
  // not at port + 1.
  EXPECT_EQ(again.error().Message(), "添加打印机失败: 已经有叫「" + name + "」的打印机");
  EXPECT_EQ(queueAttrs(queue)["device-uri"], "vlrp://127.0.0.1:" + std::to_string(port));

  ASSERT_TRUE(rprint::RemoveLocalPrinter(name, port).has_value());
  EXPECT_FALSE(rprint::PrinterExists(name));
  // Removing a queue that is already gone still succeeds.
  EXPECT_TRUE(rprint::RemoveLocalPrinter(name, port).has_value()) << "removing twice is no error";
}

TEST(CupsProvisioning, ErrorPolicyIsRetryJob) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ready());
  // The driver name is empty here; 19640 only goes into the device URI.
  ASSERT_TRUE(rprint::AddLocalPrinter("Office", "", 19640).has_value());
  // Not in the destination's options; ask the scheduler.
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  // Asks the scheduler over IPP for the queue's error policy. The expected retry-job differs from
  // the stop-printer default the private scheduler is configured with, so it must come from the
  // queue.
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/Office");
  ipp_t* resp = cupsDoRequest(CUPS_HTTP_DEFAULT, req, "/");
  ASSERT_NE(resp, nullptr);
  ipp_attribute_t* a = ippFindAttribute(resp, "printer-error-policy", IPP_TAG_NAME);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(ippGetString(a, 0, nullptr), "retry-job");
  ippDelete(resp);
}

// No name changes what lpadmin does: each becomes its own queue, found again
// by the same name, with the name as its description.
TEST(CupsProvisioning, HostileNames) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ready());
  // The names contain quotes, shell and command syntax, leading dashes, a line break followed by a
  // config directive, and URI delimiters. Each name gets its own port, counting up from 19700.
  const std::string names[] = {"O'Neil",   "\u2018Quoted\u2019", "'; Remove-Item C:\\ -Recurse; '",
                               "$(reboot)", "`reboot`",           "--option",
                               "-x",        "a\nDeviceURI file:/tmp/printd-x", "a/b#c@d,e?f\"g\\h"};
  int port = 19700;
  for (const auto& n : names) {
    ASSERT_TRUE(rprint::AddLocalPrinter(n, "", port).has_value()) << n;
    EXPECT_TRUE(rprint::PrinterExists(n)) << n;
    auto attrs = queueAttrs(rprint::LocalQueueName(n));
    EXPECT_EQ(attrs["device-uri"], "vlrp://127.0.0.1:" + std::to_string(port)) << n;
    // The expected description is the name with each line feed turned into a space.
    std::string desc = n;
    for (auto& c : desc)
      if (c == '\n') c = ' ';
    EXPECT_EQ(attrs["printer-info"], desc) << n;
    port++;
  }
  cups_dest_t* dests = nullptr;
  int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // Exactly one destination per name shows that no two names merged into one queue and that
  // nothing extra was created.
  EXPECT_EQ(n, (int)std::size(names));
  cupsFreeDests(n, dests);
  port = 19700;
  for (const auto& nm : names) {
    // The name with a line break is not removed, so its queue is still in printers.conf when the
    // file is read below.
    if (nm.find('\n') != std::string::npos) continue;
    EXPECT_TRUE(rprint::RemoveLocalPrinter(nm, port++).has_value()) << nm;
    EXPECT_FALSE(rprint::PrinterExists(nm)) << nm;
  }
  // The scheduler keeps its queues in a line-based file: a line break in a
  // name must not add a line there.
  cups.Stop();
  // The file is read only after the scheduler has stopped. It must still hold a vlrp device line,
  // but no line that begins a file: device URI.
  std::string conf = testsupport::ReadAll(cups.dir() + "/etc/printers.conf");
  EXPECT_NE(conf.find("DeviceURI vlrp://"), std::string::npos);
  EXPECT_EQ(conf.find("\nDeviceURI file:"), std::string::npos) << conf;
}

TEST(CupsProvisioning, SchedulerDown) {
  PrivateCups cups;
  ASSERT_TRUE(cups.ready());
  cups.Stop();
  EXPECT_FALSE(rprint::PrinterExists("Office"));
  EXPECT_FALSE(rprint::AddLocalPrinter("Office", "", 19640).has_value());
  // With no scheduler, queries answer false and add and remove fail; a removal whose outcome
  // cannot be confirmed does not count as done.
  EXPECT_FALSE(rprint::RemoveLocalPrinter("Office", 19640).has_value()) << "an unknown outcome is not success";
  // The download function is null, so success shows that this path fetches no driver.
  EXPECT_TRUE(rprint::InstallDriver(nullptr, "192.0.2.1", 9640, "", "P", "D").has_value()) << "no driver needed";
}
