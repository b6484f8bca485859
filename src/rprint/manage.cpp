/*
 * Builds the Windows printer setup as PowerShell scripts and runs them, and maps local names to
 * CUPS queue names. Every *Script function passes each name through psQuote. ps runs a script
 * hidden with a stop-on-error preference and makes a failure's message the output's first
 * non-blank line. psInstallDriver checks, downloads, imports with pnputil and then registers a
 * driver, which psAddLocalPrinter's printer needs.
 */
#include "rprint/manage.h"

#include "rprint/cupsbackend.h"

#include <cstdio>

#include "base/casefold.h"
#include "base/utf16.h"

namespace rprint {

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kPowerShellArgs = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                  "-Command"};

// The ASCII apostrophe and U+2018 to U+201B, all of which PowerShell reads as single quotes.
bool isSingleQuote(char32_t r) { return r == U'\'' || (r >= 0x2018 && r <= 0x201B); }

}  // namespace

std::string ForwardPortName(int64_t local_port) { return base::Format("VLRP_%d", (long long)local_port); }

std::string ForwardDeviceURI(int64_t local_port) {
  return base::Format("%s://127.0.0.1:%d", kCupsBackendScheme, (long long)local_port);
}

// Copies each rune's raw bytes, so a doubled quote keeps its own encoding: O'Brien becomes
// 'O''Brien'.
std::string psQuote(std::string_view name) {
  std::string out = "'";
  size_t i = 0;
  while (i < name.size()) {
    size_t start = i;
    char32_t r = base::DecodeRune(name, i);
    std::string_view raw = name.substr(start, i - start);
    out += raw;
    if (isSingleQuote(r)) out += raw;
  }
  out += "'";
  return out;
}

// The test b <= size lets the segment after a trailing line feed be checked too; output "\n
// Access denied \nmore" yields "Access denied".
std::string firstLine(std::string_view output, const base::Error& err) {
  size_t b = 0;
  while (b <= output.size()) {
    size_t e = output.find('\n', b);
    if (e == std::string_view::npos) e = output.size();
    std::string line = winsys::TrimSpace(output.substr(b, e - b));
    if (!line.empty()) return line;
    b = e + 1;
  }
  return err.Message();
}

// The Stop preference makes a cmdlet's non-terminating error end the script, so the run reports
// failure.
winsys::CmdResult ps(std::chrono::milliseconds timeout, const std::string& script) {
  std::vector<std::string> args = kPowerShellArgs;
  args.push_back("$ErrorActionPreference='Stop'; " + script);
  winsys::CmdResult r = winsys::RunHidden(timeout, "powershell", args);
  if (!r.ok()) {
    base::Error e(firstLine(r.Output, r.error()));
    e.Inherit(r.error());
    r.Status = base::Fail(std::move(e));
  }
  return r;
}

// SilentlyContinue keeps a missing driver from failing under Stop; the script prints 'yes' only
// when one is found and nothing otherwise.
std::string driverInstalledScript(const std::string& driver) {
  return "if (Get-PrinterDriver -Name " + psQuote(driver) + " -ErrorAction SilentlyContinue) { 'yes' }";
}

std::string printerExistsScript(const std::string& name) {
  return "if (Get-Printer -Name " + psQuote(name) + " -ErrorAction SilentlyContinue) { 'yes' }";
}

std::string addDriverScript(const std::string& driver) { return "Add-PrinterDriver -Name " + psQuote(driver); }

std::string addPrinterScript(const std::string& name, const std::string& driver, int64_t local_port) {
  std::string port = psQuote(ForwardPortName(local_port));
  return "if (-not (Get-PrinterPort -Name " + port + " -ErrorAction SilentlyContinue)) { " +
         "Add-PrinterPort -Name " + port + " -PrinterHostAddress '127.0.0.1' -PortNumber " +
         base::Format("%d", (long long)local_port) + " }; " + "Add-Printer -Name " + psQuote(name) +
         " -DriverName " + psQuote(driver) + " -PortName " + port;
}

// The printer goes before the port it uses; both removals are silenced, so either being gone
// already is no error.
std::string removePrinterScript(const std::string& name, int64_t local_port) {
  return "Remove-Printer -Name " + psQuote(name) + " -ErrorAction SilentlyContinue; " +
         "Start-Sleep -Milliseconds 500; " + "Remove-PrinterPort -Name " + psQuote(ForwardPortName(local_port)) +
         " -ErrorAction SilentlyContinue";
}

