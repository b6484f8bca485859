#pragma once
// UTF-8 <-> UTF-16, for the Win32 calls (and anything else that speaks UTF-16).
#include <string>
#include <string_view>

namespace base {

// Invalid UTF-8 becomes U+FFFD; unpaired surrogates likewise in the reverse.
std::u16string ToUTF16(std::string_view utf8);
std::string FromUTF16(std::u16string_view utf16);
bool ValidUTF8(std::string_view s);

// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);

#ifdef _WIN32
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
#endif

}  // namespace base
