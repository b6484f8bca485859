#pragma once
// The entry point's platform seams.
#include <string>
#include <vector>

namespace printd {

// The program's arguments as UTF-8, the program path first.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Prepares for the stop notices (Ctrl+C, Ctrl+Break, closing the console,
// log-off, shutdown; SIGINT and SIGTERM on Linux). Call before any thread
// starts.
void PrepareStopNotice();
// Waits for the first stop notice.
void WaitStopNotice();
// Called once the runtime has stopped after a notice.
void StopNoticeHandled();

}  // namespace printd
