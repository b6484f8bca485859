#include "rprint/spool_windows.h"

#include <vector>

#include "base/casefold.h"
#include "base/fileio.h"
#include "base/utf16.h"
#include "rprint/status.h"

namespace rprint {
namespace {

constexpr DWORD kEnumLocalAndConnected = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;  // 6
constexpr size_t kRawBufferBytes = 256 * 1024;
constexpr DWORD kMaxJobs = 64;
constexpr DWORD kJobPrinting = 0x10;

std::string text(const wchar_t* s) { return s ? base::Narrow(s) : std::string(); }
std::string lastError() { return base::SystemErrorText(GetLastError()); }

// An open printer, closed on every way out.
class printerHandle {
 public:
  printerHandle(const WinspoolAPI& api, HANDLE h) : api_(api), h_(h) {}
  ~printerHandle() {
    if (h_) api_.ClosePrinter(h_);
  }
  printerHandle(const printerHandle&) = delete;
  printerHandle& operator=(const printerHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  const WinspoolAPI& api_;
  HANDLE h_;
};

base::Result<std::unique_ptr<printerHandle>> openPrinter(const WinspoolAPI& api, const std::string& name) {
  std::wstring wname = base::Widen(name);
  HANDLE h = nullptr;
  if (!api.OpenPrinter(wname.data(), &h, nullptr)) return base::Failf("打开打印机「%s」失败: %v", name, lastError());
  return std::make_unique<printerHandle>(api, h);
}

// The records are read straight out of it, so it is aligned for them.
using recordBuffer = std::vector<uint64_t>;
BYTE* bytes(recordBuffer& b) { return reinterpret_cast<BYTE*>(b.data()); }
recordBuffer sized(DWORD n) { return recordBuffer((n + sizeof(uint64_t) - 1) / sizeof(uint64_t)); }

}  // namespace

namespace {

// Stands in for a function winspool.drv does not have.
template <class R, class... A>
R WINAPI missingFunction(A...) {
  SetLastError(ERROR_PROC_NOT_FOUND);
  return R{};
}

template <class R, class... A>
void bind(HMODULE dll, const char* name, R(WINAPI*& slot)(A...)) {
  FARPROC p = dll ? GetProcAddress(dll, name) : nullptr;
  slot = p ? reinterpret_cast<R(WINAPI*)(A...)>(reinterpret_cast<void*>(p)) : &missingFunction<R, A...>;
}

}  // namespace

// Bound at first use rather than at program start, so a process that never
// prints never loads the spooler's library.
const WinspoolAPI& SystemWinspool() {
  static const WinspoolAPI api = [] {
    HMODULE dll = LoadLibraryW(L"winspool.drv");
    WinspoolAPI a{};
    bind(dll, "EnumPrintersW", a.EnumPrinters);
    bind(dll, "GetDefaultPrinterW", a.GetDefaultPrinter);
    bind(dll, "OpenPrinterW", a.OpenPrinter);
    bind(dll, "ClosePrinter", a.ClosePrinter);
    bind(dll, "StartDocPrinterW", a.StartDocPrinter);
    bind(dll, "WritePrinter", a.WritePrinter);
    bind(dll, "EndDocPrinter", a.EndDocPrinter);
    bind(dll, "AbortPrinter", a.AbortPrinter);
    bind(dll, "EnumJobsW", a.EnumJobs);
    bind(dll, "EnumPrinterDriversW", a.EnumPrinterDrivers);
    return a;
  }();
  return api;
}

base::Result<std::vector<PrinterInfo>> WinSpooler::Printers() {
  DWORD need = 0, count = 0;
  api_->EnumPrinters(kEnumLocalAndConnected, nullptr, 2, nullptr, 0, &need, &count);
  // Nothing to report, or a spooler that can't be reached: no printers.
  if (need == 0) return std::vector<PrinterInfo>{};
  recordBuffer buf = sized(need);
  if (!api_->EnumPrinters(kEnumLocalAndConnected, nullptr, 2, bytes(buf), need, &need, &count))
    return base::Failf("读取打印机列表失败: %v", lastError());

  std::string defaultName;
  DWORD len = 0;
  api_->GetDefaultPrinter(nullptr, &len);
  if (len > 0) {
    std::wstring name(len, L'\0');
    if (api_->GetDefaultPrinter(name.data(), &len)) defaultName = text(name.c_str());
  }

  std::vector<PrinterInfo> out;
  out.reserve(count);
  const auto* recs = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
  for (DWORD i = 0; i < count; i++) {
    const PRINTER_INFO_2W& r = recs[i];
    PrinterInfo p;
    p.Name = text(r.pPrinterName);
    p.Driver = text(r.pDriverName);
    p.Port = text(r.pPortName);
    auto [word, online] = StatusText(r.Status, r.Attributes);
    p.Status = word;
    p.Online = online;
    p.Jobs = r.cJobs;
    p.Default = !defaultName.empty() && base::EqualFold(p.Name, defaultName);
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<int64_t> WinSpooler::PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) {
  auto h = TRY(openPrinter(*api_, printer));
  std::wstring wdoc = base::Widen(doc);
  std::wstring raw = L"RAW";
  DOC_INFO_1W info{};
  info.pDocName = wdoc.data();
  info.pOutputFile = nullptr;
  info.pDatatype = raw.data();
  DWORD job = api_->StartDocPrinter(h->get(), 1, reinterpret_cast<BYTE*>(&info));
  if (job == 0) return base::Failf("建立打印作业失败: %v", lastError());

  auto drop = [&] { api_->AbortPrinter(h->get()); };
  std::vector<char> buf(kRawBufferBytes);
  for (;;) {
    auto n = data.Read(buf.data(), buf.size());
    if (!n) {
      drop();
      return base::Fail(std::move(n).error());
    }
    if (*n == 0) break;
    // The spooler may take part of a buffer; the rest follows in order.
    size_t done = 0;
    while (done < *n) {
      DWORD took = 0;
      bool ok = api_->WritePrinter(h->get(), buf.data() + done, DWORD(*n - done), &took);
      if (!ok || took == 0) {
        std::string why = ok ? "打印机没有接收数据" : lastError();
        drop();
        return base::Failf("写入打印机失败: %v", why);
      }
      done += took;
    }
  }
  if (!api_->EndDocPrinter(h->get())) return base::Failf("结束打印作业失败: %v", lastError());
  return int64_t(job);
}

std::pair<std::string, std::string> WinSpooler::CurrentDoc(const std::string& printer) {
  auto h = openPrinter(*api_, printer);
  if (!h) return {};
  DWORD need = 0, count = 0;
  api_->EnumJobs((*h)->get(), 0, kMaxJobs, 1, nullptr, 0, &need, &count);
  if (need == 0) return {};
  recordBuffer buf = sized(need);
  if (!api_->EnumJobs((*h)->get(), 0, kMaxJobs, 1, bytes(buf), need, &need, &count) || count == 0) return {};
  const auto* jobs = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
  const JOB_INFO_1W* pick = nullptr;
  for (DWORD i = 0; i < count && !pick; i++)
    if (jobs[i].Status & kJobPrinting) pick = &jobs[i];
  // None printing: the one first in line.
  for (DWORD i = 0; i < count && !(pick && (pick->Status & kJobPrinting)); i++)
    if (!pick || jobs[i].Position < pick->Position) pick = &jobs[i];
  return {text(pick->pDocument), text(pick->pUserName)};
}

base::Result<DriverPkg> WinSpooler::DriverPackage(const std::string& driver) {
  if (driver.empty()) return base::Fail("打印机没有驱动名");
  DWORD need = 0, count = 0;
  api_->EnumPrinterDrivers(nullptr, nullptr, 8, nullptr, 0, &need, &count);
  recordBuffer buf;
  if (need > 0) {
    buf = sized(need);
    if (!api_->EnumPrinterDrivers(nullptr, nullptr, 8, bytes(buf), need, &need, &count))
      return base::Failf("读取驱动列表失败: %v", lastError());
  } else {
    count = 0;
  }
  const auto* recs = reinterpret_cast<const DRIVER_INFO_8W*>(buf.data());
  for (DWORD i = 0; i < count; i++) {
    if (!base::EqualFold(text(recs[i].pName), driver)) continue;
    InfClass c = classifyInf(text(recs[i].pszInfPath));
    return DriverPkg{driver, c.Dir, c.Inf, c.Inbox, text(recs[i].pEnvironment)};
  }
  return base::Failf("本机找不到驱动「%s」", driver);
}

std::shared_ptr<Spooler> NewSystemSpooler() { return std::make_shared<WinSpooler>(); }

}  // namespace rprint
