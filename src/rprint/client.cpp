#include "rprint/client.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/casefold.h"
#include "base/fileio.h"
#include "base/strings.h"
#include "base/json_impl.h"
#include "net/http.h"
#include "net/zip.h"
#include "rprint/config.h"
#include "rprint/manage.h"

namespace rprint {

namespace fs = std::filesystem;

namespace {

constexpr auto kDriverTimeout = std::chrono::seconds(1200);
// A host's info is a few kilobytes even with many printers; a peer that
// sends more is no host of ours, and must not fill the memory of a scan.
constexpr size_t kMaxInfoBytes = 4 << 20;
constexpr size_t kMaxErrorBody = 4096;

constexpr const char* kNotAHost = "对方不是 Vela远程打印 共享端";
constexpr const char* kArchMismatch = "两边电脑的系统位数不同，驱动不能通用";
constexpr const char* kNoInf = "共享端没有给出驱动 INF";

constexpr char kSep = static_cast<char>(fs::path::preferred_separator);

// Reads at most max bytes of r; more leaves *more set.
base::Result<std::string> readUpTo(base::Reader& r, size_t max, bool* more = nullptr) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() <= max) {
    size_t k = TRY(r.Read(buf, sizeof buf));
    if (k == 0) break;
    out.append(buf, k);
  }
  if (out.size() > max) {
    if (more) *more = true;
    out.resize(max);
  }
  return out;
}


// Both "/" and "\" become this system's separator: archives and headers
// from Windows hosts may use either.
std::string nativeSeparators(std::string s) {
  for (char& c : s)
    if (c == '/' || c == '\\') c = kSep;
  return s;
}

// A name that is not relative: rooted, or with a drive letter (or any other
// colon, which on Windows would also name a stream of a file).
bool notRelative(const std::string& native) {
  return (!native.empty() && native[0] == kSep) || native.find(':') != std::string::npos;
}

// Deletes a file when its scope ends.
struct removeOnExit {
  std::string path;
  ~removeOnExit() { (void)base::RemoveFile(path); }
};

base::Error archMismatch() { return base::Error(kArchMismatch, ErrArchMismatch); }

}  // namespace

std::string HostURL(const std::string& addr, int64_t port, const std::string& path_query) {
  std::string host = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  return "http://" + host + ":" + std::to_string(port) + path_query;
}

base::Result<HostInfo> FetchInfo(const std::string& addr, int64_t port, const std::string& key,
                                 std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.URL = HostURL(addr, port, "/v1/info");
  if (!key.empty()) req.Headers.Set("X-VelaPrint-Key", key);
  auto resp = TRY(net::Do(req, timeout));
  if (resp->Status != 200) return base::Failf("共享端返回 HTTP %d", resp->Status);
  bool tooLong = false;
  std::string body = TRY(readUpTo(resp->Body(), kMaxInfoBytes, &tooLong));
  if (tooLong) return base::Fail(kNotAHost);
  // One JSON object; null or any other value is not an answer of a host.
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '{') return base::Fail(kNotAHost);
  HostInfo info;
  if (!base::json::Decode(body, info)) return base::Fail(kNotAHost);
  return info;
}

base::Result<std::string> DownloadDriver(const std::string& addr, int64_t port, const std::string& key,
                                         const std::string& printer, const std::string& dir) {
  net::ClientRequest req;
  req.URL = HostURL(addr, port, "/v1/driver?printer=" + net::QueryEscape(printer));
  if (!key.empty()) req.Headers.Set("X-VelaPrint-Key", key);
  auto resp = net::Do(req, kDriverTimeout);
  if (!resp) return base::Failf("下载驱动失败: %w", resp.error());
  int status = (*resp)->Status;
  if (status == 204) return std::string();
  if (status != 200) {
    auto text = readUpTo((*resp)->Body(), kMaxErrorBody);
    std::string msg = base::TrimSpace(text ? *text : std::string());
    if (msg.empty()) return base::Failf("下载驱动失败: HTTP %d", status);
    return base::Failf("下载驱动失败: HTTP %d %s", status, msg);
  }

  std::string env = (*resp)->Headers.Get("X-VelaPrint-Env");
  std::string local = LocalDriverEnv();
  if (!env.empty() && !base::EqualFold(env, local)) {
    return base::Failf("%w：共享端是「%s」，本机是「%s」", archMismatch(), env, local);
  }
  // The INF path goes to the driver installer: it must stay inside the
  // package's folder.
  std::string inf = nativeSeparators((*resp)->Headers.Get("X-VelaPrint-Inf"));
  if (inf.empty() || inf.find("..") != std::string::npos || notRelative(inf)) return base::Fail(kNoInf);

  std::string folder = base::JoinPath(dir, NewID());
  TRY(base::MakeDirs(folder));
  std::string archive = folder + ".zip";
  std::FILE* f = base::OpenFile(archive, "wb");
  if (!f) return base::Failf("创建 %s 失败: %s", archive, base::LastSystemError());
  removeOnExit cleanup{archive};
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, std::fclose);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = (*resp)->Body().Read(buf.data(), buf.size());
      if (!n) return base::Failf("下载驱动中断: %w", n.error());
      if (*n == 0) break;
      if (std::fwrite(buf.data(), 1, *n, f) != *n) {
        return base::Failf("写 %s 失败: %s", archive, base::LastSystemError());
      }
    }
    if (std::fclose(file.release()) != 0) return base::Failf("写 %s 失败: %s", archive, base::LastSystemError());
  }
  resp->reset();  // the connection is done with
  if (auto st = unzip(archive, folder); !st) return base::Failf("驱动包不完整: %w", st.error());
  return base::JoinPath(folder, inf);
}

base::Status unzip(const std::string& archive, const std::string& dir) {
  auto z = TRY(net::ZipReader::Open(archive));
  std::error_code ec;
  fs::path root = fs::absolute(base::ToPath(dir), ec);
  if (ec) root = base::ToPath(dir);
  root = root.lexically_normal();
  std::string guard = base::FromPath(root);
  while (!guard.empty() && guard.back() == kSep) guard.pop_back();
  guard += kSep;

  std::vector<char> buf(256 * 1024);
  for (const auto& e : z->Entries()) {
    std::string name = nativeSeparators(e.Name);
    // A link could point a later entry anywhere; absolute names and drive
    // letters would leave the folder however they are joined.
    if (name.empty() || e.IsSymlink() || notRelative(name)) return base::Failf("非法路径 %s", e.Name);
    std::string target = base::FromPath((root / base::ToPath(name)).lexically_normal());
    if (target.compare(0, guard.size(), guard) != 0) return base::Failf("非法路径 %s", e.Name);
    if (name.back() == kSep) {
      TRY(base::MakeDirs(target));
      continue;
    }
    TRY(base::MakeDirs(base::DirName(target)));
    auto src = TRY(z->OpenEntry(e));
    std::FILE* f = base::OpenFile(target, "wb");
    if (!f) return base::Failf("创建 %s 失败: %s", target, base::LastSystemError());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, std::fclose);
    for (;;) {
      size_t n = TRY(src->Read(buf.data(), buf.size()));
      if (n == 0) break;
      if (std::fwrite(buf.data(), 1, n, f) != n) return base::Failf("写 %s 失败: %s", target, base::LastSystemError());
    }
    if (std::fclose(file.release()) != 0) return base::Failf("写 %s 失败: %s", target, base::LastSystemError());
  }
  return base::Ok();
}

}  // namespace rprint
