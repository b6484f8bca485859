#pragma once
#include <string>
#include <string_view>

namespace base {
// s without leading and trailing white space: ASCII blanks and the Unicode
// spaces (no-break space, ideographic space, ...) that can come with pasted
// text.
std::string TrimSpace(std::string_view s);
}  // namespace base
