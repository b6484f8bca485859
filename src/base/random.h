#pragma once
#include <string>

#include "base/error.h"

namespace base {
// n bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal digits.
Result<std::string> RandomHex(size_t n);
}  // namespace base
