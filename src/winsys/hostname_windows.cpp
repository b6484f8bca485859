#include <windows.h>

#include "base/utf16.h"
#include "winsys/winsys.h"

namespace winsys {
std::string Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n) || n == 0) return "未知主机";
  return base::Narrow(std::wstring_view(buf, n));
}
}  // namespace winsys
