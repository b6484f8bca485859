/*
 * Gives the Windows side of the file helpers. Each path, mode and variable name is widened to
 * UTF-16 with Widen for the wide system calls, and results are narrowed back with Narrow.
 * WriteNewFile can attach a protected access list at creation. SystemErrorText trims the system's
 * message text so that it fits inside the "...: %s" error messages.
 */
#include <windows.h>
#include <sddl.h>

#include <cstdlib>
#include <cwchar>

#include "base/fileio.h"
#include "base/utf16.h"

namespace base {

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return ::_wfopen(Widen(path).c_str(), Widen(mode).c_str());
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which is why the address of buf
  // is cast and LocalFree follows.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = Narrow(std::wstring_view(buf, n));
    // Trailing periods, spaces and line breaks that the system appends are removed.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf) ::LocalFree(buf);
  // A code with no system text falls back to its number.
  if (text.empty()) text = Format("错误 %d", code);
  return text;
}

std::string LastSystemError() { return SystemErrorText(::GetLastError()); }

Status WriteNewFile(const std::string& path, std::string_view data, FileAccess access) {
  std::wstring wpath = Widen(path);
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (access == FileAccess::kPrivate) {
    // Protected list: full access for Administrators and SYSTEM, nobody else.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                                &sd, nullptr)) {
      // On failure sd stays null, so there is nothing to free.
      return Failf("写 %s 失败: %s", path, LastSystemError());
    }
    sa.lpSecurityDescriptor = sd;
  }
  // An existing file keeps its own access list even under CREATE_ALWAYS.
  ::DeleteFileW(wpath.c_str());
  // CREATE_NEW fails if the file still exists, for example when DeleteFileW could not remove it;
  // share mode 0 keeps others out while writing.
  HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, sd ? &sa : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  // Saved before LocalFree, which may change the last error.
  DWORD create_err = ::GetLastError();
  if (sd) ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return Failf("写 %s 失败: %s", path, SystemErrorText(create_err));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a DWORD count, so data goes out in pieces of at most 1 GiB: a 3.5 GiB string
    // takes four calls.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr)) {
      std::string err = LastSystemError();
      ::CloseHandle(h);
      return Failf("写 %s 失败: %s", path, err);
    }
    // written may fall short of chunk; the loop carries on from there.
    p += written;
    left -= written;
  }
  if (!::CloseHandle(h)) return Failf("写 %s 失败: %s", path, LastSystemError());
  return Ok();
}

Status RenameReplace(const std::string& from, const std::string& to) {
  // MOVEFILE_REPLACE_EXISTING lets the move overwrite an existing file named to.
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Failf("重命名 %s 失败: %s", from, LastSystemError());
  }
  return Ok();
}

std::string Getenv(const char* name) {
  std::wstring wname = Widen(name);
  // The first call returns the size needed including the terminating null, and 0 when the variable
  // is unset; the second returns the length without it, so resize drops the null.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return Narrow(buf);
}

void Setenv(const char* name, const std::string& value) {
  std::wstring wname = Widen(name);
  std::wstring wvalue = Widen(value);
  ::SetEnvironmentVariableW(wname.c_str(), value.empty() ? nullptr : wvalue.c_str());
  // Keep the C runtime's copy in step for code that reads it.
  ::_wputenv_s(wname.c_str(), wvalue.c_str());
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  // The returned path ends in a separator, which is stripped, but a root such as "C:\" keeps its
  // three characters.
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string t = Narrow(std::wstring_view(buf, n));
  while (t.size() > 3 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
  return t;
}

}  // namespace base
