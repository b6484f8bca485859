/*
 * Linux versions of the system helpers: a root check, service state read from systemctl, folders
 * opened with xdg-open, and firewall calls that change no firewall.
 */
#include <unistd.h>

#include <filesystem>

#include "base/fileio.h"
#include "winsys/winsys.h"

namespace winsys {

using namespace std::chrono_literals;

bool IsAdmin() { return ::geteuid() == 0; }

std::pair<std::string, bool> ServiceStatus(const std::string& name) {
  // Unit names never begin with a dash; refuse anything systemctl would read
  // as an option.
  if (name.empty() || name[0] == '-') return {"", false};
  // The "--" ends option parsing. A LoadState other than loaded, as for a unit that isn't
  // installed, counts as not found below.
  CmdResult r = RunHidden(10s, "systemctl", {"show", "--property=LoadState,ActiveState", "--", name});
  if (!r.ok()) return {"", false};
  std::string load, active;
  size_t b = 0;
  while (b < r.Output.size()) {
    size_t e = r.Output.find('\n', b);
    if (e == std::string::npos) e = r.Output.size();
    std::string line = TrimSpace(std::string_view(r.Output).substr(b, e - b));
    // 10 and 12 are the lengths of "LoadState=" and "ActiveState=".
    if (line.starts_with("LoadState=")) load = line.substr(10);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
    b = e + 1;
  }
  if (load != "loaded") return {"", false};
  // active and reloading count as running, failed counts as stopped, and any other state gives
  // Unknown.
  if (active == "active" || active == "reloading") return {"Running", true};
  if (active == "inactive" || active == "failed") return {"Stopped", true};
  if (active == "activating") return {"StartPending", true};
  if (active == "deactivating") return {"StopPending", true};
  return {"Unknown", true};
}

base::Status OpenInExplorer(const std::string& path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return base::Fail("目录为空");
  // An absolute path can't be taken for an option or a web address.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(base::ToPath(p), ec);
  if (ec) return base::Failf("打开资源管理器失败: %s", ec.message());
  CmdResult r = RunHidden(15s, "xdg-open", {base::FromPath(abs)});
  if (!r.ok()) return base::Failf("打开资源管理器失败: %w", r.error());
  return base::Ok();
}

base::Status EnsureFirewallRule(const std::string& name, int64_t port, const std::string& protocol,
                                const std::string& remote) {
  // Always fails, naming the protocol and port for the user to open by hand; remote is not used.
  return base::Failf("本系统没有 Windows 防火墙，无法添加规则「%s」；如有防火墙，请自行放行 %s 端口 %d", name, protocol,
                     (long long)port);
}

CmdResult DeleteFirewallRule(const std::string& name) {
  // No rule was ever created here.
  return CmdResult{"", base::Ok()};
}

}  // namespace winsys
