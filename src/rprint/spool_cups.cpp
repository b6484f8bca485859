// The Spooler on Linux: the local CUPS scheduler through libcups.
#include <cups/cups.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/casefold.h"
#include "rprint/client.h"
#include "rprint/manage.h"
#include "rprint/spool.h"
#include "rprint/status.h"

namespace rprint {
namespace {

constexpr size_t kRawBufferBytes = 256 * 1024;
constexpr int kConnectTimeoutMs = 10000;
// Longest silence of the scheduler in one request before it is given up.
constexpr double kRequestTimeoutSec = 60.0;

struct httpCloser {
  void operator()(http_t* h) const { httpClose(h); }
};
using httpPtr = std::unique_ptr<http_t, httpCloser>;
struct ippDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
using ippPtr = std::unique_ptr<ipp_t, ippDeleter>;

int giveUp(http_t*, void*) { return 0; }

// A connection of its own for each call, so calls from many threads never
// share libcups' per-thread default connection state.
base::Result<httpPtr> connectScheduler() {
  http_t* h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                           nullptr);
  if (!h) {
    const char* why = cupsLastErrorString();
    return base::Failf("连接打印服务失败: %s", why && *why ? why : "打印服务没有运行");
  }
  httpSetTimeout(h, kRequestTimeoutSec, giveUp, nullptr);
  return httpPtr(h);
}

// The scheduler's last error in the system's words where it has one.
std::string lastCupsError() {
  switch (cupsLastError()) {
    case IPP_STATUS_ERROR_NOT_FOUND:
      return "打印机不存在";
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
      return "打印机拒绝接收作业";
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
      return "没有权限";
    default:
      break;
  }
  const char* s = cupsLastErrorString();
  return s && *s ? s : "打印服务出错";
}

bool requestFailed() { return cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE; }

base::Result<std::vector<PrinterInfo>> listQueues() {
  auto conn = connectScheduler();
  // Like a spooler that can't be reached: no printers, no error.
  if (!conn) return std::vector<PrinterInfo>{};
  static const char* const kAttrs[] = {
      "printer-name",       "printer-make-and-model", "device-uri",        "printer-state",
      "printer-state-reasons", "queued-job-count",    "printer-type",      "printer-location",
      "printer-is-accepting-jobs", "printer-info",
  };
  ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kAttrs), nullptr, kAttrs);
  ippPtr resp(cupsDoRequest(conn->get(), req, "/"));
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrinterInfo>{};  // no queues at all
  if (!resp || requestFailed()) return base::Failf("读取打印机列表失败: %v", lastCupsError());

  std::vector<PrinterInfo> out;
  struct pending {
    std::string name, model, uri, location, info;
    int state = kCupsStateIdle;
    std::vector<std::string> reasons;
    int64_t jobs = 0;
    int type = 0;
    bool accepting = true;
  } cur;
  auto flush = [&] {
    if (!cur.name.empty()) {
      PrinterInfo p;
      p.Name = cur.name;
      // The system's own queues carry the user's local name as their
      // description, since CUPS may not take it as a queue name.
      if (cur.location == kForwardQueueLocation && !cur.info.empty()) p.Name = cur.info;
      p.Driver = cur.model;
      p.Port = CupsPortName(cur.uri, cur.location);
      auto [word, online] = StatusText(CupsStatusFlags(cur.state, cur.reasons, cur.accepting), 0);
      p.Status = word;
      p.Online = online;
      p.Jobs = cur.jobs;
      p.Default = (cur.type & CUPS_PRINTER_DEFAULT) != 0;
      out.push_back(std::move(p));
    }
    cur = pending{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a; a = ippNextAttribute(resp.get())) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !name) {
      flush();  // the separator between two printers
      continue;
    }
    std::string_view n = name;
    auto text = [&](int i = 0) {
      const char* s = ippGetString(a, i, nullptr);
      return std::string(s ? s : "");
    };
    if (n == "printer-name") {
      cur.name = text();
    } else if (n == "printer-make-and-model") {
      cur.model = text();
    } else if (n == "device-uri") {
      cur.uri = text();
    } else if (n == "printer-info") {
      cur.info = text();
    } else if (n == "printer-location") {
      cur.location = text();
    } else if (n == "printer-state") {
      cur.state = ippGetInteger(a, 0);
    } else if (n == "printer-state-reasons") {
      for (int i = 0; i < ippGetCount(a); i++) {
        std::string r = text(i);
        if (r != "none") cur.reasons.push_back(r);
      }
    } else if (n == "queued-job-count") {
      cur.jobs = ippGetInteger(a, 0);
    } else if (n == "printer-type") {
      cur.type = ippGetInteger(a, 0);
    } else if (n == "printer-is-accepting-jobs") {
      cur.accepting = ippGetBoolean(a, 0) != 0;
    }
  }
  flush();
  return out;
}

// Drops a job whose data did not arrive whole, on a fresh connection (the
// job's own one is broken off mid-document).
void cancelJob(const std::string& printer, int id) {
  auto conn = connectScheduler();
  if (conn) cupsCancelJob2(conn->get(), printer.c_str(), id, 0);
}

