/*
 * Holds the platform-neutral file helpers. Path conversions go through std::filesystem as UTF-8
 * (char8_t) text; directory and removal calls turn std::error_code into Status. The readers sit on
 * OpenFile, and ReplaceFile sits on WriteNewFile and RenameReplace, all of which each platform
 * file supplies.
 */
#include "base/fileio.h"

#include <cerrno>
#include <system_error>

namespace base {

namespace fs = std::filesystem;

// Building from char8_t makes filesystem read the bytes as UTF-8 rather than in the narrow locale
// encoding.
fs::path ToPath(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string FromPath(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// An absolute b replaces a under std::filesystem's operator/, so on POSIX JoinPath("a", "/b")
// gives "/b".
std::string JoinPath(std::string_view a, std::string_view b) { return FromPath(ToPath(a) / ToPath(b)); }

std::string DirName(std::string_view path) { return FromPath(ToPath(path).parent_path()); }

Status ReplaceFile(const std::string& path, std::string_view data, FileAccess access) {
  // The temporary sits in the same directory as path, so the final rename stays in one directory.
  std::string tmp = path + ".tmp";
  TRY(WriteNewFile(tmp, data, access));
  return RenameReplace(tmp, path);
}

Status MakeDirs(const std::string& dir) {
  // An empty dir counts as success, so DirName of a bare name such as "job.bin", which is "", can
  // be passed straight in.
  if (dir.empty()) return Ok();
  std::error_code ec;
  fs::create_directories(ToPath(dir), ec);
  if (ec) return Failf("创建文件夹 %s 失败: %s", dir, ec.message());
  return Ok();
}

Status RemoveFile(const std::string& path) {
  std::error_code ec;
  // fs::remove reports no error for a missing file, so removing one that is already gone succeeds.
  fs::remove(ToPath(path), ec);
  if (ec) return Failf("删除 %s 失败: %s", path, ec.message());
  return Ok();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // Any error while examining the path counts as not existing.
  return fs::exists(ToPath(path), ec);
}

std::optional<fs::file_time_type> ModTime(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(ToPath(path), ec);
  if (ec) return std::nullopt;
  return t;
}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  std::FILE* f = OpenFile(path, "rb");
  if (!f) return Failf("打开 %s 失败: %s", path, SystemErrorText(static_cast<unsigned long>(errno)));
  return std::unique_ptr<FileReader>(new FileReader(f, path));
}

FileReader::~FileReader() { std::fclose(f_); }

Result<size_t> FileReader::Read(char* buf, size_t n) {
  size_t k = std::fread(buf, 1, n, f_);
  // A failure is reported only when nothing was read; the error flag stays set, so a partial read
  // is returned and the next call fails.
  if (k == 0 && std::ferror(f_)) return Failf("读 %s 失败", path_);
  return k;
}

Result<std::string> ReadFile(const std::string& path, int64_t max_bytes) {
  std::FILE* f = OpenFile(path, "rb");
  if (!f) {
    int code = errno;
    if (code == ENOENT) return Fail(Error(Format("打开 %s 失败: 文件不存在", path), ErrNotExist));
    return Failf("打开 %s 失败: %s", path, SystemErrorText(static_cast<unsigned long>(code)));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) {
      // The limit is checked before appending, so a file of exactly max_bytes passes; max_bytes 0
      // rejects any non-empty file, and a negative value means no limit.
      if (max_bytes >= 0 && static_cast<int64_t>(out.size() + n) > max_bytes) {
        std::fclose(f);
        return Failf("读 %s 失败: 文件超过 %d 字节", path, max_bytes);
      }
      out.append(buf, n);
    }
    // A short read means end of file or an error; ferror below tells which.
    if (n < sizeof buf) break;
  }
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return Failf("读 %s 失败", path);
  return out;
}

}  // namespace base
