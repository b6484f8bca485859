#include "rprint/host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/casefold.h"
#include "base/event.h"
#include "base/fileio.h"
#include "base/strings.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/random.h"
#include "net/gzip.h"
#include "net/http.h"
#include "net/zip.h"

namespace rprint {

namespace {

// The header timeout bounds how long a client may take to send its request headers; the idle
// timeout bounds a kept-alive connection between requests.
constexpr auto kHeaderTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kStopWait = std::chrono::seconds(30);
// Requests slower than this are logged, except the print and driver paths.
constexpr auto kSlowRequest = std::chrono::seconds(3);

constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr const char* kPeerRefused = "只接受 ZeroTier 或局域网内的连接";
constexpr const char* kWrongKey = "访问口令不对";
constexpr const char* kNoPDF =
    "共享端不支持 PDF 打印，请把接打印机的电脑上的 Vela远程打印 换成安装版并升级到最新版";
constexpr const char* kDefaultDoc = "远程打印";

// Shared by the writeJSON overloads: sets the content type before WriteHeader, since headers set
// afterwards would not be sent.
template <class T>
void writeRecord(net::ResponseWriter& w, int status, const T& v) {
  w.Headers().Set("Content-Type", kJSONType);
  w.WriteHeader(status);
  (void)w.Write(base::json::Encode(v, base::json::Style::kCompact) + "\n");
}

// Replies with a PrintResult whose OK is false and whose Job is 0, carrying only the error text.
void fail(net::ResponseWriter& w, int status, const std::string& text) {
  PrintResult r;
  r.Error = text;
  writeJSON(w, status, r);
}


// Counts the bytes read through it: the compressed size on the wire.
class countReader : public base::Reader {
 public:
  explicit countReader(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = TRY(r_.Read(buf, n));
    this->n += static_cast<int64_t>(k);
    return k;
  }
  int64_t n = 0;

 private:
  base::Reader& r_;
};

// A job file: created new and owner-only, read back from its start, deleted
// when its request ends.
class jobFile : public base::Reader {
 public:
  ~jobFile() override { Remove(); }
  // Tries up to 10 random names and skips any that already exist; after ten taken names it fails.
  static base::Result<std::unique_ptr<jobFile>> Create(const std::string& dir, const std::string& ext) {
    for (int attempt = 0; attempt < 10; attempt++) {
      auto rnd = TRY(base::RandomBytes(8));
      uint64_t v = 0;
      // Packs the 8 random bytes big-endian into one 64-bit number, written in decimal in the file
      // name.
      for (unsigned char c : rnd) v = (v << 8) | c;
      std::string path = base::JoinPath(dir, "job-" + std::to_string(v) + ext);
      if (base::FileExists(path)) continue;
      // "w+b" opens the new file for both writing and reading, so the same handle is read back
      // after Rewind.
      std::FILE* f = base::OpenFile(path, "w+b");
      if (!f) return base::Failf("创建作业文件失败: %s", base::LastSystemError());
      std::error_code ec;
      // Narrows the file to owner read and write; a failure here is ignored through ec.
      std::filesystem::permissions(base::ToPath(path),
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
      auto j = std::unique_ptr<jobFile>(new jobFile());
      j->f_ = f;
      j->path = path;
      return j;
    }
    return base::Fail("创建作业文件失败: 文件名重复");
  }
  base::Status Write(const char* p, size_t n) {
    if (std::fwrite(p, 1, n, f_) != n) return base::Failf("写作业文件失败: %s", base::LastSystemError());
    return base::Ok();
  }
  // Flushes buffered writes before seeking to the start, so a later Read sees every byte written.
  base::Status Rewind() {
    if (std::fflush(f_) != 0 || std::fseek(f_, 0, SEEK_SET) != 0)
      return base::Failf("写作业文件失败: %s", base::LastSystemError());
    return base::Ok();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::fread(buf, 1, n, f_);
    // fread returns 0 both at the end of the file and on error; only ferror tells them apart.
    if (k == 0 && std::ferror(f_)) return base::Failf("读作业文件失败: %s", base::LastSystemError());
    return k;
  }
  void Close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }
  // Safe to call twice: the cleared path makes the second call, such as the one in the destructor,
  // do nothing.
  void Remove() {
    Close();
    if (!path.empty()) (void)base::RemoveFile(path);
    path.clear();
  }
  std::string path;

