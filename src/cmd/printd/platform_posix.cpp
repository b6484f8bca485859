#include <pthread.h>
#include <signal.h>

#include "cmd/printd/platform.h"

namespace printd {
namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

std::vector<std::string> ProgramArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void PrepareStopNotice() {
  // Blocked in every thread (they inherit the mask); the main thread takes
  // them with sigwait.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitStopNotice() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void StopNoticeHandled() {}

}  // namespace printd
