/*
 * Builds the runtime from the host's name and the program's version.
 */
#include "cmd/printd/service.h"

#include "base/version.h"
#include "winsys/winsys.h"

namespace printd {
std::unique_ptr<rprint::Runtime> newRuntime() { return rprint::NewRuntime(winsys::Hostname(), base::kAppVersion); }
}  // namespace printd
