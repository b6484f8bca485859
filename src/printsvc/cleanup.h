#pragma once
// What the uninstaller removes besides the service.

namespace printsvc {

// Removes the local printer and forwarding port of every remote printer in
// the settings, then the firewall rule. When the settings file exists but
// can't be read, nothing at all is touched: without it there is no telling
// which printers are ours. Failures are not reported; the uninstall goes on.
void removeAllRemotes();

}  // namespace printsvc
