// The whole road of a large print job (local queue -> forwarder -> host ->
// printer) against what a Linux user would use instead: CUPS printer sharing
// over IPP, a client queue ipp://host:631/printers/Sink on one scheduler
// pointing at a second scheduler, with and without the IPP back end's gzip
// compression. Same data, same lp invocation, on loopback and over a link
// shaped to 100 Mbit/s between two network namespaces.
//
// Everything runs inside network namespaces this program creates (the
// loopback case too, so that nothing of it meets the machine's own ports),
// and everything is removed at the end, also after a failure or Ctrl+C.
//
// The print data (Ghostscript's PCL-XL and PCL5 renderings of the CUPS sample
// documents, repeated to the job size) is kept under the build folder, so a
// second run starts at once. PRINTD_BENCH_MB sets the job size (500).
#include <cups/cups.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/random.h"
#include "net/gzip.h"
#include "rprint/joblog.h"
#include "rprint/manage.h"
#include "rprint/spool.h"
#include "support/cups.h"
#include "support/process_posix.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> gStop{false};
void onSignal(int) { gStop = true; }

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A failure that ends the benchmark; destructors clean up on the way out.
struct Abort {
  std::string why;
};
[[noreturn]] void fail(const std::string& why) { throw Abort{why}; }

// Runs a program to its end (bounded): its exit code and output.
int run(const std::vector<std::string>& argv, std::string* out = nullptr,
        const std::map<std::string, std::string>& env = {}, std::chrono::seconds limit = 60s) {
  std::string log = "/tmp/printd-bench-run-" + *base::RandomHex(6);
  int code = -1;
  {
    testsupport::Child c(argv, env, log);
    auto rc = c.Wait(limit);
    code = rc ? *rc : -1;
  }
  std::ifstream f(log, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  if (out) *out = ss.str();
  std::remove(log.c_str());
  return code;
}

void must(const std::vector<std::string>& argv) {
  std::string out;
  if (run(argv, &out) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    fail(cmd + "failed: " + out);
  }
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// --- network namespaces ---------------------------------------------------------

const char* const kNsLoop = "printd-bench-l";  // loopback only
const char* const kNsClient = "printd-bench-c";
const char* const kNsHost = "printd-bench-h";
const char* const kClientAddr = "10.250.0.1";
const char* const kHostAddr = "10.250.0.2";
const char* const kClientIf = "pbench-c";
const char* const kHostIf = "pbench-h";

bool nsExists(const std::string& ns) { return fs::exists("/run/netns/" + ns); }

// Ends the processes left inside one of our namespaces, then removes it
// (with it goes its end of the veth pair).
void removeNs(const std::string& ns) {
  if (!nsExists(ns)) return;
  std::string out;
  run({"/usr/sbin/ip", "netns", "pids", ns}, &out);
  std::istringstream pids(out);
  std::vector<pid_t> left;
  for (long p; pids >> p;) left.push_back(pid_t(p));
  for (pid_t p : left) kill(p, SIGTERM);
  auto end = Clock::now() + 3s;
  for (pid_t p : left) {
    while (kill(p, 0) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (kill(p, 0) == 0) kill(p, SIGKILL);
  }
  run({"/usr/sbin/ip", "netns", "del", ns});
}

struct Namespaces {
  Namespaces() {
    for (const char* ns : {kNsLoop, kNsClient, kNsHost}) removeNs(ns);  // a previous run that was killed
    try {
      make();
    } catch (...) {
      for (const char* ns : {kNsLoop, kNsClient, kNsHost}) removeNs(ns);
      throw;
    }
  }
  ~Namespaces() {
    for (const char* ns : {kNsLoop, kNsClient, kNsHost}) removeNs(ns);
  }

 private:
  static void make() {
    must({"/usr/sbin/ip", "netns", "add", kNsLoop});
    must({"/usr/sbin/ip", "-n", kNsLoop, "link", "set", "lo", "up"});
    must({"/usr/sbin/ip", "netns", "add", kNsClient});
    must({"/usr/sbin/ip", "netns", "add", kNsHost});
    must({"/usr/sbin/ip", "link", "add", kClientIf, "netns", kNsClient, "type", "veth", "peer", "name", kHostIf,
          "netns", kNsHost});
    for (auto [ns, dev, addr] : {std::tuple{kNsClient, kClientIf, kClientAddr}, std::tuple{kNsHost, kHostIf, kHostAddr}}) {
      must({"/usr/sbin/ip", "-n", ns, "addr", "add", std::string(addr) + "/24", "dev", dev});
      must({"/usr/sbin/ip", "-n", ns, "link", "set", "lo", "up"});
      must({"/usr/sbin/ip", "-n", ns, "link", "set", dev, "up"});
      // 100 Mbit/s each way, as an office LAN or a good ZeroTier path.
      must({"/usr/sbin/tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf", "rate", "100mbit", "burst", "128kb",
            "latency", "50ms"});
    }
  }
};

// Runs f on a thread inside the namespace; sockets it makes stay there.
void inNs(const std::string& ns, const std::function<void()>& f) {
  std::string err;
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      err = "setns " + ns;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    f();
  });
  t.join();
  if (!err.empty()) fail(err);
}

// Whether the process listens on the TCP port (its own namespace's view).
bool listens(pid_t pid, int port) {
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* f : {"tcp", "tcp6"}) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/net/" + f));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string sl, local, remote, st;
      w >> sl >> local >> remote >> st;
      if (st == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
  }
  return false;
}

