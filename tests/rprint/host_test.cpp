/*
 * Tests the sharing host's HTTP side on loopback: which peers it admits, the /v1/info, /v1/caps,
 * /v1/print and /v1/driver answers byte for byte, how print uploads are unpacked, handed to the
 * spooler and recorded, and how Stop cuts a running upload. Fixture builds a Host over a
 * FakeSpooler that keeps jobs in memory, shares three names under key s3cret, and starts it on a
 * port found free just before. call sends one request with an optional key header and returns the
 * status, headers and body; gz packs data as gzip for upload bodies.
 */
#include "rprint/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/event.h"
#include "base/fileio.h"
#include "net/gzip.h"
#include "net/http.h"
#include "net/zip.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace rprint {
namespace {

// PrintRaw reads the whole job before taking the lock, then fails with refuse if it is set, or
// else stores the job and returns 41 plus the job count, so the first job is number 42. Printers
// can be slowed or made to fail. mu guards the fields a test changes while the host is serving.
class FakeSpooler : public Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<DriverPkg> DriverPackage(const std::string& driver) override {
    std::lock_guard lock(mu);
    if (!drivers.count(driver)) return base::Failf("本机找不到驱动「%s」", driver);
    return drivers[driver];
  }
  base::Result<int64_t> PrintRaw(const std::string& printer, const std::string& doc, base::Reader& data) override {
    auto all = net::ReadAll(data);
    std::lock_guard lock(mu);
    if (!all) return base::Fail(all.error());
    if (!refuse.empty()) return base::Fail(refuse);
    jobs.push_back({printer, doc, *all});
    return int64_t{41 + static_cast<int64_t>(jobs.size())};
  }
  base::Result<std::vector<PrinterInfo>> Printers() override {
    if (slow.count()) std::this_thread::sleep_for(slow);
    std::lock_guard lock(mu);
    if (!listError.empty()) return base::Fail(listError);
    return printers;
  }
  struct Job {
    std::string printer, doc, data;
  };
  std::mutex mu;
  // Office is the default printer with two queued jobs; Other exists but is not shared, and no
  // printer is named Gone.
  std::vector<PrinterInfo> printers = {
      {"Lab", "HP Universal", "USB001", "就绪", true, 0, false},
      {"Office", "Kyocera", "IP_10.0.0.9", "就绪", true, 2, true},
      {"Other", "x", "LPT1:", "就绪", true, 0, false},
  };
  std::map<std::string, DriverPkg> drivers;
  std::vector<Job> jobs;
  std::string listError, refuse;
  std::chrono::milliseconds slow{0};
};

struct Fixture {
  Fixture() {
    spool = std::make_shared<FakeSpooler>();
    log = std::make_shared<JobLog>(data.dataDir() + "/jobs.log", kJobLogMax);
    // The address callback gives one fixed address, which appears in the info reply's addrs list.
    HostParams p{spool, log, "PC-1", "CS1.0.5", nullptr, [] { return std::vector<std::string>{"10.1.2.3"}; }, ""};
    host = std::make_unique<Host>(p);
    ShareConfig cfg;
    cfg.Key = "s3cret";
    // The shared names differ in case from the spooler's: office must match Office, while Gone
    // matches no printer.
    cfg.Printers = {"office", "Lab", "Gone"};
    host->SetConfig(cfg);
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
    ln->reset();  // the host opens its own listener on this port
    auto st = host->Start(port);
    EXPECT_TRUE(st) << st.error().Message();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string spoolDir() const { return data.dataDir() + "/spool"; }
  // Counts the entries in the host's spool folder; a folder that does not exist counts as zero,
  // because the iterator's error ends the loop.
  int spoolFiles() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(spoolDir(), ec); !ec && it != std::filesystem::directory_iterator(); ++it) n++;
    return n;
  }

  testsupport::DataFolder data;
  std::shared_ptr<FakeSpooler> spool;
  std::shared_ptr<JobLog> log;
  std::unique_ptr<Host> host;
  int port = 0;
};

struct Reply {
  int status = 0;
  std::string type, body;
  net::Header headers;
};

