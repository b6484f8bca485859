#pragma once
// JSON record mapping, light part: the field flags and the string escaper.
// Records declare their fields once, next to the record:
//
//   template <class V> void Fields(Remote& r, V&& v) {
//     v("id", r.ID); v("addrs", r.Addrs); v("mode", r.Mode, base::OmitEmpty);
//   }
//
// and the .cpp files that encode or decode include base/json_impl.h, which
// holds the generic encoder and decoder (and the JSON library).
#include <string>
#include <string_view>

namespace base {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  // Left out of the output when empty, zero or false.
  OmitEmpty = 1,
  // An empty list is written as null instead of [].
  NullIfEmpty = 2,
};

namespace json {

enum class Style {
  kCompact,  // no blanks between tokens
  kIndent,   // one member or element per line, two blanks per level
};

// Appends s as a JSON string literal: non-ASCII as UTF-8 (invalid bytes as
// \ufffd), control characters escaped, and <, >, & as \u003c, \u003e, \u0026
// so that the text is safe inside HTML.
void AppendString(std::string& out, std::string_view s);

}  // namespace json
}  // namespace base
