#include "rprint/cache.h"

namespace rprint {
namespace {

// Pass-through until the background listing lands.
class cachedSpool : public Spooler {
 public:
  explicit cachedSpool(std::shared_ptr<Spooler> inner) : inner_(std::move(inner)) {}
  std::pair<std::string, std::string> CurrentDoc(const std::string& printer) override {
    return inner_->CurrentDoc(printer);
  }
  base::Result<DriverPkg> DriverPackage(const std::string& driver) override { return inner_->DriverPackage(driver); }
  base::Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) override {
    return inner_->PrintRaw(printer, doc, data);
  }
  base::Result<std::vector<PrinterInfo>> Printers() override { return inner_->Printers(); }

 private:
  std::shared_ptr<Spooler> inner_;
};

}  // namespace

std::shared_ptr<Spooler> NewCachedSpool(std::shared_ptr<Spooler> inner, std::chrono::milliseconds) {
  return std::make_shared<cachedSpool>(std::move(inner));
}

bool IsCachedSpool(const Spooler* s) { return dynamic_cast<const cachedSpool*>(s) != nullptr; }

}  // namespace rprint