 private:
  jobFile() = default;
  std::FILE* f_ = nullptr;
};

}  // namespace

// Each overload encodes through the Fields template of its record type.
void writeJSON(net::ResponseWriter& w, int status, const HostInfo& v) { writeRecord(w, status, v); }
void writeJSON(net::ResponseWriter& w, int status, const PrintResult& v) { writeRecord(w, status, v); }
void writeJSON(net::ResponseWriter& w, int status, const PrinterCaps& v) { writeRecord(w, status, v); }
std::string EncodeHostInfo(const HostInfo& v) { return base::json::Encode(v, base::json::Style::kCompact) + "\n"; }
std::string EncodePrintResult(const PrintResult& v) {
  return base::json::Encode(v, base::json::Style::kCompact) + "\n";
}

// One upload between receiveJob and finishJob; rec collects the values written to the job log.
struct Host::incomingJob {
  PrinterInfo p;
  std::unique_ptr<jobFile> f;
  std::string doc;
  std::string peer;
  JobRecord rec;
  std::chrono::steady_clock::time_point start;
};

Host::Host(const HostParams& p)
    : Spool(p.Spool), Log(p.Log), Name(p.Name), Version(p.Version), Addrs(p.Addrs), TempDir(p.TempDir), PDF(p.PDF) {}

Host::~Host() { Stop(); }

void Host::SetConfig(const ShareConfig& share) {
  std::unique_lock lock(mu_);
  cfg_ = share;
}

ShareConfig Host::config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// Port 0 or a taken port makes Listen fail, and the error is returned with the port number.
base::Status Host::Start(int64_t port) {
  auto ln = net::Listen("", static_cast<int>(port));
  if (!ln) return base::Failf("监听端口 %d 失败（可能被占用）: %w", port, ln.error());
  net::ServerOptions opts;
  opts.HeaderTimeout = kHeaderTimeout;
  opts.IdleTimeout = kIdleTimeout;
  // Handler captures this, so the server must be closed before the Host goes away, which the
  // destructor does through Stop.
  auto srv = std::make_shared<net::Server>(Handler(), opts);
  srv->Start(std::move(*ln));
  srv_ = std::move(srv);
  return base::Ok();
}

void Host::Stop() {
  // srv_ is emptied first, so a second Stop call, or the one in the destructor, returns at once.
  std::shared_ptr<net::Server> srv = std::move(srv_);
  srv_.reset();
  if (!srv) return;
  // A handler stuck in the spooler can hold the close up; after 30 s the
  // close goes on without us.
  auto done = std::make_shared<base::Event>();
  // The thread holds its own shared_ptr to the server and to the event, so both stay alive if Stop
  // returns before Close finishes.
  std::thread closer([srv, done] {
    srv->Close();
    done->Set();
  });
  // The closer is joined only when Close finished within the wait; otherwise it is detached and
  // keeps running.
  if (done->WaitFor(kStopWait)) {
    closer.join();
  } else {
    closer.detach();
  }
}

// Compares raw bytes of the 16-byte parsed address; an unparsable string is refused.
bool Host::AllowedPeer(const std::string& text) {
  auto ip = net::ParseIP(text);
  if (!ip) return false;
  const unsigned char* b = ip->b;
  if (ip->Is4()) {
    // An IPv4 address sits in the last four of the 16 bytes.
    const unsigned char* v4 = b + 12;
    return v4[0] == 127 || v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) ||
           (v4[0] == 192 && v4[1] == 168) || (v4[0] == 169 && v4[1] == 254) ||
           (v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127);
  }
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(b, b + 16, kLoopback)) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

// The key is trimmed of spaces before comparing; an empty or blank key lets every request through.
bool Host::authorized(const net::Request& r) const {
  std::string key = base::TrimSpace(config().Key);
  if (key.empty()) return true;
  std::string got = r.Headers.Get("X-VelaPrint-Key");
  // A header of a different length is refused before any byte is compared.
  if (got.size() != key.size()) return false;
  // Every byte is compared, so the time taken tells nothing about where
  // the first difference lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); i++) diff |= static_cast<unsigned char>(got[i] ^ key[i]);
  return diff == 0;
}

