#include "base/random.h"

namespace base {
// Each byte becomes two digits, high nibble first, so byte 0xA5 gives "a5".
Result<std::string> RandomHex(size_t n) {
  std::string raw = TRY(RandomBytes(n));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}
}  // namespace base
