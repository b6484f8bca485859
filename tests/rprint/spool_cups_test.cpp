#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "rprint/spool.h"
#include "support/cups.h"
#include <cups/cups.h>

#include "support/testenv.h"

namespace rprint {
namespace {

using namespace std::chrono_literals;

// Yields size pseudo-random bytes without holding them, in reads of whatever
// size is asked; fails after failAfter bytes when that is set.
class patternReader : public base::Reader {
 public:
  explicit patternReader(uint64_t size, int64_t failAfter = -1) : size_(size), failAfter_(failAfter) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    maxAsked = std::max(maxAsked, n);
    if (failAfter_ >= 0 && pos_ >= uint64_t(failAfter_)) return base::Fail("读取数据失败: 连接中断");
    size_t k = size_t(std::min<uint64_t>(n, size_ - pos_));
    for (size_t i = 0; i < k; i++) buf[i] = char(((pos_ + i) * 2654435761u) >> 13);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), uInt(k));
    pos_ += k;
    return k;
  }
  size_t maxAsked = 0;
  uLong crc = crc32(0, nullptr, 0);

 private:
  uint64_t size_, pos_ = 0;
  int64_t failAfter_;
};

class CupsSpoolerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new testsupport::CupsServer;
    auto st = server->Start();
    ASSERT_TRUE(st) << st.error().Message();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server, nullptr);
    spool = NewSystemSpooler();
  }
  const PrinterInfo* find(const std::vector<PrinterInfo>& list, const std::string& name) {
    for (const auto& p : list)
      if (p.Name == name) return &p;
    return nullptr;
  }
  static testsupport::CupsServer* server;
  std::shared_ptr<Spooler> spool;
};
testsupport::CupsServer* CupsSpoolerTest::server = nullptr;

TEST(CupsSpooler, NoQueuesOrNoSchedulerListsNone) {
  testsupport::CupsServer empty;
  ASSERT_TRUE(empty.Start());
  auto got = NewSystemSpooler()->Printers();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  empty.Stop();
  testsupport::ScopedEnv env("CUPS_SERVER", "/tmp/printd-no-such-scheduler.sock");
  cupsSetServer(nullptr);
  got = NewSystemSpooler()->Printers();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(CupsSpoolerTest, ListsQueuesWithTheirDriverPortAndDefault) {
  ASSERT_TRUE(server->AddPlainQueue("Büro（二）", {"-D", "二楼 打印机"}));
  ASSERT_TRUE(server->AddQueue("VLRP_19650", "socket://127.0.0.1:19650/?waiteof=false", {"-L", "VelaRemotePrint"}));
  ASSERT_TRUE(server->AddQueue("Keyed", "ipp://scan:geheim@127.0.0.1:1/ipp/print"));

  auto got = spool->Printers();
  ASSERT_TRUE(got) << got.error().Message();
  const PrinterInfo* buro = find(*got, "Büro（二）");
  ASSERT_NE(buro, nullptr);
  EXPECT_EQ(buro->Port, "file:///dev/null");
  EXPECT_FALSE(buro->Driver.empty());
  EXPECT_EQ(buro->Status, "就绪");
  EXPECT_TRUE(buro->Online);
  EXPECT_EQ(buro->Jobs, 0);
  ASSERT_NE(find(*got, "VLRP_19650"), nullptr);
  EXPECT_EQ(find(*got, "VLRP_19650")->Port, "VLRP_19650");
  ASSERT_NE(find(*got, "Keyed"), nullptr);
  EXPECT_EQ(find(*got, "Keyed")->Port, "ipp://127.0.0.1:1/ipp/print");
  for (const auto& p : *got) EXPECT_FALSE(p.Default) << p.Name;

  ASSERT_EQ(server->Tool({"lpadmin", "-d", "Büro（二）"}), 0);
  got = spool->Printers();
  ASSERT_TRUE(got);
  for (const auto& p : *got) EXPECT_EQ(p.Default, p.Name == "Büro（二）") << p.Name;
}

TEST_F(CupsSpoolerTest, StoppedAndRejectingQueues) {
  ASSERT_TRUE(server->AddPlainQueue("Stopped"));
  ASSERT_TRUE(server->AddPlainQueue("Rejecting"));
  ASSERT_EQ(server->Tool({"cupsdisable", "Stopped"}), 0);
  ASSERT_EQ(server->Tool({"cupsreject", "Rejecting"}), 0);
  auto got = spool->Printers();
  ASSERT_TRUE(got);
  ASSERT_NE(find(*got, "Stopped"), nullptr);
  EXPECT_EQ(find(*got, "Stopped")->Status, "已暂停");
  EXPECT_FALSE(find(*got, "Stopped")->Online);
  ASSERT_NE(find(*got, "Rejecting"), nullptr);
  EXPECT_EQ(find(*got, "Rejecting")->Status, "不可用");
  EXPECT_FALSE(find(*got, "Rejecting")->Online);
}

TEST_F(CupsSpoolerTest, PrintRawArrivesByteExact) {
  auto sink = server->AddSinkQueue("Sink（五）");
  ASSERT_TRUE(sink) << sink.error().Message();
  patternReader data(5 * 1000 * 1000 + 7);
  auto id = spool->PrintRaw("Sink（五）", "报告.pdf（来自 PC-1）", data);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_GT(*id, 0);
  EXPECT_EQ(data.maxAsked, 256u * 1024u);
  ASSERT_TRUE((*sink)->WaitConnections(1, 20s));
  auto got = (*sink)->Received();
  EXPECT_EQ(got[0].bytes, 5u * 1000 * 1000 + 7);
  EXPECT_EQ(got[0].crc, uint32_t(data.crc));
  bool listed = false;
  for (const auto& j : server->Jobs("Sink（五）", false)) listed |= j.id == *id;
  EXPECT_TRUE(listed);
}

TEST_F(CupsSpoolerTest, EmptySourceStillMakesAJob) {
  auto sink = server->AddSinkQueue("EmptyJob");
  ASSERT_TRUE(sink);
  base::StringReader data("");
  auto id = spool->PrintRaw("EmptyJob", "leer", data);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_GT(*id, 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server->Jobs("EmptyJob", true).empty(); }, 5s));
}

