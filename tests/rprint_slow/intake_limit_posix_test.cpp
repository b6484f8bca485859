// The 4 GB limit of the job intake, end to end: 4294967296 bytes of data are
// printed, one byte more is refused. Writes 4 GB into a temporary folder.
#include <gtest/gtest.h>

#include "net/gzip.h"
#include "net/http.h"
#include "rprint/host.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace rprint {
namespace {

// Stands in for a real spooler and only counts bytes: PrintRaw drains the reader in 1 MiB chunks,
// stores the total in printed and reports job 7 whatever arrived, so printed stays at -1 until
// some job reaches PrintRaw.
class CountingSpooler : public Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<DriverPkg> DriverPackage(const std::string&) override { return base::Fail("none"); }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader& data) override {
    std::vector<char> buf(1 << 20);
    int64_t n = 0;
    for (;;) {
      size_t k = TRY(data.Read(buf.data(), buf.size()));
      if (k == 0) break;
      n += static_cast<int64_t>(k);
    }
    // Set only once the reader reports the end of the data, so kMaxJobBytes here means the whole
    // stream was drained.
    printed = n;
    return int64_t{7};
  }
  base::Result<std::vector<PrinterInfo>> Printers() override {
    return std::vector<PrinterInfo>{{"Big", "d", "p", "就绪", true, 0, false}};
  }
  int64_t printed = -1;
};

// 4096 gzip members of 1 MiB each (one stream, as RFC 1952 allows), then
// optionally one member holding one more byte.
class FourGigs : public base::Reader {
 public:
  // Both gzip members are compressed once here and then replayed by Read, so the 4 GiB body never
  // sits in memory.
  explicit FourGigs(bool extra) : extra_(extra) {
    base::StringWriter a, b;
    net::GzipWriter wa(a), wb(b);
    (void)wa.Write(std::string(1 << 20, '\0'));
    (void)wa.Close();
    (void)wb.Write("!");
    (void)wb.Close();
    member_ = a.out;
    last_ = b.out;
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // count_ counts members already sent in full: members 0 to 4095 replay member_, and member
    // 4096 is last_ only when extra_ is set. That is 4096 × 1 MiB = 4294967296 bytes decompressed,
    // plus one byte with extra_.
    const std::string& cur = count_ < 4096 ? member_ : last_;
    // Without extra_, the end comes at count_ 4096; with it, at count_ 4097, after the one-byte
    // member.
    if (count_ > 4096 || (count_ == 4096 && !extra_)) return size_t{0};
    size_t k = std::min(n, cur.size() - pos_);
    cur.copy(buf, k, pos_);
    pos_ += k;
    // A read never spans two members: when one is sent in full, pos_ goes back to 0 and the next
    // call starts the next member.
    if (pos_ == cur.size()) {
      pos_ = 0;
      count_++;
    }
    return k;
  }

 private:
  bool extra_;
  std::string member_, last_;
  int count_ = 0;
  size_t pos_ = 0;
};

TEST(IntakeLimitTest, ExactlyFourGigabytesPassOneMoreByteDoesNot) {
  testsupport::DataFolder data;
  auto spool = std::make_shared<CountingSpooler>();
  auto log = std::make_shared<JobLog>(data.dataDir() + "/jobs.log", kJobLogMax);
  Host host(HostParams{spool, log, "PC", "CS1.0.5", nullptr, nullptr, ""});
  ShareConfig cfg;
  cfg.Printers = {"Big"};
  host.SetConfig(cfg);
  auto ln = *net::Listen("127.0.0.1", 0);
  int port = ln->Port();
  ln.reset();
  ASSERT_TRUE(host.Start(port));

  // One host serves both runs in turn: first exactly the limit, then one byte over.
  for (bool extra : {false, true}) {
    FourGigs body(extra);
    net::ClientRequest req;
    req.Method = "POST";
    req.URL = "http://127.0.0.1:" + std::to_string(port) + "/v1/print?printer=Big";
    req.Body = &body;
    auto resp = net::Do(req, 0ms);
    ASSERT_TRUE(resp) << resp.error().Message();
    std::string reply = *net::ReadAll((*resp)->Body());
    if (!extra) {
      EXPECT_EQ((*resp)->Status, 200) << reply;
      EXPECT_EQ(spool->printed, kMaxJobBytes);
    } else {
      EXPECT_EQ((*resp)->Status, 413);
      EXPECT_EQ(reply, "{\"ok\":false,\"job\":0,\"error\":\"打印数据超过 4 GB\"}\n");
    }
  }
  // The log holds one record per request, in order, and the refused job is logged with the byte
  // count that broke the limit.
  auto recs = readJobs(log->path());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Bytes, kMaxJobBytes);
  EXPECT_TRUE(recs[0].OK);
  EXPECT_EQ(recs[1].Bytes, kMaxJobBytes + 1);
  EXPECT_EQ(recs[1].Error, "打印数据超过 4 GB");
  host.Stop();
}

}  // namespace
}  // namespace rprint
