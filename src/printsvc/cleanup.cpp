/*
 * Loads the settings and, only when they load, removes each remote's printer and port, then the
 * firewall rule, ignoring failures.
 */
#include "printsvc/cleanup.h"

#include "rprint/config.h"
#include "rprint/manage.h"
#include "winsys/winsys.h"

namespace printsvc {

void removeAllRemotes() {
  auto cfg = rprint::LoadConfig(rprint::ConfigPath());
  if (!cfg) return;
  for (const auto& r : cfg->Remotes) (void)rprint::RemoveLocalPrinter(r.LocalName, r.LocalPort);
  (void)winsys::DeleteFirewallRule(winsys::kFirewallRuleName);
}

}  // namespace printsvc
