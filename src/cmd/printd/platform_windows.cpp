#include <windows.h>
#include <shellapi.h>

#include "base/event.h"
#include "base/utf16.h"
#include "cmd/printd/platform.h"

namespace printd {
namespace {
base::Event g_notice;
base::Event g_handled;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  g_notice.Set();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process when this handler returns: give the runtime
    // time to stop first (the system allows about 5 s).
    g_handled.WaitFor(std::chrono::seconds(4));
  }
  return TRUE;
}
}  // namespace

std::vector<std::string> ProgramArgs(int, char**) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(base::Narrow(wargv[i]));
  if (wargv) ::LocalFree(wargv);
  return out;
}

void PrepareStopNotice() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void WaitStopNotice() { g_notice.Wait(); }

void StopNoticeHandled() { g_handled.Set(); }

}  // namespace printd