// Bytes both ways through a network interface, seen from a process inside
// its namespace.
uint64_t ifBytes(pid_t pid, const std::string& dev) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/net/dev"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream w(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) w >> x;
    return v[0] + v[8];  // rx bytes, tx bytes
  }
  return 0;
}

long statusKiB(pid_t pid, const char* key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return -1;
}

void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// --- a private scheduler in a namespace -------------------------------------------

class Scheduler {
 public:
  // ipp: also listen on TCP port 631 of every address and share its queues.
  Scheduler(std::string ns, bool ipp) : ns_(std::move(ns)), ipp_(ipp) {}
  ~Scheduler() { Stop(); }

  void Start() {
    dir_ = "/tmp/pb-" + *base::RandomHex(4);  // short: socket paths end at ~107 bytes
    for (const char* sub : {"", "/etc", "/spool", "/tmp", "/cache", "/s", "/log"}) {
      fs::create_directories(dir_ + sub);
      fs::permissions(dir_ + sub, fs::perms(0755));  // back ends run as user lp
    }
    std::string bin = testsupport::CupsServerBin(dir_);
    if (bin.empty()) fail("no ServerBin for the scheduler");
    std::ofstream(dir_ + "/etc/cups-files.conf")
        << "ServerRoot " << dir_ << "/etc\nRequestRoot " << dir_ << "/spool\nTempDir " << dir_ << "/tmp\nCacheDir "
        << dir_ << "/cache\nStateDir " << dir_ << "/s\nErrorLog " << dir_ << "/log/error_log\nAccessLog " << dir_
        << "/log/access_log\nPageLog " << dir_ << "/log/page_log\nPrintcap " << dir_
        << "/s/printcap\nFileDevice Yes\nSystemGroup root\n"
        << bin;
    // Inside a namespace of its own, the scheduler may take all addresses.
    std::ofstream(dir_ + "/etc/cupsd.conf") << "Listen " << socket() << "\n"
                                            << (ipp_ ? "Port 631\nServerAlias *\n" : "")
                                            << "Browsing No\nBrowseLocalProtocols none\nWebInterface No\n"
                                               "DefaultAuthType None\nLogLevel info\nMaxLogSize 0\n"
                                               "ErrorPolicy abort-job\nJobRetryInterval 5\n"
                                               "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                               "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                               "</Policy>\n";
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns_, "/usr/sbin/cupsd", "-f", "-c",
                                 dir_ + "/etc/cupsd.conf", "-s", dir_ + "/etc/cups-files.conf"},
        std::map<std::string, std::string>{}, dir_ + "/log/stdout");
    auto end = Clock::now() + 10s;
    while (!answers()) {
      if (Clock::now() > end || child_->Wait(0ms)) fail("cupsd did not come up; see " + dir_ + "/log");
      std::this_thread::sleep_for(5ms);
    }
    if (ipp_) {
      while (!listens(child_->pid(), 631)) {
        if (Clock::now() > end) fail("cupsd does not listen on port 631");
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  void Stop() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait(5s);
      child_.reset();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  std::string socket() const { return dir_ + "/s/cups.sock"; }
  std::string accessLog() const { return dir_ + "/log/access_log"; }

  int Tool(std::vector<std::string> args, std::string* out = nullptr, std::chrono::seconds limit = 60s) const {
    args[0] = (args[0] == "lpadmin" ? "/usr/sbin/" : "/usr/bin/") + args[0];
    return run(args, out, {{"CUPS_SERVER", socket()}}, limit);
  }
  void MustTool(const std::vector<std::string>& args) const {
    std::string out;
    if (Tool(args, &out) != 0) fail(args[0] + " failed: " + out);
  }
  bool Idle() const {
    std::string out;
    return Tool({"lpstat", "-o"}, &out) == 0 && out.empty();
  }

 private:
  bool answers() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket().c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }

  std::string ns_;
  bool ipp_;
  std::string dir_;
  std::unique_ptr<testsupport::Child> child_;
};

