#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "base/utf16.h"
#include "rprint/spool_windows.h"
#include "support/cups.h"
#include "support/testenv.h"

namespace rprint {
namespace {

using namespace std::chrono_literals;

// A spooler in memory behind the winspool function table, to reach the
// answers a real spooler gives only on bad days.
struct fakeWinspool {
  struct printer {
    std::wstring name, driver, port;
    DWORD status = 0, attributes = 0, jobs = 0;
  };
  struct job {
    std::wstring doc, user;
    DWORD status = 0, position = 0;
  };
  struct driver {
    std::wstring name, env, inf;
  };
  std::vector<printer> printers;
  std::vector<job> jobs;
  std::vector<driver> drivers;
  std::wstring defaultPrinter;  // empty: none
  bool failListing = false, failDrivers = false, failOpen = false;
  DWORD startDocResult = 17;
  size_t writeLimit = SIZE_MAX;  // most bytes one WritePrinter takes
  bool writeTakesNothing = false, failEndDoc = false;

  // What the adapter did.
  std::vector<std::wstring> opened;
  std::wstring docName, dataType;
  std::string written;
  int writes = 0, opens = 0, closes = 0, aborts = 0, endDocs = 0;

  static fakeWinspool* cur;
  static const WinspoolAPI api;

  template <class Rec>
  static BOOL answer(const std::vector<Rec>& recs, BOOL fail, LPBYTE buf, DWORD cb, LPDWORD need, LPDWORD n) {
    *need = DWORD(recs.size() * sizeof(Rec));
    *n = 0;
    if (!buf || cb < *need) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    if (fail) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    memcpy(buf, recs.data(), *need);
    *n = DWORD(recs.size());
    return TRUE;
  }
  static BOOL WINAPI EnumPrinters(DWORD flags, LPWSTR, DWORD level, LPBYTE buf, DWORD cb, LPDWORD need, LPDWORD n) {
    EXPECT_EQ(flags, 6u);
    EXPECT_EQ(level, 2u);
    std::vector<PRINTER_INFO_2W> recs;
    for (auto& p : cur->printers) {
      PRINTER_INFO_2W r{};
      r.pPrinterName = p.name.data();
      r.pDriverName = p.driver.data();
      r.pPortName = p.port.empty() ? nullptr : p.port.data();
      r.Status = p.status;
      r.Attributes = p.attributes;
      r.cJobs = p.jobs;
      recs.push_back(r);
    }
    return answer(recs, cur->failListing, buf, cb, need, n);
  }
  static BOOL WINAPI GetDefaultPrinter(LPWSTR buf, LPDWORD len) {
    if (cur->defaultPrinter.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    DWORD want = DWORD(cur->defaultPrinter.size() + 1);
    if (!buf || *len < want) {
      *len = want;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    memcpy(buf, cur->defaultPrinter.c_str(), want * sizeof(wchar_t));
    *len = want;
    return TRUE;
  }
  static BOOL WINAPI OpenPrinter(LPWSTR name, LPHANDLE h, LPPRINTER_DEFAULTSW defaults) {
    EXPECT_EQ(defaults, nullptr);
    cur->opened.push_back(name);
    if (cur->failOpen) {
      SetLastError(ERROR_INVALID_PRINTER_NAME);
      return FALSE;
    }
    cur->opens++;
    *h = reinterpret_cast<HANDLE>(0x1234);
    return TRUE;
  }
  static BOOL WINAPI ClosePrinter(HANDLE) {
    cur->closes++;
    return TRUE;
  }
  static DWORD WINAPI StartDocPrinter(HANDLE, DWORD level, LPBYTE info) {
    EXPECT_EQ(level, 1u);
    auto* d = reinterpret_cast<DOC_INFO_1W*>(info);
    cur->docName = d->pDocName ? d->pDocName : L"";
    cur->dataType = d->pDatatype ? d->pDatatype : L"";
    EXPECT_EQ(d->pOutputFile, nullptr);
    if (!cur->startDocResult) SetLastError(ERROR_ACCESS_DENIED);
    return cur->startDocResult;
  }
  static BOOL WINAPI WritePrinter(HANDLE, LPVOID buf, DWORD n, LPDWORD took) {
    cur->writes++;
    if (cur->writeTakesNothing) {
      *took = 0;
      return TRUE;
    }
    DWORD k = DWORD(std::min<size_t>(n, cur->writeLimit));
    cur->written.append(static_cast<const char*>(buf), k);
    *took = k;
    return TRUE;
  }
  static BOOL WINAPI EndDocPrinter(HANDLE) {
    cur->endDocs++;
    if (cur->failEndDoc) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return !cur->failEndDoc;
  }
  static BOOL WINAPI AbortPrinter(HANDLE) {
    cur->aborts++;
    return TRUE;
  }
  static BOOL WINAPI EnumJobs(HANDLE, DWORD first, DWORD count, DWORD level, LPBYTE buf, DWORD cb, LPDWORD need,
                              LPDWORD n) {
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(level, 1u);
    std::vector<JOB_INFO_1W> recs;
    for (auto& j : cur->jobs) {
      JOB_INFO_1W r{};
      r.pDocument = j.doc.empty() ? nullptr : j.doc.data();
      r.pUserName = j.user.empty() ? nullptr : j.user.data();
      r.Status = j.status;
      r.Position = j.position;
      recs.push_back(r);
    }
    return answer(recs, FALSE, buf, cb, need, n);
  }
  static BOOL WINAPI EnumPrinterDrivers(LPWSTR name, LPWSTR env, DWORD level, LPBYTE buf, DWORD cb, LPDWORD need,
                                        LPDWORD n) {
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(env, nullptr);
    EXPECT_EQ(level, 8u);
    std::vector<DRIVER_INFO_8W> recs;
    for (auto& d : cur->drivers) {
      DRIVER_INFO_8W r{};
      r.pName = d.name.data();
      r.pEnvironment = d.env.data();
      r.pszInfPath = d.inf.empty() ? nullptr : d.inf.data();
      recs.push_back(r);
    }
    return answer(recs, cur->failDrivers, buf, cb, need, n);
  }
};
fakeWinspool* fakeWinspool::cur = nullptr;
const WinspoolAPI fakeWinspool::api{
    &fakeWinspool::EnumPrinters,  &fakeWinspool::GetDefaultPrinter, &fakeWinspool::OpenPrinter,
    &fakeWinspool::ClosePrinter,  &fakeWinspool::StartDocPrinter,   &fakeWinspool::WritePrinter,
    &fakeWinspool::EndDocPrinter, &fakeWinspool::AbortPrinter,      &fakeWinspool::EnumJobs,
    &fakeWinspool::EnumPrinterDrivers,
};

struct WinSpoolerFake : ::testing::Test {
  fakeWinspool fake;
  WinSpooler spool{fakeWinspool::api};
  WinSpoolerFake() { fakeWinspool::cur = &fake; }
  ~WinSpoolerFake() override { fakeWinspool::cur = nullptr; }
};

// Fails after a number of bytes.
class failingReader : public base::Reader {
 public:
  failingReader(std::string head) : head_(std::move(head)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == head_.size()) return base::Fail("读取数据失败: 连接中断");
    size_t k = std::min(n, head_.size() - pos_);
    memcpy(buf, head_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string head_;
  size_t pos_ = 0;
};

TEST_F(WinSpoolerFake, ListsPrintersWithStatusAndDefault) {
  fake.printers = {{L"Büro \"Süd\" 1", L"HP Universal", L"USB001", 0x8 | 0x400, 0, 2},
                   {L"Lager", L"Generic", L"", 0, 0x400, 0},
                   {L"VLRP_19640", L"HP Universal", L"VLRP_19640", 0, 0, 0}};
  auto got = spool.Printers();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (PrinterInfo{"Büro \"Süd\" 1", "HP Universal", "USB001", "卡纸", false, 2, false}));
  EXPECT_EQ((*got)[1], (PrinterInfo{"Lager", "Generic", "", "脱机", false, 0, false}));
  EXPECT_EQ((*got)[2].Status, "就绪");
  EXPECT_TRUE((*got)[2].Online);

  fake.defaultPrinter = L"lager";  // compared without regard to case
  got = spool.Printers();
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)[0].Default);
  EXPECT_TRUE((*got)[1].Default);
  EXPECT_FALSE((*got)[2].Default);
}

TEST_F(WinSpoolerFake, EmptyAndFailedListings) {
  auto got = spool.Printers();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  fake.printers = {{L"A", L"d", L"p"}};
  fake.failListing = true;
  got = spool.Printers();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("读取打印机列表失败: ")) << got.error().Message();
}

TEST_F(WinSpoolerFake, PrintRawContinuesPartialWritesInOrder) {
  std::string data;
  for (int i = 0; i < 600000; i++) data += char('a' + i % 26);
  fake.writeLimit = 100000;
  base::StringReader r(data);
  auto id = spool.PrintRaw("Büro \"Süd\" 1", "报告（来自 PC-1）", r);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, 17);
  EXPECT_EQ(fake.written, data);
  EXPECT_EQ(fake.writes, 7);  // 262144 + 262144 + 75712 bytes, in pieces of at most 100000
  EXPECT_EQ(fake.opened.at(0), L"Büro \"Süd\" 1");
  EXPECT_EQ(fake.docName, L"报告（来自 PC-1）");
  EXPECT_EQ(fake.dataType, L"RAW");
  EXPECT_EQ(fake.endDocs, 1);
  EXPECT_EQ(fake.aborts, 0);
  EXPECT_EQ(fake.closes, fake.opens);
}

