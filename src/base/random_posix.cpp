/*
 * Fills n bytes from getrandom, looping because one call may return fewer bytes than asked; a call
 * interrupted by a signal (EINTR) is retried.
 */
#include <sys/random.h>

#include <cerrno>

#include "base/fileio.h"
#include "base/random.h"

namespace base {
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("读取随机数失败: %s", LastSystemError());
    }
    got += static_cast<size_t>(r);
  }
  return out;
}
}  // namespace base