// --- printd in console mode in a namespace -------------------------------------------

class Printd {
 public:
  Printd(const std::string& ns, const std::string& config, const std::string& cupsSocket, int listenPort) {
    dir_ = "/tmp/pb-" + *base::RandomHex(4);
    fs::create_directories(dir_ + "/VelaRemotePrint");
    std::ofstream(dir_ + "/VelaRemotePrint/config.json") << config;
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns, PRINTD_EXE, "-console"},
        std::map<std::string, std::string>{{"ProgramData", dir_}, {"CUPS_SERVER", cupsSocket}}, dir_ + "/console.log");
    auto end = Clock::now() + 10s;
    while (!listens(child_->pid(), listenPort)) {
      if (Clock::now() > end || child_->Wait(0ms)) fail("printd did not start: " + slurp(dir_ + "/console.log"));
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Printd() {
    child_->Signal(SIGTERM);
    if (!child_->Wait(10s)) std::fprintf(stderr, "printd did not stop on SIGTERM\n");
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t pid() const { return child_->pid(); }
  std::vector<rprint::JobRecord> Jobs() const { return rprint::readJobs(dir_ + "/VelaRemotePrint/jobs.log"); }

 private:
  std::string dir_;
  std::unique_ptr<testsupport::Child> child_;
};

constexpr int kSharePort = 9640;
constexpr int kLocalPort = 19640;

std::string hostConfig() {
  return R"({"share": {"enabled": true, "port": 9640, "key": "", "printers": ["Sink"]}, "remotes": [], "ztNetwork": ""})";
}

std::string forwarderConfig(const std::string& hostAddr) {
  return std::string(R"({"share": {"enabled": false, "port": 9640, "key": "", "printers": []}, "remotes": [)") +
         R"({"id": "0123456789ab", "hostName": "BENCH-HOST", "addrs": [")" + hostAddr +
         R"("], "port": 9640, "key": "", "printer": "Sink", "driver": "", "localName": "Remote", "localPort": 19640,)" +
         R"( "addedAt": "2026-01-01 00:00"}], "ztNetwork": ""})";
}

// --- print data -------------------------------------------------------------------

struct Data {
  std::string name;  // "PCL-XL"
  std::string path;
  uint64_t size = 0;
  uint32_t crc = 0;
};