// A transport failure fails the test and gives an empty Reply; a body that breaks while being read
// is put into the body text so the comparison shows it.
Reply call(const std::string& method, const std::string& url, const std::string& key = "",
           base::Reader* body = nullptr) {
  net::ClientRequest req;
  req.Method = method;
  req.URL = url;
  if (!key.empty()) req.Headers.Set("X-VelaPrint-Key", key);
  req.Body = body;
  auto resp = net::Do(req, 60s);
  EXPECT_TRUE(resp) << resp.error().Message();
  if (!resp) return {};
  Reply r;
  r.status = (*resp)->Status;
  r.headers = (*resp)->Headers;
  r.type = (*resp)->Headers.Get("Content-Type");
  auto all = net::ReadAll((*resp)->Body());
  r.body = all ? *all : "<broken: " + all.error().Message() + ">";
  return r;
}

// The writer is closed so the gzip trailer is written before the string is returned.
std::string gz(const std::string& data) {
  base::StringWriter out;
  net::GzipWriter w(out);
  EXPECT_TRUE(w.Write(data));
  EXPECT_TRUE(w.Close());
  return out.out;
}

TEST(HostTest, AccessRule) {
  struct {
    const char* ip;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},       {"127.9.9.9", true},      {"::1", true},
      {"10.0.0.1", true},        {"172.16.0.1", true},     {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.1.5", true},    {"fd12:3456::1", true},
      {"fc00::1", true},         {"169.254.3.4", true},    {"fe80::1", true},
      {"fe80::1%eth0", true},    {"100.64.0.1", true},     {"100.100.1.1", true},
      {"100.127.255.255", true}, {"100.128.0.1", false},   {"100.63.255.255", false},
      {"::ffff:192.168.1.5", true}, {"::ffff:100.100.1.1", true}, {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},        {"203.0.113.7", false},   {"2001:db8::1", false},
      {"", false},               {"not-an-ip", false},     {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Host::AllowedPeer(c.ip), c.ok) << c.ip;
}

// Without the right key, the info reply gives printers as null. With it, only shared printers that
// exist are listed, in the spooler's spelling and order, so Other and Gone are absent.
TEST(HostTest, InfoBytes) {
  Fixture f;
  auto anon = call("GET", f.url("/v1/info"));
  EXPECT_EQ(anon.status, 200);
  EXPECT_EQ(anon.type, "application/json; charset=utf-8");
  EXPECT_EQ(anon.body,
            "{\"name\":\"PC-1\",\"version\":\"CS1.0.5\",\"needKey\":true,\"authorized\":false,"
            "\"addrs\":[\"10.1.2.3\"],\"printers\":null}\n");
  // The key plus one character, and the key in other letter case, are wrong.
  EXPECT_EQ(call("GET", f.url("/v1/info"), "s3cretx").body, anon.body);
  EXPECT_EQ(call("GET", f.url("/v1/info"), "S3CRET").body, anon.body);

  auto ok = call("GET", f.url("/v1/info"), "s3cret");
  EXPECT_EQ(ok.body,
            "{\"name\":\"PC-1\",\"version\":\"CS1.0.5\",\"needKey\":true,\"authorized\":true,"
            "\"addrs\":[\"10.1.2.3\"],\"printers\":["
            "{\"name\":\"Lab\",\"driver\":\"HP Universal\",\"port\":\"USB001\",\"status\":\"就绪\",\"online\":true,\"jobs\":0,\"default\":false},"
            "{\"name\":\"Office\",\"driver\":\"Kyocera\",\"port\":\"IP_10.0.0.9\",\"status\":\"就绪\",\"online\":true,\"jobs\":2,\"default\":true}]}\n");

  // No key: everyone is authorized; nothing shared that exists gives [].
  ShareConfig open;
  open.Printers = {"Nope"};
  f.host->SetConfig(open);
  // Clearing the Addrs callback makes addrs null in the reply.
  f.host->Addrs = nullptr;
  EXPECT_EQ(call("GET", f.url("/v1/info"), "anything").body,
            "{\"name\":\"PC-1\",\"version\":\"CS1.0.5\",\"needKey\":false,\"authorized\":true,"
            "\"addrs\":null,\"printers\":[]}\n");

  // A failure to list printers turns info into a 500 with the error as JSON, even for a caller
  // without a key.
  f.spool->listError = "读取打印机列表失败: 服务未运行";
  auto bad = call("GET", f.url("/v1/info"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "{\"error\":\"读取打印机列表失败: 服务未运行\"}\n");
}

// Printer names match shared names without regard to case, so OFFICE finds Office. A missing or
// wrong key gives 401; an existing but unshared printer gives 404 "not shared", and a shared name
// the spooler lacks gives 404 "not found". GET on the print path gives 405 with no body, the PDF
// path gives 501, a driver the spooler cannot find gives 500, and an unknown path gets a
// plain-text 404.
TEST(HostTest, StatusTable) {
  Fixture f;
  std::string pr = "application/json; charset=utf-8";
  struct {
    const char* method;
    std::string path;
    const char* key;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/caps?printer=OFFICE", "s3cret", 200, "{\"duplex\":false,\"color\":false,\"media\":[],\"sources\":[]}\n"},
      {"GET", "/v1/caps?printer=Office", "", 401, "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n"},
      {"GET", "/v1/caps?printer=Other", "s3cret", 404, "{\"ok\":false,\"job\":0,\"error\":\"共享端没有共享打印机「Other」\"}\n"},
      {"GET", "/v1/caps?printer=gone", "s3cret", 404, "{\"ok\":false,\"job\":0,\"error\":\"共享端找不到打印机「gone」，可能已被删除\"}\n"},
      {"GET", "/v1/print?printer=Lab", "s3cret", 405, ""},
      {"POST", "/v1/print?printer=Lab", "bad", 401, "{\"ok\":false,\"job\":0,\"error\":\"访问口令不对\"}\n"},
      {"GET", "/v1/print-pdf", "", 501, "{\"ok\":false,\"job\":0,\"error\":\"共享端不支持 PDF 打印，请把接打印机的电脑上的 Vela远程打印 换成安装版并升级到最新版\"}\n"},
      {"GET", "/v1/driver?printer=Lab", "s3cret", 500, "{\"ok\":false,\"job\":0,\"error\":\"读取驱动失败: 本机找不到驱动「HP Universal」\"}\n"},
      {"GET", "/v2/info", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, f.url(c.path), c.key);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // None of these requests reach the intake, so no spool file and no job record may appear.
  EXPECT_EQ(f.spoolFiles(), 0);
  EXPECT_TRUE(readJobs(f.log->path()).empty());  // no record before the intake
}

// A PJL header plus 300000 bytes is sent gzipped and must reach the spooler unchanged, under the
// spooler's spelling of the printer name. The record keeps the unpacked size in Bytes and the gzip
// size in Wire.
TEST(HostTest, PrintsAndRecords) {
  Fixture f;
  std::string data = "\x1b%-12345X@PJL\r\n" + std::string(300000, 'p');
  base::StringReader body(gz(data));
  auto r = call("POST", f.url("/v1/print?printer=office"), "s3cret", &body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"job\":42}\n");
  ASSERT_EQ(f.spool->jobs.size(), 1u);
  EXPECT_EQ(f.spool->jobs[0].printer, "Office");  // the spooler's spelling
  // With no doc or from in the query, the spooler's document name is the default label plus the
  // peer address, while the record keeps only the label.
  EXPECT_EQ(f.spool->jobs[0].doc, "远程打印（来自 127.0.0.1）");
  EXPECT_EQ(f.spool->jobs[0].data, data);
  auto recs = readJobs(f.log->path());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Dir, "in");
  EXPECT_EQ(recs[0].Printer, "Office");
  EXPECT_EQ(recs[0].Doc, "远程打印");
  EXPECT_EQ(recs[0].Peer, "127.0.0.1");
  EXPECT_EQ(recs[0].Bytes, static_cast<int64_t>(data.size()));
  EXPECT_EQ(recs[0].Wire, static_cast<int64_t>(gz(data).size()));
  EXPECT_TRUE(recs[0].OK);

  base::StringReader body2(gz("x"));
  // The doc value has + for spaces around a UTF-8 name; the spaces are trimmed, and from takes the
  // place of the peer address in the document name.
  r = call("POST", f.url("/v1/print?printer=Lab&doc=+%E6%8A%A5%E5%91%8A.docx+&from=PC-2"), "s3cret", &body2);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(f.spool->jobs.back().doc, "报告.docx（来自 PC-2）");
  // No spool file may remain once a job has been handed over.
  EXPECT_EQ(f.spoolFiles(), 0);
}

// A plain or empty body fails as incomplete data with 400, a body cut in half fails as an
// interrupted transfer with 400, and a spooler refusal fails with 502. Each case writes a failed
// record with the same message prefix and leaves no spool file.
TEST(HostTest, BrokenJobs) {
  Fixture f;
  std::string good = gz(std::string(500000, 'a') + "tail");
  struct {
    const char* name;
    std::string body;
    std::string refuse;
    int status;
    std::string prefix;
  } cases[] = {
      {"plain", "%!PS-Adobe-3.0\n", "", 400, "打印数据不完整: "},
      {"empty", "", "", 400, "打印数据不完整: "},
      {"cut", good.substr(0, good.size() / 2), "", 400, "打印数据传输中断: "},
      {"refused", good, "打印机脱机", 502, "交给打印机失败: 打印机脱机"},
  };
  for (const auto& c : cases) {
    f.spool->refuse = c.refuse;
    base::StringReader body(c.body);
    auto r = call("POST", f.url("/v1/print?printer=Lab"), "s3cret", &body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.find("{\"ok\":false,\"job\":0,\"error\":\"" + c.prefix), 0u) << c.name << ": " << r.body;
    auto recs = readJobs(f.log->path());
    ASSERT_FALSE(recs.empty());
    EXPECT_FALSE(recs.back().OK);
    EXPECT_EQ(recs.back().Error.rfind(c.prefix, 0), 0u) << c.name;
    // Data that is not gzip is rejected before any bytes are counted, so its record shows 0 bytes.
    if (std::string(c.name) == "plain") {
      EXPECT_EQ(recs.back().Bytes, 0);
    }
    EXPECT_EQ(f.spoolFiles(), 0) << c.name;
  }
}

// Endless gzip data, until closed.
class EndlessGzip : public base::Reader {
 public:
  // A 1 MiB run of one letter is gzipped once and replayed from the start whenever it ends, so
  // reads never return 0 until the reader is closed.
  EndlessGzip() {
    chunk_ = gz(std::string(1 << 20, 'z'));
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed) return base::Fail("closed");
    size_t k = std::min(n, chunk_.size() - pos_);
    chunk_.copy(buf, k, pos_);
    // Each read returns at most what is left of the chunk, and pos_ wraps to 0 at the chunk's end.
    pos_ = (pos_ + k) % chunk_.size();
    return k;
  }
  std::atomic<bool> closed{false};

 private:
  std::string chunk_;
  size_t pos_ = 0;
};

// The endless upload is known to be running once Busy shows one and a spool file exists. Stop must
// then cut it within 5 s, record an interrupted transfer with some bytes counted, remove the spool
// file and leave nothing busy.
TEST(HostTest, StopCutsUploads) {
  Fixture f;
  EndlessGzip src;
  std::thread client([&] {
    net::ClientRequest req;
    req.Method = "POST";
    req.URL = f.url("/v1/print?printer=Lab");
    req.Headers.Set("X-VelaPrint-Key", "s3cret");
    req.Body = &src;
    // Marks the reader closed, so any later read fails and the upload ends.
    req.CloseBody = [&] { src.closed = true; };
    auto resp = net::Do(req, 60s);
    if (resp) (void)net::ReadAll((*resp)->Body());
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.host->Busy() == 1 && f.spoolFiles() == 1; }, 5s));
  // Gives the upload time to deliver data before the cut, so the record can show a nonzero byte
  // count.
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  f.host->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  client.join();
  EXPECT_EQ(f.host->Busy(), 0);
  auto recs = readJobs(f.log->path());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Error.rfind("打印数据传输中断: ", 0), 0u) << recs[0].Error;
  EXPECT_GT(recs[0].Bytes, 0);
  EXPECT_EQ(f.spoolFiles(), 0);
  f.host->Stop();  // a second Stop returns at once
}

