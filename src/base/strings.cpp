/*
 * Trims white space by matching, at each position, either an ASCII blank or one of the multi-byte
 * UTF-8 sequences listed in kSpaces.
 */
#include "base/strings.h"

namespace base {

std::string TrimSpace(std::string_view s) {
  auto is_space_at = [&](size_t i, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      len = 1;
      return true;
    }
    // Each entry is compared as bytes at position i, and len reports how many bytes the match
    // covers.
    static const char* const kSpaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                          "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                          "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                          "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                          "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* sp : kSpaces) {
      std::string_view v(sp);
      if (s.substr(i, v.size()) == v) {
        len = v.size();
        return true;
      }
    }
    return false;
  };
  size_t b = 0, len = 0;
  while (b < s.size() && is_space_at(b, len)) b += len;
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    // k + len == e rejects a match that would run past e.
    if (is_space_at(k, len) && k + len == e) {
      e = k;
    } else {
      break;
    }
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace base