Data makeData(const std::string& name, const std::string& device, const std::vector<std::string>& gsArgs,
              uint64_t target) {
  std::string dir = std::string(PRINTD_TEST_BINARY_DIR) + "/bench-data";
  fs::create_directories(dir);
  std::string path = dir + "/" + device + "-" + std::to_string(target / 1000000) + "MB.prn";
  std::error_code ec;
  if (fs::exists(path)) return {name, path, fs::file_size(path)};
  std::printf("making %s: Ghostscript -sDEVICE=%s of /usr/share/cups/data/*.pdf, repeated to %llu MB ...\n",
              name.c_str(), device.c_str(), (unsigned long long)(target / 1000000));
  std::fflush(stdout);
  std::string unit = path + ".unit";
  std::vector<std::string> args{"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=" + device,
                                "-sOutputFile=" + unit};
  args.insert(args.end(), gsArgs.begin(), gsArgs.end());
  std::vector<std::string> pdfs;
  for (const auto& e : fs::directory_iterator("/usr/share/cups/data"))
    if (e.path().extension() == ".pdf") pdfs.push_back(e.path());
  std::sort(pdfs.begin(), pdfs.end());
  if (pdfs.empty()) fail("no sample documents in /usr/share/cups/data");
  args.insert(args.end(), pdfs.begin(), pdfs.end());
  std::string out;
  if (run(args, &out, {}, 300s) != 0) fail("Ghostscript failed: " + out);
  std::string block = slurp(unit);
  fs::remove(unit, ec);
  if (block.empty()) fail("Ghostscript wrote nothing");
  // Whole copies of the documents, as a long print run of them would be.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    for (uint64_t n = 0; n < target; n += block.size()) f.write(block.data(), std::streamsize(block.size()));
    if (!f) fail("writing " + tmp + " failed");
  }
  fs::rename(tmp, path);  // never a half-made file in the cache
  return {name, path, fs::file_size(path)};
}

// The compression alone: zlib at the level printd uses, file to nowhere.
struct countingNull : base::Writer {
  uint64_t n = 0;
  base::Status Write(std::string_view d) override {
    n += d.size();
    return base::Ok();
  }
};

struct GzipFigures {
  double secs = 0;
  uint64_t out = 0;
};

// Also notes the file's CRC-32, to check what the printer gets.
GzipFigures gzipAlone(Data& d) {
  std::ifstream f(d.path, std::ios::binary);
  std::vector<char> buf(256 * 1024);
  countingNull sink;
  Clock::duration spent{};
  uLong crc = crc32(0, nullptr, 0);
  {
    net::GzipWriter gz(sink);
    while (f.read(buf.data(), std::streamsize(buf.size())) || f.gcount() > 0) {
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), uInt(f.gcount()));
      auto t = Clock::now();
      if (!gz.Write(std::string_view(buf.data(), size_t(f.gcount())))) fail("gzip failed");
      spent += Clock::now() - t;
    }
    auto t = Clock::now();
    if (!gz.Close()) fail("gzip failed");
    spent += Clock::now() - t;
  }
  d.crc = uint32_t(crc);
  return {secs(spent), sink.n};
}

// --- one road ---------------------------------------------------------------------

struct Timing {
  double submit = 0;  // lp returned: the local scheduler holds the job
  double first = 0;   // the printer's connection opened
  double total = 0;   // the printer has every byte
  uint64_t wire = 0;  // payload from the client side to the host side
  uint64_t link = 0;  // bytes through the veth, headers included (0 on loopback)
  long fwdPeak = 0, hostPeak = 0;       // printd, KiB
  int64_t fwdMs = -1, hostMs = -1;      // printd's own job records
};

// The two schedulers, the printer and both printd processes of one link.
struct Road {
  std::string clientNs, hostNs, hostAddr, clientIf;
  Scheduler client, host;
  std::unique_ptr<testsupport::SinkListener> sink;
  std::unique_ptr<Printd> hostPrintd, fwdPrintd;
  std::string remoteQueue;

