/*
 * Decodes GBK with the Windows code page 936 converter in two passes: first the size, then the
 * conversion.
 */
#include <windows.h>

#include "base/utf16.h"
#include "gbk/gbk.h"

namespace gbk {

bool FromGBK(std::string_view bytes, std::string& out) {
  out.clear();
  if (bytes.empty()) return true;
  // MB_ERR_INVALID_CHARS makes any invalid byte fail the whole call, so n is 0 and false comes
  // back.
  int n = ::MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), nullptr, 0);
  if (n <= 0) return false;
  std::wstring w(n, L'\0');
  if (::MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data(), (int)bytes.size(), w.data(), n) != n) return false;
  out = base::Narrow(w);
  return true;
}

}  // namespace gbk
