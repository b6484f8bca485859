#pragma once
// The Spooler on Windows, over the print spooler functions of winspool.drv.
#include <windows.h>
#include <winspool.h>

#include "rprint/spool.h"

namespace rprint {

// The winspool functions the adapter calls. The system uses winspool.drv's
// own; tests put in stand-ins to reach answers a real spooler rarely gives.
struct WinspoolAPI {
  decltype(&::EnumPrintersW) EnumPrinters;
  decltype(&::GetDefaultPrinterW) GetDefaultPrinter;
  decltype(&::OpenPrinterW) OpenPrinter;
  decltype(&::ClosePrinter) ClosePrinter;
  decltype(&::StartDocPrinterW) StartDocPrinter;
  decltype(&::WritePrinter) WritePrinter;
  decltype(&::EndDocPrinter) EndDocPrinter;
  decltype(&::AbortPrinter) AbortPrinter;
  decltype(&::EnumJobsW) EnumJobs;
  decltype(&::EnumPrinterDriversW) EnumPrinterDrivers;
};
const WinspoolAPI& SystemWinspool();

// Holds no state: each call opens and releases its own handles and buffers,
// so any number of threads may use one.
class WinSpooler : public Spooler {
 public:
  explicit WinSpooler(const WinspoolAPI& api = SystemWinspool()) : api_(&api) {}
  std::pair<std::string, std::string> CurrentDoc(const std::string& printer) override;
  base::Result<DriverPkg> DriverPackage(const std::string& driver) override;
  base::Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) override;
  base::Result<std::vector<PrinterInfo>> Printers() override;

 private:
  const WinspoolAPI* api_;
};

}  // namespace rprint
