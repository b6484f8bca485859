#pragma once
// The supervisor: turns config.json into a running sharing host and one
// forwarder per remote printer, and follows every change of the file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "rprint/config.h"
#include "rprint/joblog.h"
#include "rprint/spool.h"

namespace rprint {

class PDFPrinter;

// What the supervisor needs of a sharing host.
class ShareHost {
 public:
  virtual ~ShareHost() = default;
  // New key and shared printers; takes effect at each request's next check.
  virtual void SetConfig(const ShareConfig& share) = 0;
  virtual base::Status Start(int64_t port) = 0;
  // Closes the listener and every connection; returns within 30 s.
  virtual void Stop() = 0;
  // Print requests being handled right now.
  virtual int64_t Busy() = 0;
};

// What the supervisor needs of a remote printer's forwarder.
class RemoteForwarder {
 public:
  virtual ~RemoteForwarder() = default;
  // Listens on 127.0.0.1 at the remote's local port.
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
};

struct HostParams {
  std::shared_ptr<Spooler> Spool;
  std::shared_ptr<JobLog> Log;
  std::string Name;
  std::string Version;
  std::shared_ptr<PDFPrinter> PDF;
  std::function<std::vector<std::string>()> Addrs;
  std::string TempDir;  // empty: the data folder's "spool"
};

struct ForwarderParams {
  ::rprint::Remote Remote;
  std::shared_ptr<Spooler> Spool;
  std::shared_ptr<JobLog> Log;
  std::string Name;  // this machine, the sender of each job
};

class Runtime {
 public:
  std::string CfgPath;
  std::shared_ptr<Spooler> Spool;
  std::shared_ptr<JobLog> Log;
  std::string Name;
  std::string Version;
  std::shared_ptr<PDFPrinter> PDF;
  // This machine's addresses, reported by the host.
  std::function<std::vector<std::string>()> Addrs;
  // How hosts and forwarders are made.
  std::function<std::unique_ptr<ShareHost>(const HostParams&)> NewHost;
  std::function<std::unique_ptr<RemoteForwarder>(const ForwarderParams&)> NewForwarder;
  // How often the settings file is looked at.
  std::chrono::milliseconds PollPeriod{2000};

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Returns after the first, forced application of the settings.
  void Start();
  // Stops the poll, the host and every forwarder. Nothing of the runtime
  // runs after it returns.
  void Stop();
  int64_t Busy();

 private:
  using FileTime = std::filesystem::file_time_type;
  void reload(bool force);
  void applyShare(const ShareConfig& share);
  void applyRemotes(const std::vector<Remote>& remotes);
  void pollLoop();

  std::mutex mu_;
  std::unique_ptr<ShareHost> host_;
  int64_t hostPort_ = 0;
  std::map<std::string, std::unique_ptr<RemoteForwarder>> fwds_;
  std::map<std::string, Remote> fwdKeys_;
  std::optional<FileTime> mtime_;  // nullopt: the zero time
  bool started_ = false;
  bool stopped_ = false;
  base::Event stop_;
  std::thread poll_;
};

// The supervisor of the service and console modes.
std::unique_ptr<Runtime> NewRuntime(const std::string& name, const std::string& version);

// Whether a running forwarder for old can keep serving want.
bool sameForwarding(const Remote& old, const Remote& want);

}  // namespace rprint
