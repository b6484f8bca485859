#pragma once
// The contract over the machine's print spooler, and its vocabulary.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace rprint {

// One printer of this machine.
struct PrinterInfo {
  std::string Name;
  std::string Driver;
  std::string Port;
  std::string Status;
  bool Online = false;
  int64_t Jobs = 0;
  bool Default = false;
  bool operator==(const PrinterInfo&) const = default;
};

template <class V>
void Fields(PrinterInfo& p, V&& v) {
  v("name", p.Name);
  v("driver", p.Driver);
  v("port", p.Port);
  v("status", p.Status);
  v("online", p.Online);
  v("jobs", p.Jobs);
  v("default", p.Default);
}

// Where an installed driver's package lies on disk (memory only).
struct DriverPkg {
  std::string Name;
  std::string Dir;
  std::string Inf;
  bool Inbox = false;
  std::string Env;
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // The document and user name of the job the printer is busy with; empty
  // texts when there is none.
  virtual std::pair<std::string, std::string> CurrentDoc(const std::string& printer) = 0;
  virtual base::Result<DriverPkg> DriverPackage(const std::string& driver) = 0;
  // Spools everything data yields as one raw job; the job id.
  virtual base::Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) = 0;
  virtual base::Result<std::vector<PrinterInfo>> Printers() = 0;
};

}  // namespace rprint

namespace rprint {
// The spooler of this machine: winspool on Windows, CUPS on Linux.
std::shared_ptr<Spooler> NewSystemSpooler();
}  // namespace rprint