  Road(std::string cns, std::string hns, std::string addr, std::string cif)
      : clientNs(cns), hostNs(hns), hostAddr(std::move(addr)), clientIf(std::move(cif)), client(cns, false),
        host(hns, true) {
    client.Start();
    host.Start();
    inNs(hostNs, [&] { sink = std::make_unique<testsupport::SinkListener>(/*keepBytes=*/false); });
    if (!sink->ok()) fail("no printer listener");
    host.MustTool({"lpadmin", "-p", "Sink", "-E", "-v",
                   "socket://127.0.0.1:" + std::to_string(sink->port()) + "/?waiteof=false", "-m", "raw", "-o",
                   "printer-is-shared=true"});
    // The peer a Linux user would set up: IPP to the sharing scheduler, plain
    // and with the back end's gzip compression.
    std::string uri = "ipp://" + hostAddr + ":631/printers/Sink";
    client.MustTool({"lpadmin", "-p", "Ipp", "-E", "-v", uri, "-m", "raw"});
    client.MustTool({"lpadmin", "-p", "IppGzip", "-E", "-v", uri + "?compression=gzip", "-m", "raw"});
    // printd's local queue, made the way the product makes it.
    // libcups keeps the server a thread first used: name it afresh.
    base::Setenv("CUPS_SERVER", client.socket());
    cupsSetServer(client.socket().c_str());
    auto added = rprint::AddLocalPrinter("Remote", "", kLocalPort);
    remoteQueue = rprint::LocalQueueName("Remote");
    cupsSetServer(nullptr);
    base::Setenv("CUPS_SERVER", "");
    if (!added) fail("AddLocalPrinter: " + added.error().Message());
    hostPrintd = std::make_unique<Printd>(hostNs, hostConfig(), host.socket(), kSharePort);
    fwdPrintd = std::make_unique<Printd>(clientNs, forwarderConfig(hostAddr), client.socket(), kLocalPort);
  }
  ~Road() {
    fwdPrintd.reset();
    hostPrintd.reset();
    client.Stop();
    host.Stop();
    sink.reset();
  }

  // The last request body the sharing scheduler took, as its access log
  // counts it.
  uint64_t lastIppBytes() const {
    std::istringstream in(slurp(host.accessLog()));
    std::string line;
    uint64_t bytes = 0;
    while (std::getline(in, line)) {
      auto q = line.find("HTTP/1.1\" ");
      if (q == std::string::npos || line.find("Send-Document") == std::string::npos) continue;
      std::istringstream w(line.substr(q + 10));
      int status;
      w >> status >> bytes;
    }
    return bytes;
  }

  Timing Print(const std::string& queue, const Data& d, std::chrono::seconds limit) {
    size_t before = sink->Received().size();
    size_t acceptedBefore = sink->Accepted();
    size_t fwdJobs = fwdPrintd->Jobs().size(), hostJobs = hostPrintd->Jobs().size();
    resetPeak(fwdPrintd->pid());
    resetPeak(hostPrintd->pid());
    uint64_t link0 = clientIf.empty() ? 0 : ifBytes(fwdPrintd->pid(), clientIf);
    Timing t;
    auto t0 = Clock::now();
    std::string out;
    if (client.Tool({"lp", "-d", queue, "-o", "raw", "-t", "bench " + d.name, d.path}, &out, limit) != 0)
      fail("lp failed: " + out);
    t.submit = secs(Clock::now() - t0);
    auto end = t0 + limit;
    for (;;) {
      if (gStop) fail("interrupted");
      if (!t.first && sink->Accepted() > acceptedBefore) t.first = secs(Clock::now() - t0);
      if (sink->Received().size() > before) break;
      if (Clock::now() > end) fail("the job did not reach the printer within " + std::to_string(limit.count()) + " s");
      std::this_thread::sleep_for(2ms);
    }
    t.total = secs(Clock::now() - t0);
    auto got = sink->Received().back();
    if (got.bytes != d.size || got.crc != d.crc)
      fail(queue + ": the printer got " + std::to_string(got.bytes) + " bytes, not the " + std::to_string(d.size) +
           " of the job");
    // Let both sides finish (the client queue empties once the far side
    // confirmed) before the next job, and collect the records.
    while (!client.Idle() || !host.Idle()) {
      if (gStop || Clock::now() > end + 30s) fail("the queues did not empty");
      std::this_thread::sleep_for(20ms);
    }
    if (queue == remoteQueue) {
      auto wait = Clock::now() + 10s;
      while ((fwdPrintd->Jobs().size() <= fwdJobs || hostPrintd->Jobs().size() <= hostJobs) && Clock::now() < wait)
        std::this_thread::sleep_for(10ms);
      auto f = fwdPrintd->Jobs(), h = hostPrintd->Jobs();
      if (f.size() <= fwdJobs || h.size() <= hostJobs) fail("printd wrote no job records");
      if (!f.back().OK || !h.back().OK) fail("printd recorded a failure: " + f.back().Error + " / " + h.back().Error);
      t.wire = uint64_t(f.back().Wire);
      t.fwdMs = f.back().Millis;
      t.hostMs = h.back().Millis;
    } else {
      t.wire = lastIppBytes();
    }
    if (!clientIf.empty()) t.link = ifBytes(fwdPrintd->pid(), clientIf) - link0;
    t.fwdPeak = statusKiB(fwdPrintd->pid(), "VmHWM:");
    t.hostPeak = statusKiB(hostPrintd->pid(), "VmHWM:");
    return t;
  }