TEST_F(WinSpoolerFake, PrintRawFailures) {
  struct Case {
    const char* name;
    std::function<void(fakeWinspool&)> setup;
    std::string data;
    bool failSource;
    std::string wantPrefix;
    int aborts, endDocs;
  } cases[] = {
      {"open", [](fakeWinspool& f) { f.failOpen = true; }, "x", false, "打开打印机「P 1」失败: ", 0, 0},
      {"start", [](fakeWinspool& f) { f.startDocResult = 0; }, "x", false, "建立打印作业失败: ", 0, 0},
      {"write", [](fakeWinspool& f) { f.writeTakesNothing = true; }, "x", false, "写入打印机失败: ", 1, 0},
      {"source", [](fakeWinspool&) {}, std::string(300000, 'y'), true, "读取数据失败: 连接中断", 1, 0},
      {"end", [](fakeWinspool& f) { f.failEndDoc = true; }, "x", false, "结束打印作业失败: ", 0, 1},
  };
  for (auto& c : cases) {
    fakeWinspool f;
    fakeWinspool::cur = &f;
    c.setup(f);
    base::StringReader plain(c.data);
    failingReader failing(c.data);
    base::Reader& r = c.failSource ? static_cast<base::Reader&>(failing) : plain;
    auto id = spool.PrintRaw("P 1", "d", r);
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(id.error().Message().starts_with(c.wantPrefix)) << c.name << ": " << id.error().Message();
    EXPECT_EQ(f.aborts, c.aborts) << c.name;
    EXPECT_EQ(f.endDocs, c.endDocs) << c.name;
    EXPECT_EQ(f.closes, f.opens) << c.name;
  }
  fakeWinspool::cur = &fake;
}

