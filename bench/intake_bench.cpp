// Job intake: a gzip body POSTed on loopback to /v1/print and decompressed
// into the spool file, against `gzip -dc > file` of the same data, in one
// run. Prints the ratio of wall times and the process's peak memory after a
// small and after a 1 GB body (it should not grow with the size).
//   intake_bench [compressed MiB, default 1024]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <string>

#include "base/fileio.h"
#include "base/random.h"
#include "net/gzip.h"
#include "net/http.h"
#include "rprint/client.h"
#include "rprint/host.h"
#include "support/testenv.h"

using namespace std::chrono_literals;

namespace {

// Takes the job and prints nothing: the intake alone is measured.
class NullSpooler : public rprint::Spooler {
 public:
  std::pair<std::string, std::string> CurrentDoc(const std::string&) override { return {}; }
  base::Result<rprint::DriverPkg> DriverPackage(const std::string&) override { return base::Fail("none"); }
  base::Result<int64_t> PrintRaw(const std::string&, const std::string&, base::Reader&) override { return 1; }
  base::Result<std::vector<rprint::PrinterInfo>> Printers() override {
    return std::vector<rprint::PrinterInfo>{{"Bench", "d", "USB001", "就绪", true, 0, false}};
  }
};

long peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

class fileWriter : public base::Writer {
 public:
  explicit fileWriter(const std::string& path) : f_(path, std::ios::binary) {}
  base::Status Write(std::string_view d) override {
    f_.write(d.data(), static_cast<std::streamsize>(d.size()));
    return f_ ? base::Ok() : base::Fail("写文件失败");
  }

 private:
  std::ofstream f_;
};

// One gzip member of print-like data (between 1.5:1 and 3:1, as measured on
// PCL and PostScript streams): raster rows with random noise in them,
// written as a stream so that nothing large stays in this process's memory.
// The uncompressed size.
int64_t makeMember(const std::string& path) {
  fileWriter f(path);
  net::GzipWriter w(f);
  std::string noise = *base::RandomBytes(1 << 20);
  size_t ni = 0;
  int64_t raw = 0;
  std::string rows;
  while (raw < (int64_t{32} << 20)) {
    rows.clear();
    for (int r = 0; r < 256; r++) {
      rows += "\x1b*b512W";
      for (int i = 0; i < 512; i++) rows += (i % 8 < 3) ? noise[(ni++ * 7919) % noise.size()] : static_cast<char>(i / 8);
    }
    (void)w.Write(rows);
    raw += static_cast<int64_t>(rows.size());
  }
  (void)w.Close();
  return raw;
}

// A gzip file of at least mib MiB: copies of the member one after the other,
// which is one gzip stream (RFC 1952). The uncompressed size.
int64_t makeBody(const std::string& path, int64_t mib, const std::string& memberPath, int64_t rawPerMember) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  int64_t n = 0, raw = 0;
  while (n < (mib << 20)) {
    std::ifstream in(memberPath, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      out.write(buf.data(), in.gcount());
      n += in.gcount();
    }
    raw += rawPerMember;
  }
  return raw;
}

struct Run {
  double ours = 0, gzip = 0;
  long peak = 0;
};

Run measure(int port, const std::string& body, const std::string& dir) {
  Run r;
  auto src = base::FileReader::Open(body);
  if (!src) {
    std::fprintf(stderr, "%s\n", src.error().Message().c_str());
    std::exit(1);
  }
  net::ClientRequest req;
  req.Method = "POST";
  req.URL = rprint::HostURL("127.0.0.1", port, "/v1/print?printer=Bench&doc=bench");
  req.Body = src->get();
  auto t0 = std::chrono::steady_clock::now();
  auto resp = net::Do(req, 0ms);
  std::string reply = resp ? net::ReadAll((*resp)->Body()).value_or("") : resp.error().Message();
  auto t1 = std::chrono::steady_clock::now();
  if (!resp || (*resp)->Status != 200) std::fprintf(stderr, "intake failed: %s\n", reply.c_str());
  r.ours = std::chrono::duration<double>(t1 - t0).count();
  r.peak = peakMiB();

  std::string out = base::JoinPath(dir, "gzip.out");
  auto t2 = std::chrono::steady_clock::now();
  int rc = std::system(("gzip -dc " + body + " > " + out).c_str());
  auto t3 = std::chrono::steady_clock::now();
  if (rc != 0) std::fprintf(stderr, "gzip -dc failed\n");
  (void)base::RemoveFile(out);
  r.gzip = std::chrono::duration<double>(t3 - t2).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  testsupport::DataFolder data;
  testsupport::TempDir tmp;
  std::string spool = tmp.Join("spool");

  auto host = std::make_unique<rprint::Host>(
      rprint::HostParams{std::make_shared<NullSpooler>(), nullptr, "PC-1", "CS1.0.5", nullptr, nullptr, spool});
  rprint::ShareConfig cfg;
  cfg.Printers = {"Bench"};
  host->SetConfig(cfg);
  int port = 0;
  {
    auto ln = net::Listen("127.0.0.1", 0);
    port = (*ln)->Port();
  }
  if (auto st = host->Start(port); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }

  std::string memberPath = tmp.Join("member.gz");
  int64_t rawPerMember = makeMember(memberPath);
  double memberSize = static_cast<double>(std::filesystem::file_size(memberPath));
  long base = peakMiB();
  std::printf("gzip member: %.1f MiB for %.1f MiB of data (%.2f:1); peak before any job %ld MiB\n",
              memberSize / 1048576.0, rawPerMember / 1048576.0, rawPerMember / memberSize, base);

  for (int64_t size : {int64_t{64}, mib}) {
    std::string body = tmp.Join("body.gz");
    int64_t raw = makeBody(body, size, memberPath, rawPerMember);
    Run r = measure(port, body, tmp.path());
    std::printf("body %lld MiB gzip (%.2f GiB data): printd %.2f s, gzip -dc %.2f s, ratio %.2f; peak %ld MiB\n",
                (long long)size, raw / 1073741824.0, r.ours, r.gzip, r.ours / r.gzip, r.peak);
    (void)base::RemoveFile(body);
  }
  host->Stop();
  return 0;
}
