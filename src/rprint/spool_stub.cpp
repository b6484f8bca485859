#include "rprint/spool.h"

namespace rprint {
namespace {
// Stands in until the platform adapters land: no printers, nothing to print to.
class noSpooler : public Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<DriverPkg> DriverPackage(const std::string& d) override {
    return base::Failf("本机找不到驱动「%s」", d);
  }
  base::Result<int64_t> PrintRaw(const std::string& p, const std::string&, base::Reader&) override {
    return base::Failf("打开打印机「%s」失败: %s", p, "打印机不存在");
  }
  base::Result<std::vector<PrinterInfo>> Printers() override { return std::vector<PrinterInfo>{}; }
};
}  // namespace
std::shared_ptr<Spooler> NewSystemSpooler() { return std::make_shared<noSpooler>(); }
}  // namespace rprint