TEST_F(WinSpoolerFake, EmptySourceMakesAJob) {
  base::StringReader r("");
  auto id = spool.PrintRaw("P", "leer", r);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 17);
  EXPECT_EQ(fake.writes, 0);
  EXPECT_EQ(fake.endDocs, 1);
}

TEST_F(WinSpoolerFake, CurrentDocChoosesTheJob) {
  using Jobs = std::vector<fakeWinspool::job>;
  struct Case {
    Jobs jobs;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {{}, {"", ""}},
      {{{L"a", L"u1", 0, 2}, {L"b", L"u2", 0x10 | 0x4, 3}, {L"c", L"u3", 0x10, 1}}, {"b", "u2"}},
      {{{L"a", L"u1", 0, 3}, {L"b", L"u2", 0, 1}, {L"c", L"u3", 0, 1}}, {"b", "u2"}},
      {{{L"", L"", 0, 1}}, {"", ""}},
      {{{L"报告", L"张三", 0x8, 5}}, {"报告", "张三"}},
  };
  for (auto& c : cases) {
    fake.jobs = c.jobs;
    EXPECT_EQ(spool.CurrentDoc("P"), c.want);
  }
  fake.failOpen = true;
  EXPECT_EQ(spool.CurrentDoc("P"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(fake.closes, fake.opens);
}

TEST_F(WinSpoolerFake, DriverPackage) {
  fake.drivers = {
      {L"Microsoft PS Class Driver", L"Windows x64", LR"(C:\Windows\INF\ntprint.inf)"},
      {L"HP Universal Printing PCL 6", L"Windows x64",
       LR"(C:\Windows\System32\DriverStore\FileRepository\hpcu250u.inf_amd64_abc\hpcu250u.inf)"},
  };
  auto pkg = spool.DriverPackage("hp universal printing pcl 6");
  ASSERT_TRUE(pkg) << pkg.error().Message();
  EXPECT_EQ(pkg->Name, "hp universal printing pcl 6");
  EXPECT_EQ(pkg->Dir, R"(C:\Windows\System32\DriverStore\FileRepository\hpcu250u.inf_amd64_abc)");
  EXPECT_EQ(pkg->Inf, "hpcu250u.inf");
  EXPECT_FALSE(pkg->Inbox);
  EXPECT_EQ(pkg->Env, "Windows x64");
  pkg = spool.DriverPackage("Microsoft PS Class Driver");
  ASSERT_TRUE(pkg);
  EXPECT_TRUE(pkg->Inbox);

  EXPECT_EQ(spool.DriverPackage("").error().Message(), "打印机没有驱动名");
  EXPECT_EQ(spool.DriverPackage("Acme").error().Message(), "本机找不到驱动「Acme」");
  fake.failDrivers = true;
  EXPECT_TRUE(spool.DriverPackage("Acme").error().Message().starts_with("读取驱动列表失败: "));
  fake.drivers.clear();
  EXPECT_EQ(spool.DriverPackage("Acme").error().Message(), "本机找不到驱动「Acme」");
}

// Wine's winspool over a private CUPS scheduler: real listing and real RAW
// jobs. The scheduler's address must be in the environment the process
// starts with, so the test runs itself again with it.
TEST(WinSpoolerWine, ListsAndPrintsThroughTheSpooler) {
  if (!testsupport::HasCupsEnv()) {
    EXPECT_EQ(testsupport::RerunWithCups(), 0);
    return;
  }
  testsupport::CupsServer server;
  auto st = server.Start();
  ASSERT_TRUE(st) << st.error().Message();
  auto sink = server.AddSinkQueue("Büro_Süd");
  ASSERT_TRUE(sink) << sink.error().Message();

  WinSpooler spool;
  auto list = spool.Printers();
  ASSERT_TRUE(list) << list.error().Message();
  const PrinterInfo* found = nullptr;
  for (const auto& p : *list)
    if (p.Name == "Büro_Süd") found = &p;
  ASSERT_NE(found, nullptr) << list->size();
  EXPECT_TRUE(found->Online);

  // 5 MB, not a multiple of the buffer.
  std::string data(5 * 1000 * 1000 + 3, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 2654435761u) >> 11);
  base::StringReader r(data);
  auto id = spool.PrintRaw("Büro_Süd", "报告（来自 PC-1）", r);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_GT(*id, 0);
  ASSERT_TRUE((*sink)->WaitConnections(1, 30s));
  auto got = (*sink)->Received()[0];
  EXPECT_EQ(got.bytes, data.size());
  EXPECT_TRUE(got.data == data);

  // A source that breaks off gives its own error. (Wine's AbortPrinter does
  // not drop the job, so what reaches the printer is checked with the
  // stand-in spooler above, not here.)
  failingReader failing(std::string(400000, 'z'));
  auto bad = spool.PrintRaw("Büro_Süd", "half", failing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "读取数据失败: 连接中断");

  base::StringReader one("x");
  auto missing = spool.PrintRaw("Nicht da", "d", one);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("打开打印机「Nicht da」失败: ")) << missing.error().Message();
}

}  // namespace
}  // namespace rprint
