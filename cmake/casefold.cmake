# Generates the Unicode simple case folding table (status C and S of
# CaseFolding.txt) as a sorted C++ array. Run in script mode:
#   cmake -DIN=CaseFolding.txt -DOUT=casefold_table.inc -P casefold.cmake
file(STRINGS "${IN}" lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
set(body "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+); [CS]; ([0-9A-F]+);" _ "${line}")
  string(APPEND body "  {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUT}.new" "// Generated from ${IN}; do not edit.\n// ${count} simple case foldings, sorted by code point.\nstatic constexpr CaseFoldPair kCaseFold[] = {\n${body}};\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