  // Baselines: the same file printed straight to the sharing side's queue,
  // by lp (to the printer's last byte) or by the host's own spooler call
  // (until the scheduler holds it).
  std::pair<double, double> LocalJob(const Data& d, std::chrono::seconds limit) {
    size_t before = sink->Received().size();
    auto t0 = Clock::now();
    std::string out;
    if (host.Tool({"lp", "-d", "Sink", "-o", "raw", d.path}, &out, limit) != 0) fail("lp failed: " + out);
    while (sink->Received().size() <= before) {
      if (gStop || Clock::now() > t0 + limit) fail("the local job did not arrive");
      std::this_thread::sleep_for(2ms);
    }
    double lp = secs(Clock::now() - t0);
    while (!host.Idle() && Clock::now() < t0 + limit) std::this_thread::sleep_for(20ms);

    cupsSetServer(host.socket().c_str());
    auto spool = rprint::NewSystemSpooler();
    auto r = base::FileReader::Open(d.path);
    if (!r) fail(r.error().Message());
    t0 = Clock::now();
    auto id = spool->PrintRaw("Sink", "bench", **r);
    double printRaw = secs(Clock::now() - t0);
    cupsSetServer(nullptr);
    if (!id) fail("PrintRaw: " + id.error().Message());
    while (sink->Received().size() <= before + 1) {
      if (gStop || Clock::now() > t0 + limit) fail("the spooled job did not arrive");
      std::this_thread::sleep_for(2ms);
    }
    while (!host.Idle() && Clock::now() < t0 + limit) std::this_thread::sleep_for(20ms);
    return {lp, printRaw};
  }
};

