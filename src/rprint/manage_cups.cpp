#include <cups/cups.h>

#include "rprint/manage.h"

namespace rprint {

using namespace std::chrono_literals;

namespace {

// Whether the scheduler has a queue of that name; an error when it can't be
// asked.
base::Result<bool> queueExists(const std::string& queue) {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 10000, nullptr);
  if (!http) return base::Failf("连接打印服务失败: %s", cupsLastErrorString());
  // A scheduler that stops answering gives up after this long.
  httpSetTimeout(http, 30.0, nullptr, nullptr);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   queue.c_str());
  ipp_t* req = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* resp = cupsDoRequest(http, req, "/");
  ipp_status_t st = cupsLastError();
  std::string text = cupsLastErrorString() ? cupsLastErrorString() : "";
  ippDelete(resp);
  httpClose(http);
  if (st <= IPP_STATUS_OK_EVENTS_COMPLETE) return true;
  if (st == IPP_STATUS_ERROR_NOT_FOUND) return false;
  return base::Failf("查询打印队列失败: %s", text);
}

// printer-info is written into the scheduler's line-based printers.conf; a
// line break in it would add lines of its own there.
std::string description(const std::string& name) {
  std::string d = name;
  for (auto& c : d)
    if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
  return d;
}

}  // namespace

std::string LocalQueueName(const std::string& local_name) { return cupsQueueName(local_name); }

// The host's driver renders the job; a raw queue here needs none.
bool DriverInstalled(const std::string& driver) { return true; }

bool PrinterExists(const std::string& name) {
  auto r = queueExists(LocalQueueName(name));
  return r && *r;
}

base::Status InstallDriver(const DriverDownload& download, const std::string& addr, int64_t port,
                           const std::string& key, const std::string& printer, const std::string& driver) {
  return base::Ok();
}

base::Status AddLocalPrinter(const std::string& name, const std::string& driver, int64_t local_port) {
  std::string queue = LocalQueueName(name);
  auto exists = queueExists(queue);
  if (!exists) return base::Failf("添加打印机失败: %v", exists.error());
  // lpadmin would silently change an existing queue; Windows refuses a taken
  // name, and so do we.
  if (*exists) return base::Failf("添加打印机失败: 已经有叫「%s」的打印机", name);
  auto r = winsys::RunHidden(120s, "lpadmin",
                             {"-p", queue, "-v", ForwardDeviceURI(local_port), "-D", description(name), "-L",
                              kForwardQueueLocation, "-o", "printer-error-policy=retry-job", "-E"});
  if (!r.ok()) return base::Failf("添加打印机失败: %s", firstLine(r.Output, r.error()));
  return base::Ok();
}

base::Status RemoveLocalPrinter(const std::string& name, int64_t local_port) {
  std::string queue = LocalQueueName(name);
  auto exists = queueExists(queue);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Ok();
  return winsys::RunHidden(120s, "lpadmin", {"-x", queue}).Status;
}

}  // namespace rprint
