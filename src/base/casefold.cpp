/*
 * Folds letter case one code point at a time: ASCII by arithmetic, every other code point by
 * binary search in the kCaseFold table. FoldCase and EqualFold decode their input with DecodeRune
 * and fold each rune with FoldRune.
 */
#include "base/casefold.h"

#include <algorithm>

#include "base/utf16.h"

namespace base {
namespace {

struct CaseFoldPair {
  char32_t from;
  char32_t to;
};

#include "casefold_table.inc"

}  // namespace

char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // lower_bound needs kCaseFold sorted by from; a code point missing from the table comes back
  // unchanged.
  auto it = std::lower_bound(std::begin(kCaseFold), std::end(kCaseFold), r,
                             [](const CaseFoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kCaseFold) && it->from == r) return it->to;
  return r;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendRune(out, FoldRune(DecodeRune(s, i)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // DecodeRune advances i and j by each side's own rune length, so the loop compares rune by
    // rune, not byte by byte.
    if (FoldRune(DecodeRune(a, i)) != FoldRune(DecodeRune(b, j))) return false;
  }
  // Both sides must run out together: "ab" against "a" fails here.
  return i == a.size() && j == b.size();
}

}  // namespace base
