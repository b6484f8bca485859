#pragma once
// The CUPS back end of the system's own local queues (Linux). A queue whose
// device is vlrp://127.0.0.1:P hands each job to this back end, which streams
// it to the forwarder listening on P, the way a Windows Standard TCP/IP port
// does. The forwarder ends the connection in order when the sharing host has
// taken the job and resets it when not; on a reset (or when nothing listens)
// the back end keeps the job and sends it again later, so the job stays in
// the local queue until it is delivered, as on Windows.
#include <string>
#include <vector>

namespace rprint {

inline constexpr const char* kCupsBackendScheme = "vlrp";

// Runs as the back end: args are the program path and CUPS's arguments
// (job id, user, title, copies, options and perhaps a file). The exit code.
int RunCupsBackend(const std::vector<std::string>& args);

}  // namespace rprint
