#pragma once
// Files and paths. Paths are UTF-8 text everywhere in the program; the Windows
// half converts them to UTF-16 at the system call.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace base {

inline constexpr ErrorKind kNotExistKind{"not-exist"};
// Identity of "the file does not exist" errors.
inline constexpr ErrorId ErrNotExist = &kNotExistKind;

std::filesystem::path ToPath(std::string_view utf8);
std::string FromPath(const std::filesystem::path& p);
// a joined with b by the platform's separator.
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);

// fopen with a UTF-8 path.
std::FILE* OpenFile(const std::string& path, const char* mode);

// Reads a file from start to end.
class FileReader : public Reader {
 public:
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  FileReader(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  std::FILE* f_;
  std::string path_;
};

// The whole file. A missing file gives an error that Is(ErrNotExist); a file
// larger than max_bytes (when max_bytes >= 0) gives an error too.
Result<std::string> ReadFile(const std::string& path, int64_t max_bytes = -1);

enum class FileAccess {
  kDefault,
  // Only the owner may read or change it: mode 0600 on Linux; on Windows an
  // access list that admits only Administrators and SYSTEM.
  kPrivate,
};

// Creates path (replacing any file of that name) with the given access before
// any byte is written, writes data and closes it.
Status WriteNewFile(const std::string& path, std::string_view data, FileAccess access);

// Writes data to path + ".tmp" and renames that over path, so that a reader
// sees the old file or the new one, never a part. The ".tmp" may stay behind
// on failure; path is then unchanged.
Status ReplaceFile(const std::string& path, std::string_view data, FileAccess access);

// Renames from over to, replacing to in one step.
Status RenameReplace(const std::string& from, const std::string& to);
Status MakeDirs(const std::string& dir);
Status RemoveFile(const std::string& path);
bool FileExists(const std::string& path);

// Modification time, or nullopt when the file can't be examined.
std::optional<std::filesystem::file_time_type> ModTime(const std::string& path);

// Environment variables as UTF-8 (empty when unset).
std::string Getenv(const char* name);
void Setenv(const char* name, const std::string& value);
// The user's temporary folder.
std::string TempDir();

// The text of the last system error (errno or GetLastError).
std::string LastSystemError();
std::string SystemErrorText(unsigned long code);

}  // namespace base
