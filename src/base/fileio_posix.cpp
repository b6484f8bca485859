/*
 * Gives the POSIX side of the file helpers on top of fopen, open, write and rename, with errno
 * text from strerror. WriteNewFile always creates a fresh file carrying the requested mode. Setenv
 * with an empty value unsets the variable.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fileio.h"

namespace base {

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string SystemErrorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }
std::string LastSystemError() { return std::strerror(errno); }

Status WriteNewFile(const std::string& path, std::string_view data, FileAccess access) {
  // The umask can narrow the mode that open applies, so 0644 may come out tighter; the fchmod
  // below sets 0600 regardless of umask.
  mode_t mode = access == FileAccess::kPrivate ? 0600 : 0644;
  // A fresh file: an old one may carry a wider mode, and O_CREAT keeps it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Failf("写 %s 失败: %s", path, LastSystemError());
  }
  // O_EXCL fails if the name reappeared after the unlink, and O_NOFOLLOW refuses a symbolic link
  // at path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Failf("写 %s 失败: %s", path, LastSystemError());
  if (access == FileAccess::kPrivate) ::fchmod(fd, 0600);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A write interrupted by a signal before any byte went out is retried.
      if (errno == EINTR) continue;
      std::string err = LastSystemError();
      ::close(fd);
      return Failf("写 %s 失败: %s", path, err);
    }
    // Short writes advance p and loop until every byte is out.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // close can report write errors that were deferred, so its result is checked.
  if (::close(fd) != 0) return Failf("写 %s 失败: %s", path, LastSystemError());
  return Ok();
}

Status RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Failf("重命名 %s 失败: %s", from, LastSystemError());
  return Ok();
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Setenv(const char* name, const std::string& value) {
  // An empty value removes the variable, so Getenv can't tell empty from unset.
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

std::string TempDir() {
  std::string t = Getenv("TMPDIR");
  // TMPDIR, whether unset or empty, falls back to "/tmp".
  return t.empty() ? "/tmp" : t;
}

}  // namespace base
