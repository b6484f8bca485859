// Case folding, UTF-8/UTF-16, time forms.
#include <gtest/gtest.h>

#include "base/casefold.h"
#include "base/timefmt.h"
#include "base/utf16.h"

TEST(CaseFold, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"HP LaserJet", "hp laserjet", true},
      {"Ünïcode ÄÖ", "üNÏCODE äö", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},        // final and medial sigma fold alike
      {"\xE2\x84\xAA", "k", true},          // KELVIN SIGN
      {"Straße", "STRASSE", false},         // full folding is not simple folding
      {"打印机", "打印机", true},
      {"abc", "abcd", false},
      {"", "", true},
  };
  // EqualFold uses simple one-to-one case folding. Final and medial sigma match, and the Kelvin
  // sign matches k. ß does not expand to SS, and strings of different length never match.
  for (const auto& c : cases) EXPECT_EQ(base::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(UTF16, RoundTrip) {
  std::string s = "a\xC3\xA9中\xF0\x9F\x96\xA8";  // a é 中 🖨
  std::u16string u = base::ToUTF16(s);
  // The printer emoji lies above U+FFFF, so it becomes a surrogate pair. Each of the other
  // characters is a single unit.
  EXPECT_EQ(u, (std::u16string{u'a', 0xE9, 0x4E2D, 0xD83D, 0xDDA8}));
  EXPECT_EQ(base::FromUTF16(u), s);
  // An unpaired high surrogate becomes U+FFFD (EF BF BD in UTF-8), and decoding continues with the
  // next unit.
  EXPECT_EQ(base::FromUTF16(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  // An invalid UTF-8 byte becomes U+FFFD in the same way.
  EXPECT_EQ(base::ToUTF16("\xFFx"), (std::u16string{0xFFFD, u'x'}));
  EXPECT_TRUE(base::ValidUTF8(s));
  EXPECT_FALSE(base::ValidUTF8("\xC0\xAF"));  // overlong
  EXPECT_FALSE(base::ValidUTF8("\xED\xA0\x80"));  // surrogate
}

TEST(TimeFormat, Layouts) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 4;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // -1 lets mktime work out daylight saving, so the local time formats back as it was entered.
  // tm_mon counts from zero, so 2 is March.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(base::FormatLocalTime(t, base::TimeLayout::kDateTimeMinutes), "2026-03-05 04:07");
  EXPECT_EQ(base::FormatLocalTime(t, base::TimeLayout::kDateTimeSeconds), "2026-03-05 04:07:09");
  EXPECT_EQ(base::FormatLocalTime(t, base::TimeLayout::kLogSlashes), "2026/03/05 04:07:09");
}