bool psDriverInstalled(const std::string& driver) {
  auto r = ps(30s, driverInstalledScript(driver));
  return r.ok() && r.Output == "yes";
}

bool psPrinterExists(const std::string& name) {
  auto r = ps(30s, printerExistsScript(name));
  return r.ok() && r.Output == "yes";
}

base::Status psInstallDriver(const DriverDownload& download, const std::string& drivers_dir, const std::string& addr,
                             int64_t port, const std::string& key, const std::string& printer,
                             const std::string& driver) {
  if (psDriverInstalled(driver)) return base::Ok();
  auto inf = download(addr, port, key, printer, drivers_dir);
  if (!inf) {
    if (inf.error().Is(ErrArchMismatch)) {
      return base::Failf("%v。请在本机先安装「%s」的驱动（到打印机厂家官网下载对应型号），装好后再点添加", inf.error(),
                         driver);
    }
    return base::Fail(inf.error());
  }
  // An empty INF path means the driver comes with Windows, so only Add-PrinterDriver runs.
  if (!inf->empty()) {
    auto r = winsys::RunHidden(300s, "pnputil", {"/add-driver", *inf, "/install"});
    if (!r.ok()) {
      // pnputil fails when the package is in the store already; that is fine.
      bool already = r.Output.find("已") != std::string::npos ||
                     base::FoldCase(r.Output).find("already") != std::string::npos;
      if (!already) return base::Failf("导入驱动包失败: %s", firstLine(r.Output, r.error()));
    }
  }
  auto r = ps(300s, addDriverScript(driver));
  if (!r.ok()) {
    return base::Failf("自动安装驱动「%s」失败（%v）。请在本机先安装这个型号的驱动，再点添加", driver, r.error());
  }
  return base::Ok();
}

base::Status psAddLocalPrinter(const std::string& name, const std::string& driver, int64_t local_port) {
  auto r = ps(120s, addPrinterScript(name, driver, local_port));
  if (!r.ok()) return base::Failf("添加打印机失败: %v", r.error());
  return base::Ok();
}

// Runs without ps, so no Stop preference turns the silenced errors into a failure.
base::Status psRemoveLocalPrinter(const std::string& name, int64_t local_port) {
  std::vector<std::string> args = kPowerShellArgs;
  args.push_back(removePrinterScript(name, local_port));
  return winsys::RunHidden(120s, "powershell", args).Status;
}

namespace {

// CUPS refuses these in queue names; '@' would read as printer@server, ','
// as a list of printers, and a leading '-' as an option.
bool badQueueByte(unsigned char c) {
  // Bytes 0x00-0x20, DEL and the listed punctuation; bytes from 0x80 up pass, so UTF-8 characters
  // survive.
  return c <= 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#' ||
         c == '@' || c == ',';
}

constexpr size_t kMaxQueueName = 127;

}  // namespace

std::string cupsQueueName(const std::string& local_name) {
  std::string q;
  bool changed = false;
  for (unsigned char c : local_name) {
    if (badQueueByte(c)) {
      q += '_';
      changed = true;
    } else {
      q += (char)c;
    }
  }
  // An empty name becomes "_" and "-x" becomes "_-x", both then with the suffix.
  if (q.empty() || q[0] == '-') {
    q.insert(q.begin(), '_');
    changed = true;
  }
  // Every altered, overlong or invalid UTF-8 name gets the digest suffix.
  if (!changed && q.size() <= kMaxQueueName && base::ValidUTF8(q)) return q;
  // Distinct names that map to the same text stay apart by the digest; it is
  // taken of the folded name because names are compared without case.
  uint32_t h = 2166136261u;
  // A 32-bit FNV-1a digest: each folded byte is xored in, then the value is multiplied by the
  // prime.
  for (unsigned char c : base::FoldCase(local_name)) h = (h ^ c) * 16777619u;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%08x", h);
  // 118 bytes of name plus the 9-byte suffix ('-' and eight hex digits) make at most 127.
  size_t keep = kMaxQueueName - 9;
  if (q.size() > keep) {
    // Cut at a character boundary.
    while (keep > 0 && ((unsigned char)q[keep] & 0xC0) == 0x80) keep--;
    q.resize(keep);
  }
  // Bytes that were not valid UTF-8 are re-encoded through a UTF-16 round trip.
  if (!base::ValidUTF8(q)) q = base::FromUTF16(base::ToUTF16(q));
  return q + suffix;
}

}  // namespace rprint
