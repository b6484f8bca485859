#pragma once
// A sharing host for namespace tests: the real Host over a spooler that lists
// fixed printers and prints nothing.
#include <memory>
#include <string>
#include <vector>

#include "rprint/host.h"
#include "rprint/joblog.h"
#include "support/testenv.h"

namespace netnstest {

class ListSpooler : public rprint::Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("没有驱动"); }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&) override {
    return base::Fail("不打印");
  }
  base::Result<std::vector<rprint::PrinterInfo>> Printers() override {
    return std::vector<rprint::PrinterInfo>{{"Lab", "HP Universal", "USB001", "就绪", true, 0, true}};
  }
};

// A host named name sharing "Lab"; key may be empty. addrs: the host's own
// address function (empty: none).
struct TestHost {
  TestHost(const std::string& name, const std::string& key,
           std::function<std::vector<std::string>()> addrs = nullptr) {
    auto log = std::make_shared<rprint::JobLog>(dir.Join("jobs.log"), rprint::kJobLogMax);
    rprint::HostParams p{std::make_shared<ListSpooler>(), log, name, "CS1.0.5", nullptr, std::move(addrs),
                         dir.Join("spool")};
    host = std::make_unique<rprint::Host>(p);
    rprint::ShareConfig cfg;
    cfg.Key = key;
    cfg.Printers = {"Lab"};
    host->SetConfig(cfg);
  }
  ~TestHost() { host->Stop(); }
  testsupport::TempDir dir;
  std::unique_ptr<rprint::Host> host;
};

}  // namespace netnstest
