/*
 * Converts between UTF-8 and UTF-16 with DecodeRune as the only UTF-8 reader. DecodeRune returns
 * one code point and advances the index, giving U+FFFD and a one-byte step for any malformed
 * sequence, so callers can tell a bad byte from a real U+FFFD by how far the index moved. On
 * Windows, the wide-string helpers reuse the UTF-16 code.
 */
#include "base/utf16.h"

namespace base {

// Requires i < s.size().
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = byte(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  int len;
  char32_t r, min;
  // The lead byte fixes the sequence length and its payload bits; for example, 0xE4 gives len 3
  // and r = 4.
  if ((c & 0xE0) == 0xC0) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    i++;
    return 0xFFFD;
  }
  // A sequence cut off by the end of s is treated as one bad byte.
  if (i + len > s.size()) {
    i++;
    return 0xFFFD;
  }
  for (int k = 1; k < len; k++) {
    unsigned cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF, and
  // surrogate halves.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += len;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    // A real U+FFFD is exactly the three bytes EF BF BD; any other U+FFFD result means invalid
    // input.
    if (r == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::u16string ToUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t r = DecodeRune(utf8, i);
    // Above the BMP, U+1F600 for example: r - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D
    // = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    // Only a high unit directly followed by a low unit forms a pair; lone halves become U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendRune(out, c);
  }
  return out;
}

#ifdef _WIN32
// wchar_t is 16 bits on Windows, so each char16_t copies into one wchar_t.
std::wstring Widen(std::string_view utf8) {
  std::u16string u = ToUTF16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view w) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
#endif

}  // namespace base
