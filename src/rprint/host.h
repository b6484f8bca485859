#pragma once
// The sharing host: the HTTP server of the sharing protocol, its access rule
// and key check, and the records it answers with.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rprint/config.h"
#include "rprint/joblog.h"
#include "rprint/runtime.h"
#include "rprint/spool.h"

namespace net {
class Server;
class Request;
class ResponseWriter;
using Handler = std::function<void(ResponseWriter&, Request&)>;
}  // namespace net

namespace rprint {

// The reply of /v1/info.
struct HostInfo {
  std::string Name;
  std::string Version;
  bool NeedKey = false;
  bool Authorized = false;
  std::vector<std::string> Addrs;       // null when empty
  std::vector<PrinterInfo> Printers;    // null unless authorized
  bool PDF = false;
};

template <class V>
void Fields(HostInfo& h, V&& v) {
  v("name", h.Name);
  v("version", h.Version);
  v("needKey", h.NeedKey);
  v("authorized", h.Authorized);
  v("addrs", h.Addrs, base::NullIfEmpty);
  v("printers", h.Printers, h.Authorized ? base::kNoFlags : base::NullIfEmpty);
  v("pdf", h.PDF, base::OmitEmpty);
}

// The reply of the print endpoints, and the error body of the others.
struct PrintResult {
  bool OK = false;
  int64_t Job = 0;
  std::string Error;
};

template <class V>
void Fields(PrintResult& r, V&& v) {
  v("ok", r.OK);
  v("job", r.Job);
  v("error", r.Error, base::OmitEmpty);
}

// The reply of /v1/caps.
struct PrinterCaps {
  bool Duplex = false;
  bool Color = false;
  std::vector<std::string> Media;
  std::vector<std::string> Sources;
};

template <class V>
void Fields(PrinterCaps& c, V&& v) {
  v("duplex", c.Duplex);
  v("color", c.Color);
  v("media", c.Media);
  v("sources", c.Sources);
}

// Uncompressed print data above this size is refused.
inline constexpr int64_t kMaxJobBytes = int64_t{4} << 30;

class Host : public ShareHost {
 public:
  explicit Host(const HostParams& p);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::shared_ptr<Spooler> Spool;
  std::shared_ptr<JobLog> Log;
  std::string Name;
  std::string Version;
  std::function<std::vector<std::string>()> Addrs;
  std::string TempDir;  // empty: the data folder's "spool"
  std::shared_ptr<PDFPrinter> PDF;

  void SetConfig(const ShareConfig& share) override;
  ShareConfig config() const;
  int64_t Busy() override { return active_.load(); }
  base::Status Start(int64_t port) override;
  void Stop() override;
  // The five paths behind the access guard.
  net::Handler Handler();

  // Loopback, private, link-local and ZeroTier (100.64.0.0/10) peers.
  static bool AllowedPeer(const std::string& ip);

 private:
  struct incomingJob;
  bool authorized(const net::Request& r) const;
  std::optional<PrinterInfo> sharedPrinter(net::ResponseWriter& w, net::Request& r);
  void handleInfo(net::ResponseWriter& w, net::Request& r);
  void handleCaps(net::ResponseWriter& w, net::Request& r);
  void handlePrint(net::ResponseWriter& w, net::Request& r);
  void handlePrintPDF(net::ResponseWriter& w, net::Request& r);
  void handleDriver(net::ResponseWriter& w, net::Request& r);
  std::unique_ptr<incomingJob> receiveJob(net::ResponseWriter& w, net::Request& r, const std::string& ext);
  void finishJob(net::ResponseWriter& w, incomingJob& job, int status, const std::string& err, int64_t id);

  mutable std::shared_mutex mu_;
  ShareConfig cfg_;
  std::shared_ptr<net::Server> srv_;
  std::atomic<int32_t> active_{0};
};

// Writes v as compact JSON and a line feed, with the JSON content type.
void writeJSON(net::ResponseWriter& w, int status, const HostInfo& v);
void writeJSON(net::ResponseWriter& w, int status, const PrintResult& v);
void writeJSON(net::ResponseWriter& w, int status, const PrinterCaps& v);

std::string EncodeHostInfo(const HostInfo& v);
std::string EncodePrintResult(const PrintResult& v);

}  // namespace rprint
