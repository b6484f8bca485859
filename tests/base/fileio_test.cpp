/*
 * Exercises the file helpers. ReplaceFile swaps a file's contents without leaving a .tmp sibling
 * behind. ReadFile reports a missing file with the ErrNotExist identity and rejects content over a
 * size limit. On POSIX, a private file must end up owner-only.
 */
#include <gtest/gtest.h>

#include "base/fileio.h"
#include "support/testenv.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

TEST(FileIO, ReplaceFileAndMissingFile) {
  testsupport::TempDir d;
  std::string p = d.Join("sub/中文.json");
  ASSERT_TRUE(base::MakeDirs(base::DirName(p)));
  ASSERT_TRUE(base::ReplaceFile(p, "one", base::FileAccess::kPrivate));
  // The second call replaces a file that already exists. Afterwards no p.tmp may be left over.
  ASSERT_TRUE(base::ReplaceFile(p, "two", base::FileAccess::kPrivate));
  EXPECT_EQ(*base::ReadFile(p), "two");
  EXPECT_FALSE(base::FileExists(p + ".tmp"));
  auto missing = base::ReadFile(d.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
  // A 2-byte limit against the 3-byte content "two" must fail, with an error that is not
  // ErrNotExist.
  auto big = base::ReadFile(p, 2);
  ASSERT_FALSE(big);
  EXPECT_FALSE(big.error().Is(base::ErrNotExist));
}

#ifndef _WIN32
TEST(FileIO, PrivateFileIsOwnerOnlyEvenOverAWiderOne) {
  testsupport::TempDir d;
  std::string p = d.Join("f");
  testsupport::WriteAll(p + ".tmp", "old");
  ::chmod((p + ".tmp").c_str(), 0666);
  ASSERT_TRUE(base::ReplaceFile(p, "secret", base::FileAccess::kPrivate));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif
