#include <unistd.h>

#include "winsys/winsys.h"

namespace winsys {
std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "未知主机";
  return buf;
}
}  // namespace winsys
