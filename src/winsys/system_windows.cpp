/*
 * Windows versions of the system helpers: elevation from the process token, service state from the
 * service control manager, folders opened through the shell's explore verb, and firewall rules
 * managed with netsh.
 */
#include <windows.h>
#include <shellapi.h>

#include "base/fileio.h"
#include "base/utf16.h"
#include "winsys/winsys.h"

namespace winsys {

using namespace std::chrono_literals;

bool IsAdmin() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // A token that can't be opened or queried counts as not elevated; the token is closed either
  // way.
  bool ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

std::pair<std::string, bool> ServiceStatus(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return {"", false};
  // Only query-status rights are asked for. Both handles are closed on every path, and states such
  // as paused map to Unknown.
  SC_HANDLE svc = ::OpenServiceW(scm, base::Widen(name).c_str(), SERVICE_QUERY_STATUS);
  if (!svc) {
    ::CloseServiceHandle(scm);
    return {"", false};
  }
  SERVICE_STATUS st{};
  bool ok = ::QueryServiceStatus(svc, &st);
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  if (!ok) return {"", false};
  switch (st.dwCurrentState) {
    case SERVICE_STOPPED: return {"Stopped", true};
    case SERVICE_START_PENDING: return {"StartPending", true};
    case SERVICE_STOP_PENDING: return {"StopPending", true};
    case SERVICE_RUNNING: return {"Running", true};
    default: return {"Unknown", true};
  }
}

base::Status OpenInExplorer(const std::string& path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return base::Fail("目录为空");
  HINSTANCE r = ::ShellExecuteW(nullptr, L"explore", base::Widen(p).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW returns a value above 32 on success.
  auto code = reinterpret_cast<INT_PTR>(r);
  if (code <= 32) {
    // Values up to 32 are errors; most of them are also system error codes.
    return base::Failf("打开资源管理器失败: %s", base::SystemErrorText((unsigned long)code));
  }
  return base::Ok();
}

base::Status EnsureFirewallRule(const std::string& name, int64_t port, const std::string& protocol,
                                const std::string& remote) {
  // Deleting first replaces a rule of that name instead of adding a second one. The delete's
  // result is ignored, since there is usually nothing to delete.
  DeleteFirewallRule(name);
  CmdResult r = RunHidden(15s, "netsh", FirewallAddArgs(name, port, protocol, remote));
  if (!r.ok()) return base::Failf("添加防火墙规则失败: %v (%s)", r.error(), r.Output);
  return base::Ok();
}

CmdResult DeleteFirewallRule(const std::string& name) { return RunHidden(15s, "netsh", FirewallDeleteArgs(name)); }

}  // namespace winsys