// A /v1/info that takes 3.2 s because the printer list is slow must log one line naming the path,
// the peer and a time that starts with 3.
TEST(HostTest, SlowInfoIsLogged) {
  Fixture f;
  testsupport::LogCapture logs;
  f.spool->slow = 3200ms;
  call("GET", f.url("/v1/info"), "s3cret");
  f.spool->slow = 0ms;
  ASSERT_EQ(logs.Count("请求 /v1/info 来自 127.0.0.1 用了 3."), 1) << (logs.Lines().empty() ? "" : logs.Lines()[0]);
}

// The driver folder is zipped as file entries only, sorted by path with / separators: the empty
// folder and the folders themselves get no entry, while the empty file does. The driver name,
// environment and inf file come back in response headers.
TEST(HostTest, DriverArchive) {
  Fixture f;
  testsupport::TempDir pkg;
  ASSERT_TRUE(base::MakeDirs(pkg.Join("amd64/sub")));
  ASSERT_TRUE(base::MakeDirs(pkg.Join("emptydir")));
  testsupport::WriteAll(pkg.Join("b.inf"), "[Version]\r\n");
  testsupport::WriteAll(pkg.Join("a.cat"), std::string(70000, 'c'));
  testsupport::WriteAll(pkg.Join("amd64/sub/x.dll"), std::string(200000, 'd'));
  testsupport::WriteAll(pkg.Join("amd64/zero"), "");
  f.spool->drivers["HP Universal"] = {"HP Universal PCL6", pkg.path(), "b.inf", false, "Windows x64"};
  // This package has no folder or inf file and its flag set; asking for Office's driver gets 204
  // with an empty body, the name and environment headers, and no inf header.
  f.spool->drivers["Kyocera"] = {"Kyocera Classic", "", "", true, "Windows x64"};

  auto r = call("GET", f.url("/v1/driver?printer=lab"), "s3cret");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/zip");
  EXPECT_EQ(r.headers.Get("X-VelaPrint-Driver"), "HP Universal PCL6");
  EXPECT_EQ(r.headers.Get("X-VelaPrint-Env"), "Windows x64");
  EXPECT_EQ(r.headers.Get("X-VelaPrint-Inf"), "b.inf");
  testsupport::TempDir out;
  testsupport::WriteAll(out.Join("d.zip"), r.body);
  auto z = net::ZipReader::Open(out.Join("d.zip"));
  ASSERT_TRUE(z) << z.error().Message();
  std::vector<std::string> names;
  for (const auto& e : (*z)->Entries()) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.cat", "amd64/sub/x.dll", "amd64/zero", "b.inf"}));
  EXPECT_EQ(*net::ReadAll(**(*z)->OpenEntry((*z)->Entries()[1])), std::string(200000, 'd'));

  auto inbox = call("GET", f.url("/v1/driver?printer=Office"), "s3cret");
  EXPECT_EQ(inbox.status, 204);
  EXPECT_EQ(inbox.body, "");
  EXPECT_EQ(inbox.headers.Get("X-VelaPrint-Driver"), "Kyocera Classic");
  EXPECT_TRUE(inbox.headers.Has("X-VelaPrint-Env"));
  EXPECT_FALSE(inbox.headers.Has("X-VelaPrint-Inf"));
}

// A second host on the port the fixture already holds must fail with the listen-failed message
// that names the port, and Stop on a host that never started must simply return.
TEST(HostTest, StartOnTakenPortFails) {
  Fixture f;
  Host other(HostParams{f.spool, f.log, "PC-1", "CS1.0.5", nullptr, nullptr, ""});
  auto st = other.Start(f.port);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("监听端口 " + std::to_string(f.port) + " 失败（可能被占用）: ", 0), 0u);
  Host never(HostParams{f.spool, f.log, "PC-1", "CS1.0.5", nullptr, nullptr, ""});
  never.Stop();
}

}  // namespace
}  // namespace rprint
