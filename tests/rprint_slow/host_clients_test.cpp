// Misbehaving clients of the sharing host with its real time limits: an
// oversized header, a garbage request line, a header that trickles in past
// the 15 s header limit, a client that stops reading a long reply. Other
// clients are served all the while, and Stop still returns at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/fileio.h"
#include "base/random.h"
#include "net/http.h"
#include "rprint/client.h"
#include "rprint/host.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace rprint {
namespace {

class PackageSpooler : public Spooler {
 public:
  explicit PackageSpooler(std::string dir) : dir_(std::move(dir)) {}
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<DriverPkg> DriverPackage(const std::string&) override {
    return DriverPkg{"D", dir_, "d.inf", false, "Windows x64"};
  }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&) override {
    return base::Fail("no printing here");
  }
  base::Result<std::vector<PrinterInfo>> Printers() override {
    return std::vector<PrinterInfo>{{"P", "D", "USB001", "就绪", true, 0, false}};
  }

 private:
  std::string dir_;
};

TEST(HostClientsTest, BadRequestsNeverDisturbOthers) {
  testsupport::DataFolder data;
  testsupport::TempDir pkg;
  {
    // Random, so that the archive stays as large as the file and fills
    // every buffer between the host and a client that doesn't read.
    std::ofstream out(pkg.Join("big.cab"), std::ios::binary);
    for (int i = 0; i < 32; i++) out << *base::RandomBytes(1 << 20);
  }
  Host host(HostParams{std::make_shared<PackageSpooler>(pkg.path()), nullptr, "PC-1", "CS1.0.5", nullptr, nullptr, ""});
  ShareConfig cfg;
  cfg.Printers = {"P"};
  host.SetConfig(cfg);
  int port = 0;
  {
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
  }
  ASSERT_TRUE(host.Start(port));

  // A client that asks for the driver archive and never reads it.
  auto stuck = *net::Dial("127.0.0.1", port, 2s);
  ASSERT_TRUE(stuck->Write("GET /v1/driver?printer=P HTTP/1.1\r\nHost: x\r\n\r\n"));

  // A header that keeps trickling in, a line a second, and never ends.
  std::atomic<bool> trickling{true};
  std::atomic<int64_t> cutAfterMs{-1};
  std::thread slow([&] {
    auto c = *net::Dial("127.0.0.1", port, 2s);
    auto t0 = net::Clock::now();
    (void)c->Write("GET /v1/info HTTP/1.1\r\n");
    while (trickling && net::Clock::now() - t0 < 25s) {
      // Closed by the host: a write fails or a read sees the end.
      if (c->WaitReadable(1000ms)) {
        char b[64];
        c->SetReadDeadline(net::Clock::now() + 100ms);
        auto r = c->Read(b, sizeof b);
        if (!r || *r == 0) break;
      }
      if (!c->Write("X-More: 1\r\n")) break;
    }
    cutAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - t0).count();
  });

  EXPECT_EQ(testsupport::RawExchange(port, "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n")
                .rfind("HTTP/1.1 431", 0),
            0u);
  EXPECT_EQ(testsupport::RawExchange(port, "\x16\x03\x01\x02\x00 garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);

  // Meanwhile everyone else is served at once, for as long as the header
  // trickles.
  auto t0 = net::Clock::now();
  int served = 0;
  while (cutAfterMs < 0 && net::Clock::now() - t0 < 25s) {
    auto t = net::Clock::now();
    auto info = FetchInfo("127.0.0.1", port, "", 5s);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Printers.size(), 1u);
    EXPECT_LT(net::Clock::now() - t, 1s);
    served++;
    std::this_thread::sleep_for(250ms);
  }
  trickling = false;
  slow.join();
  EXPECT_GT(served, 20);
  // Cut off at the header limit, not when the header ends (it never does).
  EXPECT_GE(cutAfterMs, 14500);
  EXPECT_LT(cutAfterMs, 20000);

  // The client stuck in its reply holds nothing up.
  auto t1 = net::Clock::now();
  host.Stop();
  EXPECT_LT(net::Clock::now() - t1, 5s);
}

}  // namespace
}  // namespace rprint
