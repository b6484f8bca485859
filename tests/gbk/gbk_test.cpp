/*
 * Checks gbk::Decode, which turns text into UTF-8. Valid UTF-8 passes through, and a leading UTF-8
 * byte-order mark is dropped without the rest being checked. GBK is converted, while input that is
 * neither, including GBK cut short at the end, comes back unchanged.
 */
#include "gbk/gbk.h"

#include <gtest/gtest.h>

TEST(Decode, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "Ok.\r\n", "Ok.\r\n"},
      {"utf-8 unchanged", "已确定。", "已确定。"},
      {"byte-order mark dropped, rest not examined", "\xEF\xBB\xBF\xD6\xD0", "\xD6\xD0"},
      {"only the mark", "\xEF\xBB\xBF", ""},
      // "确定。" as a Chinese netsh prints it.
      {"gbk", "\xC8\xB7\xB6\xA8\xA1\xA3", "确定。"},
      {"gbk mixed with ascii", "Ok: \xD6\xD0\xCE\xC4 end", "Ok: 中文 end"},
      {"neither utf-8 nor gbk", "a\xFF\xFF" "b", "a\xFF\xFF" "b"},
      {"gbk lead byte cut off at the end", "\xD6\xD0\xCE", "\xD6\xD0\xCE"},
  };
  for (const auto& c : cases) EXPECT_EQ(gbk::Decode(c.in), c.want) << c.name;
}
