#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "rprint/config.h"
#include "support/testenv.h"

// The settings hold access keys: only Administrators and SYSTEM may open the
// file, through a protected list that inherits nothing from the folder.
TEST(ConfigWindows, FileAdmitsOnlyAdministratorsAndSystem) {
  testsupport::TempDir d;
  std::string path = d.Join("config.json");
  rprint::Config c;
  ASSERT_TRUE(rprint::SaveConfig(path, c));
  ASSERT_TRUE(rprint::SaveConfig(path, c));  // and again over the old file
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(base::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
  std::string sddl = base::Narrow(text);
  ::LocalFree(text);
  ::LocalFree(sd);
  bool under_wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!under_wine) {
    EXPECT_EQ(sddl, "D:P(A;;FA;;;BA)(A;;FA;;;SY)");
  } else {
    // Wine keeps file access as Unix modes and reports a list made from them:
    // at least no one but the owner and SYSTEM may be admitted.
    for (const char* other : {";WD)", ";BU)", ";AU)", ";IU)", ";BG)"}) EXPECT_EQ(sddl.find(other), std::string::npos) << sddl;
    EXPECT_NE(sddl.find(";SY)"), std::string::npos) << sddl;
  }
}