net::Handler Host::Handler() {
  auto mux = std::make_shared<net::Mux>();
  mux->Handle("/v1/info", [this](net::ResponseWriter& w, net::Request& r) { handleInfo(w, r); });
  mux->Handle("/v1/print", [this](net::ResponseWriter& w, net::Request& r) { handlePrint(w, r); });
  mux->Handle("/v1/print-pdf", [this](net::ResponseWriter& w, net::Request& r) { handlePrintPDF(w, r); });
  mux->Handle("/v1/caps", [this](net::ResponseWriter& w, net::Request& r) { handleCaps(w, r); });
  mux->Handle("/v1/driver", [this](net::ResponseWriter& w, net::Request& r) { handleDriver(w, r); });
  // The guard runs before the mux, so a refused peer gets 403 on every path, including unknown
  // ones.
  return [mux](net::ResponseWriter& w, net::Request& r) {
    if (!AllowedPeer(r.RemoteIP)) {
      net::Error(w, kPeerRefused, 403);
      return;
    }
    auto start = std::chrono::steady_clock::now();
    (*mux)(w, r);
    auto took = std::chrono::steady_clock::now() - start;
    // rfind at 0 is a prefix test, so both /v1/print and /v1/print-pdf are left out of the slow
    // log along with /v1/driver; their time grows with the data they carry.
    if (took > kSlowRequest && r.Path.rfind("/v1/print", 0) != 0 && r.Path != "/v1/driver") {
      base::Logf("请求 %s 来自 %s 用了 %.1f 秒", r.Path, r.RemoteIP, std::chrono::duration<double>(took).count());
    }
  };
}

// Answers every allowed peer; the printer list is filled only for a request that passes the key
// check.
void Host::handleInfo(net::ResponseWriter& w, net::Request& r) {
  ShareConfig cfg = config();
  HostInfo info;
  info.Name = Name;
  info.Version = Version;
  // Tells the client whether it must send a key, without revealing the key.
  info.NeedKey = !base::TrimSpace(cfg.Key).empty();
  info.PDF = false;  // no PDF engine in this build yet
  if (Addrs) info.Addrs = Addrs();
  if (authorized(r)) {
    info.Authorized = true;
    auto list = Spool->Printers();
    if (!list) {
      // The error body is built by hand because HostInfo has no error field; AppendString escapes
      // the message as a JSON string.
      w.Headers().Set("Content-Type", kJSONType);
      w.WriteHeader(500);
      std::string body = "{\"error\":";
      base::json::AppendString(body, list.error().Message());
      (void)w.Write(body + "}\n");
      return;
    }
    // Only printers named in the share config are listed, so unshared local printers stay hidden.
    for (const auto& p : *list)
      if (cfg.Shared(p.Name)) info.Printers.push_back(p);
  }
  writeJSON(w, 200, info);
}

// On nullopt the error reply has already been written, and callers just return.
std::optional<PrinterInfo> Host::sharedPrinter(net::ResponseWriter& w, net::Request& r) {
  if (!authorized(r)) {
    fail(w, 401, kWrongKey);
    return std::nullopt;
  }
  std::string name = r.Query("printer");
  // Checked against the config before asking the spooler, so an unshared name gets 404 without
  // listing printers.
  if (!config().Shared(name)) {
    fail(w, 404, "共享端没有共享打印机「" + name + "」");
    return std::nullopt;
  }
  auto list = Spool->Printers();
  if (!list) {
    fail(w, 500, list.error().Message());
    return std::nullopt;
  }
  // The match ignores case; the spooler's own spelling of the name is what is returned.
  for (const auto& p : *list)
    if (base::EqualFold(p.Name, name)) return p;
  fail(w, 404, "共享端找不到打印机「" + name + "」，可能已被删除");
  return std::nullopt;
}

void Host::handleCaps(net::ResponseWriter& w, net::Request& r) {
  auto p = sharedPrinter(w, r);
  if (!p) return;
  // Without a PDF engine nothing is known about the device.
  PrinterCaps caps;
  writeJSON(w, 200, caps);
}

// ---- job intake ------------------------------------------------------------

std::unique_ptr<Host::incomingJob> Host::receiveJob(net::ResponseWriter& w, net::Request& r, const std::string& ext) {
  // A non-POST request gets a bare 405 with no body.
  if (r.Method != "POST") {
    w.WriteHeader(405);
    return nullptr;
  }
  auto p = sharedPrinter(w, r);
  if (!p) return nullptr;
  // Blank doc and from values fall back below to the default title and the peer's address.
  std::string doc = base::TrimSpace(r.Query("doc"));
  std::string from = base::TrimSpace(r.Query("from"));

  auto job = std::make_unique<incomingJob>();
  job->start = std::chrono::steady_clock::now();
  job->p = *p;
  job->doc = doc.empty() ? kDefaultDoc : doc;
  job->peer = from.empty() ? r.RemoteIP : from;
  job->rec.Dir = "in";
  job->rec.Printer = p->Name;
  job->rec.Doc = job->doc;
  job->rec.Peer = job->peer;

  // An empty TempDir means the "spool" folder in the data folder; it is created, and limited to
  // its owner, only when it does not exist yet.
  std::string dir = TempDir.empty() ? base::JoinPath(DataDir(), "spool") : TempDir;
  if (!base::FileExists(dir)) {
    if (auto st = base::MakeDirs(dir); !st) {
      finishJob(w, *job, 500, st.error().Message(), 0);
      return nullptr;
    }
    std::error_code ec;
    std::filesystem::permissions(base::ToPath(dir), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  auto f = jobFile::Create(dir, ext);
  if (!f) {
    finishJob(w, *job, 500, f.error().Message(), 0);
    return nullptr;
  }
  job->f = std::move(*f);

  // wire counts the compressed bytes read from the body, so rec.Wire records the size on the wire
  // and rec.Bytes the unpacked size.
  countReader wire(r.Body());
  auto gz = net::GzipReader::New(wire);
  if (!gz) {
    job->f->Remove();
    job->rec.Wire = wire.n;
    finishJob(w, *job, 400, "打印数据不完整: " + gz.error().Message(), 0);
    return nullptr;
  }
  std::vector<char> buf(256 * 1024);
  int64_t copied = 0;
  // Reading one byte past the limit tells an oversized job apart from one of exactly 4 GiB: the
  // latter ends with a 0-byte read at copied == kMaxJobBytes and passes, while a larger one stops
  // at limit and fails the check below.
  const int64_t limit = kMaxJobBytes + 1;
  while (copied < limit) {
    // Each read asks for at most the buffer size and never past limit.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - copied));
    auto n = (*gz)->Read(buf.data(), want);
    if (!n) {
      job->f->Remove();
      job->rec.Bytes = copied;
      job->rec.Wire = wire.n;
      finishJob(w, *job, 400, "打印数据传输中断: " + n.error().Message(), 0);
      return nullptr;
    }
    // A 0-byte read is the end of the gzip stream.
    if (*n == 0) break;
    if (auto st = job->f->Write(buf.data(), *n); !st) {
      job->f->Remove();
      job->rec.Bytes = copied;
      job->rec.Wire = wire.n;
      finishJob(w, *job, 500, st.error().Message(), 0);
      return nullptr;
    }
    copied += static_cast<int64_t>(*n);
  }
  job->rec.Bytes = copied;
  job->rec.Wire = wire.n;
  if (copied > kMaxJobBytes) {
    job->f->Remove();
    finishJob(w, *job, 413, "打印数据超过 4 GB", 0);
    return nullptr;
  }
  // The spooler reads the file through its Read method, so the position must return to the start
  // after writing.
  if (auto st = job->f->Rewind(); !st) {
    job->f->Remove();
    finishJob(w, *job, 500, st.error().Message(), 0);
    return nullptr;
  }
  return job;
}

// Stamps the elapsed time and logs the record on both paths; status is used only for errors, since
// success always answers 200 with the spooler's job id.
void Host::finishJob(net::ResponseWriter& w, incomingJob& job, int status, const std::string& err, int64_t id) {
  job.rec.Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job.start).count();
  PrintResult res;
  if (!err.empty()) {
    job.rec.Error = err;
    if (Log) Log->Add(job.rec);
    res.Error = err;
    writeJSON(w, status, res);
    return;
  }
  job.rec.OK = true;
  if (Log) Log->Add(job.rec);
  res.OK = true;
  res.Job = id;
  writeJSON(w, 200, res);
}

void Host::handlePrint(net::ResponseWriter& w, net::Request& r) {
  // active_ counts uploads in progress for Busy; the Leave guard decrements it on every return
  // path, early ones included.
  active_++;
  struct Leave {
    std::atomic<int32_t>& a;
    ~Leave() { a--; }
  } leave{active_};
  auto job = receiveJob(w, r, ".prn");
  if (!job) return;
  std::string name = job->doc;
  // The title shown in the local queue carries the sender, either the from query value or the
  // peer's IP.
  if (!job->peer.empty()) name += "（来自 " + job->peer + "）";
  // Blocks until the spooler has taken the whole file.
  auto id = Spool->PrintRaw(job->p.Name, name, *job->f);
  if (!id) {
    finishJob(w, *job, 502, "交给打印机失败: " + id.error().Message(), 0);
  } else {
    finishJob(w, *job, 200, "", *id);
  }
  // The temporary file is deleted once the spooler is done with it, whether the hand-off succeeded
  // or not.
  job->f->Remove();
}

void Host::handlePrintPDF(net::ResponseWriter& w, net::Request& r) {
  // This build has no PDF engine.
  fail(w, 501, kNoPDF);
}

// ---- driver export -----------------------------------------------------------

namespace {

// Adds every regular file under dir (entries of each folder in lexical
// order) to z, named by its path below root with "/" between folders.
base::Status addFolder(net::ZipWriter& z, const std::filesystem::path& dir, const std::string& prefix) {
  // Lists the folder first and sorts by name so the archive order is the same on every export.
  std::error_code ec;
  std::vector<std::pair<std::string, std::filesystem::directory_entry>> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.emplace_back(base::FromPath(it->path().filename()), *it);
  if (ec) return base::Failf("读目录 %s 失败: %s", base::FromPath(dir), ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, e] : entries) {
    // An entry whose type can't be read is treated as a file and fails at the open below.
    if (e.is_directory(ec)) {
      TRY(addFolder(z, e.path(), prefix + name + "/"));
      continue;
    }
    std::string path = base::FromPath(e.path());
    std::FILE* f = base::OpenFile(path, "rb");
    if (!f) return base::Failf("打开 %s 失败: %s", path, base::LastSystemError());
    // Closes the file on every return, including the ones inside TRY.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
    TRY(z.Create(prefix + name));
    std::vector<char> buf(64 * 1024);
    for (;;) {
      size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n == 0) {
        if (std::ferror(f)) return base::Failf("读 %s 失败", path);
        break;
      }
      TRY(z.Write(std::string_view(buf.data(), n)));
    }
  }
  return base::Ok();
}

}  // namespace

// The driver headers are sent even for a 204 reply, so the client learns the driver name and
// environment either way.
void Host::handleDriver(net::ResponseWriter& w, net::Request& r) {
  auto p = sharedPrinter(w, r);
  if (!p) return;
  auto pkg = Spool->DriverPackage(p->Driver);
  if (!pkg) {
    fail(w, 500, "读取驱动失败: " + pkg.error().Message());
    return;
  }
  w.Headers().Set("X-VelaPrint-Driver", pkg->Name);
  w.Headers().Set("X-VelaPrint-Env", pkg->Env);
  // An inbox driver has no package to send; the reply is 204 with no body.
  if (pkg->Inbox) {
    w.WriteHeader(204);
    return;
  }
  w.Headers().Set("X-VelaPrint-Inf", pkg->Inf);
  w.Headers().Set("Content-Type", "application/zip");
  w.WriteHeader(200);
  // The 200 status is already sent, so a failure while zipping can no longer change it; Abort
  // breaks the connection instead, and the client sees an incomplete archive.
  net::ZipWriter z(w);
  auto st = addFolder(z, base::ToPath(pkg->Dir), "");
  if (st) st = z.Close();
  if (!st) w.Abort();
}

}  // namespace rprint