double mb(uint64_t b) { return double(b) / 1e6; }

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "road_bench needs root (network namespaces, a scheduler running back ends as lp)\n");
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  uint64_t target = 500;
  if (const char* e = std::getenv("PRINTD_BENCH_MB"); e && std::atoi(e) > 0) target = uint64_t(std::atoi(e));
  target *= 1000000;
  // Generous: five times an uncompressed transfer at 100 Mbit/s, at least a minute.
  auto limit = std::chrono::seconds(std::max<uint64_t>(60, target * 8 / 100'000'000 * 5));

  try {
    std::vector<Data> data{makeData("PCL-XL", "pxlmono", {"-r600"}, target), makeData("PCL5", "ljet4", {}, target)};
    Namespaces nets;

    struct Row {
      std::string link, data, peer;
      Timing t;
    };
    std::vector<Row> rows;
    std::map<std::string, GzipFigures> gz;
    std::map<std::string, std::pair<double, double>> local;
    for (auto& d : data) gz[d.name] = gzipAlone(d);

    for (bool shaped : {false, true}) {
      std::string link = shaped ? "100 Mbit/s" : "loopback";
      std::printf("== %s\n", link.c_str());
      std::fflush(stdout);
      Road road = shaped ? Road(kNsClient, kNsHost, kHostAddr, kClientIf) : Road(kNsLoop, kNsLoop, "127.0.0.1", "");
      for (const auto& d : data) {
        if (!shaped) local[d.name] = road.LocalJob(d, limit);
        for (auto [peer, queue] : {std::pair<std::string, std::string>{"printd", road.remoteQueue},
                                   {"CUPS IPP", "Ipp"},
                                   {"CUPS IPP gzip", "IppGzip"}}) {
          Timing t = road.Print(queue, d, limit);
          std::printf("  %-6s %-14s %7.2f s\n", d.name.c_str(), peer.c_str(), t.total);
          std::fflush(stdout);
          rows.push_back({link, d.name, peer, t});
        }
      }
    }

    std::printf("\nBaselines\n");
    for (const auto& d : data)
      std::printf(
          "  %-6s %.1f MB: gzip alone (zlib level 6, in process) %.2f s -> %.2f MB (%.1f:1); a local CUPS job alone "
          "(lp to the printer's last byte) %.2f s; the host's PrintRaw alone %.2f s\n",
          d.name.c_str(), mb(d.size), gz[d.name].secs, mb(gz[d.name].out), double(d.size) / double(gz[d.name].out),
          local[d.name].first, local[d.name].second);
    std::printf("\n%-10s %-6s %-14s %8s %8s %8s %10s %10s %9s %9s %10s %10s\n", "link", "data", "peer", "wall s",
                "lp s", "1st s", "wire MB", "link MB", "fwd ms", "host ms", "fwd KiB", "host KiB");
    for (const auto& r : rows) {
      std::printf("%-10s %-6s %-14s %8.2f %8.2f %8.2f %10.2f %10s %9s %9s %10s %10s\n", r.link.c_str(),
                  r.data.c_str(), r.peer.c_str(), r.t.total, r.t.submit, r.t.first, mb(r.t.wire),
                  r.t.link ? base::Format("%.2f", mb(r.t.link)).c_str() : "-",
                  r.t.fwdMs >= 0 ? std::to_string(r.t.fwdMs).c_str() : "-",
                  r.t.hostMs >= 0 ? std::to_string(r.t.hostMs).c_str() : "-",
                  r.peer == "printd" ? std::to_string(r.t.fwdPeak).c_str() : "-",
                  r.peer == "printd" ? std::to_string(r.t.hostPeak).c_str() : "-");
    }
    std::printf("\nRatios of wall times (printd / CUPS; below 1: printd is faster)\n");
    for (size_t i = 0; i + 2 < rows.size(); i += 3)
      std::printf("  %-10s %-6s printd/IPP %.2f   printd/IPP gzip %.2f\n", rows[i].link.c_str(), rows[i].data.c_str(),
                  rows[i].t.total / rows[i + 1].t.total, rows[i].t.total / rows[i + 2].t.total);
    std::printf(
        "\nlp s: until lp returned (the local scheduler holds the job); 1st s: the printer's connection opened\n"
        "(the sharing side's scheduler holds the job); fwd/host ms: printd's job records (the forwarder's\n"
        "accept to the host's reply; the host's request to its spooler's acceptance). wire: payload from\n"
        "the client side to the host (printd's compressed body; the IPP request the sharing scheduler read);\n"
        "link: bytes through the shaped veth, both ways, headers included. KiB: peak RSS (VmHWM) of the\n"
        "forwarder and host printd processes during the job.\n");
  } catch (const Abort& a) {
    std::fprintf(stderr, "road_bench: %s\n", a.why.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "road_bench: %s\n", e.what());
    return 1;
  }
  return gStop ? 1 : 0;
}
