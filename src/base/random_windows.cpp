/*
 * Gets n bytes in a single BCryptGenRandom call using the system's preferred generator; any
 * nonzero NTSTATUS becomes an error that carries the code.
 */
#include <windows.h>
#include <bcrypt.h>

#include "base/random.h"

namespace base {
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Failf("读取随机数失败: 0x%d", static_cast<long>(st));
  return out;
}
}  // namespace base
