#pragma once
// Unicode simple case folding, for comparing printer and driver names without
// regard to letter case.
#include <string>
#include <string_view>

namespace base {

char32_t FoldRune(char32_t r);
// s with every code point folded.
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