TEST_F(CupsSpoolerTest, FailingSourceDropsTheJob) {
  auto sink = server->AddSinkQueue("Broken");
  ASSERT_TRUE(sink);
  patternReader data(10 * 1000 * 1000, 3 * 1000 * 1000);
  auto id = spool->PrintRaw("Broken", "half", data);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "读取数据失败: 连接中断");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return server->Jobs("Broken", true).empty(); }, 5s));
  // Long enough for a job that slipped through to reach the sink.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ((*sink)->Accepted(), 0u);

  base::StringReader whole("after");
  ASSERT_TRUE(spool->PrintRaw("Broken", "whole", whole));
  ASSERT_TRUE((*sink)->WaitConnections(1, 20s));
  EXPECT_EQ((*sink)->Received()[0].data, "after");
}

TEST_F(CupsSpoolerTest, MissingPrinter) {
  base::StringReader data("x");
  auto id = spool->PrintRaw("Nope", "d", data);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "打开打印机「Nope」失败: 打印机不存在");
  EXPECT_EQ(spool->CurrentDoc("Nope"), (std::pair<std::string, std::string>{}));
}

TEST_F(CupsSpoolerTest, CurrentDocPrefersTheProcessingJobElseTheOldest) {
  // Nothing listens on a closed listener's port: a job there stays processing.
  int deadPort = testsupport::SinkListener().port();
  std::string device = "socket://127.0.0.1:" + std::to_string(deadPort) + "/?waiteof=false";
  ASSERT_TRUE(server->AddQueue("Busy", device));
  EXPECT_EQ(spool->CurrentDoc("Busy"), (std::pair<std::string, std::string>{}));
  ASSERT_EQ(server->Tool({"cupsdisable", "Busy"}), 0);
  for (const char* doc : {"第一份", "第二份"}) {
    base::StringReader data(doc);
    ASSERT_TRUE(spool->PrintRaw("Busy", doc, data));
  }
  auto [doc, user] = spool->CurrentDoc("Busy");
  EXPECT_EQ(doc, "第一份");
  EXPECT_EQ(user, cupsUser());
  auto list = spool->Printers();
  ASSERT_TRUE(list);
  ASSERT_NE(find(*list, "Busy"), nullptr);
  EXPECT_EQ(find(*list, "Busy")->Jobs, 2);

  // A later job of higher priority goes first and stays processing.
  testsupport::TempDir tmp;
  testsupport::WriteAll(tmp.Join("urgent"), "urgent");
  ASSERT_EQ(server->Tool({"lp", "-d", "Busy", "-q", "100", "-t", "加急", "-o", "raw", tmp.Join("urgent")}), 0);
  ASSERT_EQ(server->Tool({"cupsenable", "Busy"}), 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return spool->CurrentDoc("Busy").first == "加急"; }, 10s));
  server->Tool({"cancel", "-a", "Busy"});
}

TEST_F(CupsSpoolerTest, DriverPackageByMakeAndModel) {
  ASSERT_TRUE(server->AddPlainQueue("ForDriver"));
  auto list = spool->Printers();
  ASSERT_TRUE(list);
  ASSERT_NE(find(*list, "ForDriver"), nullptr);
  std::string model = find(*list, "ForDriver")->Driver;
  ASSERT_FALSE(model.empty());
  std::string upper = model;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto pkg = spool->DriverPackage(upper);
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(pkg->Name, upper);
  EXPECT_TRUE(pkg->Inbox);
  EXPECT_TRUE(pkg->Dir.empty());
  EXPECT_TRUE(pkg->Inf.empty());
  EXPECT_TRUE(pkg->Env.starts_with("Linux")) << pkg->Env;
  EXPECT_EQ(spool->DriverPackage("").error().Message(), "打印机没有驱动名");
  EXPECT_EQ(spool->DriverPackage("Acme 9000").error().Message(), "本机找不到驱动「Acme 9000」");
}

}  // namespace
}  // namespace rprint
