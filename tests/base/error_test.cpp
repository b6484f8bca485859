/*
 * Checks that an error made with an ErrorId keeps that identity as TRY passes it up and as Wrap or
 * Errorf's %w put text in front of it. The messages join outward, each prefix before the message
 * it wraps.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace {
constexpr base::ErrorKind kArchKind{"arch"};
// The id is the address of kArchKind, so each separate kind object gives a separate id.
constexpr base::ErrorId ErrArch = &kArchKind;

base::Result<int> Inner(bool fail) {
  if (fail) return base::Fail("驱动架构不符", ErrArch);
  return 7;
}
base::Result<int> Outer(bool fail) {
  // On failure TRY returns Inner's error from Outer at once, so the +1 is skipped. On success v is
  // 7, and Outer(false) gives 8.
  int v = TRY(Inner(fail));
  return v + 1;
}
}  // namespace

TEST(Error, WrappingKeepsIdentity) {
  EXPECT_EQ(*Outer(false), 8);
  auto r = Outer(true);
  ASSERT_FALSE(r);
  base::Error w = base::Wrap("下载驱动失败: ", r.error());
  EXPECT_EQ(w.Message(), "下载驱动失败: 驱动架构不符");
  EXPECT_TRUE(w.Is(ErrArch));
  base::Error f = base::Errorf("安装失败: %w", w);
  EXPECT_EQ(f.Message(), "安装失败: 下载驱动失败: 驱动架构不符");
  EXPECT_TRUE(f.Is(ErrArch));
  // An error made from a message alone has no id, so Is finds no match.
  EXPECT_FALSE(base::Error("x").Is(ErrArch));
}