std::string printerURI(const std::string& printer) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   printer.c_str());
  return uri;
}

// Create-Job by the queue's own address. (cupsCreateJob looks an unknown
// name up on the network through DNS-SD first.)
int createJob(http_t* h, const std::string& printer, const std::string& doc) {
  std::string uri = printerURI(printer);
  ipp_t* req = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, doc.c_str());
  char resource[HTTP_MAX_URI], scheme[32], user[256], host[256];
  int port = 0;
  httpSeparateURI(HTTP_URI_CODING_NONE, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                  &port, resource, sizeof resource);
  ippPtr resp(cupsDoRequest(h, req, resource));
  if (!resp || requestFailed()) return 0;
  ipp_attribute_t* a = ippFindAttribute(resp.get(), "job-id", IPP_TAG_INTEGER);
  return a ? ippGetInteger(a, 0) : 0;
}

class cupsSpooler : public Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string& printer) override {
    auto conn = connectScheduler();
    if (!conn) return {};
    cups_job_t* jobs = nullptr;
    // A local printer's name may differ from its queue's name.
    std::string queue = LocalQueueName(printer);
    int n = cupsGetJobs2(conn->get(), &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    if (n <= 0 && queue != printer) {
      if (jobs) cupsFreeJobs(n, jobs);
      jobs = nullptr;
      n = cupsGetJobs2(conn->get(), &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    }
    if (n <= 0 || !jobs) return {};
    const cups_job_t* pick = nullptr;
    auto older = [](const cups_job_t& a, const cups_job_t& b) {
      return a.creation_time != b.creation_time ? a.creation_time < b.creation_time : a.id < b.id;
    };
    for (int i = 0; i < n && !pick; i++)
      if (jobs[i].state == IPP_JSTATE_PROCESSING) pick = &jobs[i];
    // Else the oldest waiting job, the one the queue will print next; held
    // or stopped jobs only when nothing waits.
    for (bool waitingOnly : {true, false}) {
      if (pick) break;
      for (int i = 0; i < n; i++) {
        if (waitingOnly && jobs[i].state != IPP_JSTATE_PENDING) continue;
        if (!pick || older(jobs[i], *pick)) pick = &jobs[i];
      }
    }
    std::pair<std::string, std::string> out;
    if (pick) out = {pick->title ? pick->title : "", pick->user ? pick->user : ""};
    cupsFreeJobs(n, jobs);
    return out;
  }

  base::Result<DriverPkg> DriverPackage(const std::string& driver) override {
    if (driver.empty()) return base::Fail("打印机没有驱动名");
    auto list = listQueues();
    if (!list) return base::Failf("读取驱动列表失败: %v", list.error());
    for (const auto& p : *list) {
      // CUPS drivers are PPDs or driverless: nothing to hand to a Windows
      // client, so the driver counts as one the client has already.
      if (base::EqualFold(p.Driver, driver)) return DriverPkg{driver, "", "", true, LocalDriverEnv()};
    }
    return base::Failf("本机找不到驱动「%s」", driver);
  }

  base::Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) override {
    auto conn = connectScheduler();
    if (!conn) return base::Failf("打开打印机「%s」失败: %v", printer, conn.error());
    http_t* h = conn->get();
    int id = createJob(h, printer, doc);
    if (id == 0) {
      if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
        return base::Failf("打开打印机「%s」失败: %v", printer, lastCupsError());
      return base::Failf("建立打印作业失败: %v", lastCupsError());
    }
    auto drop = [&] {
      conn->reset();
      cancelJob(printer, id);
    };
    if (cupsStartDocument(h, printer.c_str(), id, doc.c_str(), CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
      std::string why = lastCupsError();
      drop();
      return base::Failf("建立打印作业失败: %v", why);
    }
    std::vector<char> buf(kRawBufferBytes);
    uint64_t total = 0;
    for (;;) {
      auto n = data.Read(buf.data(), buf.size());
      if (!n) {
        drop();
        return base::Fail(std::move(n).error());
      }
      if (*n == 0) break;
      total += *n;
      if (cupsWriteRequestData(h, buf.data(), *n) != HTTP_STATUS_CONTINUE) {
        std::string why = lastCupsError();
        drop();
        return base::Failf("写入打印机失败: %v", why);
      }
    }
    if (total == 0) {
      // CUPS holds no empty documents; like an empty raw job elsewhere, the
      // job is made and ends without printing anything.
      drop();
      return int64_t(id);
    }
    if (cupsFinishDocument(h, printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      std::string why = lastCupsError();
      // A job whose document never arrived whole would wait in the queue.
      drop();
      return base::Failf("结束打印作业失败: %v", why);
    }
    return int64_t(id);
  }

  base::Result<std::vector<PrinterInfo>> Printers() override { return listQueues(); }
};

}  // namespace

std::shared_ptr<Spooler> NewSystemSpooler() { return std::make_shared<cupsSpooler>(); }

}  // namespace rprint
