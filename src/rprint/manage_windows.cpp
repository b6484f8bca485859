/*
 * Printer management on Windows: each call hands off to its PowerShell-based ps* counterpart, and
 * downloaded driver packages are unpacked under the data folder's "drivers" directory.
 */
#include "base/fileio.h"
#include "rprint/config.h"
#include "rprint/manage.h"

namespace rprint {

bool DriverInstalled(const std::string& driver) { return psDriverInstalled(driver); }

bool PrinterExists(const std::string& name) { return psPrinterExists(name); }

base::Status InstallDriver(const DriverDownload& download, const std::string& addr, int64_t port,
                           const std::string& key, const std::string& printer, const std::string& driver) {
  return psInstallDriver(download, base::JoinPath(DataDir(), "drivers"), addr, port, key, printer, driver);
}

base::Status AddLocalPrinter(const std::string& name, const std::string& driver, int64_t local_port) {
  return psAddLocalPrinter(name, driver, local_port);
}

base::Status RemoveLocalPrinter(const std::string& name, int64_t local_port) {
  return psRemoveLocalPrinter(name, local_port);
}

// Windows takes any printer name, so the queue name is the local name unchanged.
std::string LocalQueueName(const std::string& local_name) { return local_name; }

}  // namespace rprint
