// A driver package from a real host to DownloadDriver, and the same archive
// through independent readers (unzip -t, Python's zipfile).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/fileio.h"
#include "base/random.h"
#include "net/http.h"
#include "rprint/client.h"
#include "rprint/host.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace rprint {
namespace {

// A spooler that offers one printer and, for any driver name, a package rooted at the given folder
// with its INF at amd64/hpcu.inf. The environment is LocalDriverEnv, so the client's environment
// check passes. Printing always fails.
class PackageSpooler : public Spooler {
 public:
  explicit PackageSpooler(std::string dir) : dir_(std::move(dir)) {}
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<DriverPkg> DriverPackage(const std::string& driver) override {
    return DriverPkg{"HP Universal PCL6", dir_, "amd64/hpcu.inf", false, LocalDriverEnv()};
  }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&) override {
    return base::Fail("no printing here");
  }
  base::Result<std::vector<PrinterInfo>> Printers() override {
    return std::vector<PrinterInfo>{{"Lab Printer", "HP", "USB001", "就绪", true, 0, false}};
  }

 private:
  std::string dir_;
};

// Discards the command's output and returns std::system's status, where 0 means the command exited
// successfully.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(ClientPackageTest, FiftyMegabytePackageRoundTrips) {
  testsupport::DataFolder data;
  testsupport::TempDir pkg;
  // Nested folders, an empty file and a non-ASCII file name, so the round trip covers each.
  ASSERT_TRUE(base::MakeDirs(pkg.Join("amd64/sub/deeper")));
  ASSERT_TRUE(base::MakeDirs(pkg.Join("i18n/zh-CN")));
  testsupport::WriteAll(pkg.Join("amd64/hpcu.inf"), "[Version]\r\nSignature=\"$Windows NT$\"\r\n");
  testsupport::WriteAll(pkg.Join("amd64/empty.dat"), "");
  testsupport::WriteAll(pkg.Join("amd64/sub/deeper/x.dll"), std::string(200000, 'd'));
  testsupport::WriteAll(pkg.Join("i18n/zh-CN/说明.txt"), "驱动说明");
  {
    // 50 MB, half random, half repetitive: both paths of Deflate.
    std::ofstream out(pkg.Join("amd64/big.cab"), std::ios::binary);
    // Even blocks are random bytes. Each odd block is filled with its own index as a byte value,
    // then replaced by fresh random bytes for the next even block, so 25 of the 50 MiB compress
    // well and 25 barely.
    std::string block = *base::RandomBytes(1 << 20);
    for (int i = 0; i < 50; i++) {
      if (i % 2) std::fill(block.begin(), block.end(), static_cast<char>(i));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      if (i % 2) block = *base::RandomBytes(1 << 20);
    }
  }

  auto spool = std::make_shared<PackageSpooler>(pkg.path());
  Host host(HostParams{spool, nullptr, "PC-1", "CS1.0.5", nullptr, nullptr, ""});
  ShareConfig cfg;
  cfg.Key = "k";
  cfg.Printers = {"Lab Printer"};
  host.SetConfig(cfg);
  int port = 0;
  {
    // Binds port 0 to learn a free port, then closes the listener so the host can bind that port
    // itself.
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
  }
  ASSERT_TRUE(host.Start(port));

  testsupport::TempDir out;
  // The printer is requested in lower case while the share lists it as Lab Printer, so the host's
  // name match must not depend on case.
  auto inf = DownloadDriver("127.0.0.1", port, "k", "lab printer", out.Join("drivers"));
  ASSERT_TRUE(inf) << inf.error().Message();
  // The INF sits at amd64/hpcu.inf, so two DirName steps give the download's folder.
  std::string folder = base::DirName(base::DirName(*inf));
  EXPECT_EQ(testsupport::ReadAll(*inf), "[Version]\r\nSignature=\"$Windows NT$\"\r\n");
  // diff -r exits 0 only when the two trees hold the same files with the same contents.
  EXPECT_EQ(run("diff -r " + pkg.path() + " " + folder), 0) << "unpacked tree differs";
  EXPECT_FALSE(base::FileExists(folder + ".zip"));

  // The same archive as it comes off the wire, for the other readers.
  net::ClientRequest req;
  req.URL = HostURL("127.0.0.1", port, "/v1/driver?printer=Lab+Printer");
  req.Headers.Set("X-VelaPrint-Key", "k");
  // A 120 s limit leaves room for the 50 MB body.
  auto resp = net::Do(req, 120s);
  ASSERT_TRUE(resp);
  auto body = net::ReadAll((*resp)->Body());
  ASSERT_TRUE(body);
  std::string zip = out.Join("wire.zip");
  testsupport::WriteAll(zip, *body);
  EXPECT_EQ(run("unzip -t " + zip), 0);
  std::string py = out.Join("py");
  // testzip returns None only when every entry's CRC checks out. The extracted copy is then
  // compared with the source tree.
  EXPECT_EQ(run("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                "assert z.testzip() is None; z.extractall(sys.argv[2])\" " + zip + " " + py), 0);
  EXPECT_EQ(run("diff -r " + pkg.path() + " " + py), 0) << "Python's copy differs";
  host.Stop();
}

}  // namespace
}  // namespace rprint
