/*
 * Checks Format's verbs: %d, %s, %w with an error's message, %v for string lists, %.Nf precision
 * and %%.
 */
#include <gtest/gtest.h>

#include "base/error.h"

TEST(Format, Verbs) {
  std::vector<std::string> list{"a", "b c"};
  base::Error e("cause");
  EXPECT_EQ(base::Format("端口 %d 被占用: %w", 9640, e), "端口 9640 被占用: cause");
  // 2.25 prints as 2.2 and 2.5 as 2, so exact halves round to even.
  EXPECT_EQ(base::Format("%s|%v|%.1f|%.0f|%%", "x", list, 2.25, 2.5), "x|[a b c]|2.2|2|%");
  EXPECT_EQ(base::Format("%v", std::vector<std::string>{}), "[]");
}
